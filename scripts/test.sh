#!/usr/bin/env bash
# Runs the whole test suite as CI does: installs what is missing, builds
# with AddressSanitizer and UBSan, and runs every test with CTest; the
# tests of the runtime core and the store client run first under
# ThreadSanitizer as well.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
export BUILD_DIR=${BUILD_DIR:-$root/build-sanitize}
SANITIZE=1 "$root/scripts/build.sh"
# The backup utility is built with the tree; the installation gets it now.
"$root/scripts/install-tidekeep.sh" "$BUILD_DIR"
# Allocation and free stacks are kept 8 frames deep, the quarantine of freed
# memory is 32 MB, and new blocks are not filled: a login's SCRAM exchange
# allocates for each of its 4096 rounds, and with the defaults a client
# built with the sanitizer took 2-5 s per login on a loaded machine (1.2 s
# for one without), past the 3 s in which the status checks connect.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:malloc_context_size=8:quarantine_size_mb=32:max_malloc_fill_size=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The runtime core and the store client again under ThreadSanitizer: a
# build of their test programs only, in a directory of its own. As below, a
# test that fails is run once more (both outcomes are in the log).
tsan_dir=${TSAN_BUILD_DIR:-$root/build-tsan}
BUILD_DIR=$tsan_dir TSAN=1 "$root/scripts/build.sh" core_test adapter_etcd_test
TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:suppressions=$root/scripts/tsan-suppressions.txt} \
  ctest --test-dir "$tsan_dir" --output-on-failure -j 4 --timeout 600 --repeat until-pass:2 "$@"
cd "$BUILD_DIR"
# CTest starts the tests it knows to be long first, from the times of the
# build directory's earlier runs; a fresh directory starts from the times
# kept in the repository, or the longest programs begin last and the run
# waits for them alone at its end.
costs=Testing/Temporary/CTestCostData.txt
if [ ! -s "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  cp "$root/scripts/ctest-costs.txt" "$costs"
fi
# Most tests wait on servers they start (elections, leases, replication)
# rather than compute: on a small machine four run at once all the same.
jobs=$(nproc)
((jobs >= 4)) || jobs=4
# A test on simulated hosts runs a whole cluster of servers and daemons: they
# run after the others, four at a time (two on a machine of fewer than
# eight cores), so that neither starves the other into its time-outs. A
# test that fails is run once more; the run fails only when it fails again
# (CTest prints both outcomes).
fabric_jobs=2
(($(nproc) < 8)) || fabric_jobs=4
status=0
ctest --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2 -LE fabric "$@" || status=$?
ctest --output-on-failure -j "$fabric_jobs" --timeout 1500 --repeat until-pass:2 -L fabric "$@" || status=$?
exit "$status"
