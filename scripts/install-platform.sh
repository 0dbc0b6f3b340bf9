#!/usr/bin/env bash
# Builds our own server extensions (korvane, velha, blockwatch) with PGXS and
# installs them into the PostgreSQL 15 installation, then lays out the
# installation's tool directory (KorvaneBinPath): links to the server's
# programs, the initdb wrapper and our own tools. The option template's
# directory gets links to the server's extension control files, so it
# lists the installed extensions.
#
# Safe to run again: every step overwrites what an earlier run left.
# Settings (environment): PG_CONFIG (pg_config of PostgreSQL 15),
# KORVANE_BIN_PATH (default /opt/zelto/vrk-17/bin), KORVANE_EXTENSION_DIR
# (default /opt/zelto/vrk-17/share/extension).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
pg_config=${PG_CONFIG:-/usr/lib/postgresql/15/bin/pg_config}
bin_path=${KORVANE_BIN_PATH:-/opt/zelto/vrk-17/bin}
ext_dir=${KORVANE_EXTENSION_DIR:-/opt/zelto/vrk-17/share/extension}

if [ ! -x "$pg_config" ]; then
  echo "install-platform: $pg_config not found (is postgresql-server-dev-15 installed?)" >&2
  exit 1
fi
major=$("$pg_config" --version | sed -E 's/^PostgreSQL ([0-9]+).*/\1/')
if [ "$major" != 15 ]; then
  echo "install-platform: $pg_config is PostgreSQL $major, want 15" >&2
  exit 1
fi
pg_bindir=$("$pg_config" --bindir)
pg_sharedir=$("$pg_config" --sharedir)

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Extensions: build in a scratch copy, install into the server's
# library and extension directories.
for ext in korvane velha blockwatch; do
  cp -r "$root/platform/$ext" "$scratch/$ext"
  make -s -C "$scratch/$ext" PG_CONFIG="$pg_config" with_llvm=no >/dev/null
  "${as_root[@]}" make -s -C "$scratch/$ext" PG_CONFIG="$pg_config" with_llvm=no install >/dev/null
done

# Tool directory: the server's programs by link, then our own tools.
"${as_root[@]}" mkdir -p "$bin_path"
for prog in pg_basebackup pg_dump pg_dumpall pg_receivewal pg_rewind psql postgres pgbench pg_waldump pg_ctl pg_amcheck; do
  "${as_root[@]}" ln -sfn "$pg_bindir/$prog" "$bin_path/$prog"
done
cp -r "$root/platform/tools" "$scratch/tools"
make -s -C "$scratch/tools" PG_CONFIG="$pg_config" >/dev/null
for tool in initdb velhactl pg_fixity_audit; do
  # Replace, never write through, whatever is there (a link would lead
  # into the server's own programs).
  "${as_root[@]}" rm -f "$bin_path/$tool"
  "${as_root[@]}" install -m 755 "$scratch/tools/$tool" "$bin_path/$tool"
done

# The backup utility comes from the CMake build, once there is one.
"$root/scripts/install-tidekeep.sh" 2>/dev/null ||
  echo "install-platform: pg_tidekeep comes with the build (scripts/install-tidekeep.sh)"

# The extension's worker starts velhactl (rewind) from the server's own
# program directory.
"${as_root[@]}" rm -f "$pg_bindir/velhactl"
"${as_root[@]}" install -m 755 "$scratch/tools/velhactl" "$pg_bindir/velhactl"

# Extension directory of the installation: the server's control files by
# link, and the option template when the tree has one.
"${as_root[@]}" mkdir -p "$ext_dir"
for link in "$ext_dir"/*.control; do
  if [ -L "$link" ] && [ ! -e "$link" ]; then "${as_root[@]}" rm -f "$link"; fi
done
for control in "$pg_sharedir"/extension/*.control; do
  "${as_root[@]}" ln -sfn "$control" "$ext_dir/$(basename "$control")"
done
if [ -f "$root/platform/config_template.yml" ]; then
  "${as_root[@]}" install -m 644 "$root/platform/config_template.yml" "$ext_dir/config_template.yml"
fi

echo "install-platform: extensions installed into $("$pg_config" --pkglibdir), tools into $bin_path"
