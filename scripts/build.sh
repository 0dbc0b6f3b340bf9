#!/usr/bin/env bash
# Configures and builds the tree. BUILD_DIR picks the directory (default
# build/), SANITIZE=1 builds with AddressSanitizer and UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
args=(-G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo})
if [ "${SANITIZE:-0}" = 1 ]; then args+=(-DVVZ_SANITIZE=ON); fi
cmake -S "$root" -B "$build" "${args[@]}" >/dev/null
ninja -C "$build" "$@"
