#!/usr/bin/env bash
# Configures and builds the tree. BUILD_DIR picks the directory (default
# build/), SANITIZE=1 builds with AddressSanitizer and UBSan, TSAN=1 with
# ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
args=(-G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo})
if [ "${SANITIZE:-0}" = 1 ]; then args+=(-DVVZ_SANITIZE=ON); fi
# TSAN=1: a ThreadSanitizer build (name the targets to build only those).
if [ "${TSAN:-0}" = 1 ]; then args+=(-DVVZ_TSAN=ON -DVVZ_BENCH=OFF); fi
# The compiler cache is shared by every clone on this machine: paths below
# the source root are hashed relative to it, and the working directory is
# left out of the hash.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-30G}
# Sources built with a precompiled header (cmake/Precompiled.cmake) are
# cached only with these: the header's macros and __DATE__-like macros are
# left to the header's own hash.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
cmake -S "$root" -B "$build" "${args[@]}" >/dev/null
ninja -C "$build" "$@"
