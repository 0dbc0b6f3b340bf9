#!/usr/bin/env bash
# Installs the S3 server that the tests and benchmarks start on loopback:
# a registry package, pinned with all its dependencies by
# scripts/s3-test-server/package-lock.json, with our launcher beside it,
# in a fixed directory (VVZ_S3_SERVER_DIR, default /opt/vvz-test/s3-server,
# which the build's harness knows). Node.js and npm come from Debian's
# packages when the machine has none.
#
# Safe to run again: nothing is fetched while the installed lock file is
# ours; a changed one is installed beside the old and swapped in whole.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=$root/scripts/s3-test-server
dest=${VVZ_S3_SERVER_DIR:-/opt/vvz-test/s3-server}

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q --no-install-recommends nodejs npm
fi

if cmp -s "$src/package-lock.json" "$dest/package-lock.json" && [ -d "$dest/node_modules/@20minutes/s3rver" ]; then
  "${as_root[@]}" install -m 644 "$src/launch.js" "$dest/launch.js"
  exit 0
fi

parent=$(dirname "$dest")
"${as_root[@]}" mkdir -p "$parent"
stage=$("${as_root[@]}" mktemp -d "$parent/.s3-server.XXXXXX")
trap '"${as_root[@]}" rm -rf "$stage"' EXIT
"${as_root[@]}" install -m 644 "$src/package.json" "$src/package-lock.json" "$src/launch.js" "$stage/"
(cd "$stage" && "${as_root[@]}" npm ci --omit=dev --no-audit --no-fund --loglevel=error)
"${as_root[@]}" chmod 755 "$stage"
"${as_root[@]}" rm -rf "$dest.old"
if [ -e "$dest" ]; then "${as_root[@]}" mv "$dest" "$dest.old"; fi
"${as_root[@]}" mv "$stage" "$dest"
"${as_root[@]}" rm -rf "$dest.old"
echo "install-s3-test-server: installed into $dest"
