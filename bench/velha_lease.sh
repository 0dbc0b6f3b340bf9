#!/usr/bin/env bash
# The commit cost of velha's lease check: pgbench's single-row insert
# latency (1 client, 30 s a run) on the leader of an asynchronous velha
# group of three on loopback, with every commit checked against the lease
# and with the check turned off (velha.lease_check) on the same leader, in
# turns, in the same run. Run as root
# (the servers run as the postgres account), with our platform installed.
#
#   bench/velha_lease.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/platform/tests/platform_velha_lease_test
[ -x "$bin" ] || ninja -C "$build" platform_velha_lease_test
out=$("$bin" --gtest_also_run_disabled_tests --gtest_filter='VelhaLeaseCost.*' 2>&1) ||
  { echo "$out" | tail -40 >&2; exit 1; }
echo "$out" | grep '^insert latency runs' || true
line=$(echo "$out" | grep '^insert latency ms') || { echo "no latencies in the test's output" >&2; exit 1; }
echo "settings: fsync off, shared_buffers 16MB, velha defaults (lease 6 s), no synchronous standbys," \
  "build $(basename "$build")"
echo "$line"
echo "$line" | awk -F'ratio ' '{ if ($2 + 0 > 1.02) print "over the target: ratio > 1.02"; else print "within the target (ratio <= 1.02)" }'
