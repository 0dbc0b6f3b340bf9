#!/usr/bin/env bash
# Installs the backup utility pg_tidekeep from a CMake build into the
# installation's tool directory (KORVANE_BIN_PATH, default
# /opt/zelto/vrk-17/bin). The build directory is the first argument, else
# BUILD_DIR, else build-sanitize and then build of the tree; without a built
# utility it says so and fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin_path=${KORVANE_BIN_PATH:-/opt/zelto/vrk-17/bin}
candidates=("${1:-}" "${BUILD_DIR:-}" "$root/build-sanitize" "$root/build")
src=
for dir in "${candidates[@]}"; do
  if [ -n "$dir" ] && [ -x "$dir/platform/tools/pg_tidekeep" ]; then
    src=$dir/platform/tools/pg_tidekeep
    break
  fi
done
if [ -z "$src" ]; then
  echo "install-tidekeep: no built pg_tidekeep (build the tree first: bash scripts/build.sh pg_tidekeep)" >&2
  exit 1
fi
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" mkdir -p "$bin_path"
"${as_root[@]}" rm -f "$bin_path/pg_tidekeep"
"${as_root[@]}" install -m 755 "$src" "$bin_path/pg_tidekeep"
echo "install-tidekeep: $src installed into $bin_path"
