#!/usr/bin/env bash
# Failover of a velha group of three on loopback: the time from kill -9 of
# the leader's postmaster (the node stays down, a lost host) to a follower
# writable as the new leader, five times, each on a fresh group with the
# write probe running; beside it, in the same run, its floor: the promotion
# of a caught-up plain standby by pg_ctl promote, plus the election timeout
# in force (a follower waits that long without its leader before it stands).
# Run as root (the servers run as the postgres account), with VVZ_PG_BINDIR
# pointing at a PostgreSQL with our platform installed (default: the system one).
#
#   bench/velha_failover.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/platform/tests/platform_velha_failover_test
[ -x "$bin" ] || ninja -C "$build" platform_velha_failover_test
pgbin=${VVZ_PG_BINDIR:-/usr/lib/postgresql/15/bin}
export VVZ_PG_BINDIR=$pgbin
election_s=10

# shellcheck source=bench/velha_floor.sh
source "$root/bench/velha_floor.sh"

out=$("$bin" --gtest_also_run_disabled_tests --gtest_filter='VelhaFailoverTimes.*' 2>&1) ||
  { echo "$out" | tail -40 >&2; exit 1; }
fail=$(echo "$out" | sed -n 's/^failover seconds (kill -9 of the leader to new leader writable)://p')
[ -n "$fail" ] || { echo "no failover times in the test's output" >&2; exit 1; }

floor=$(promote_floor "$election_s")

fm=$(echo "$fail" | median)
pm=$(echo "$floor" | median)
echo "settings: velha defaults (heartbeat 1 s, lease 6 s, election timeout ${election_s} s + up to 1 s jitter," \
  "no node priority), synchronous standbys ANY 1 of 2, write probe on every node, build $(basename "$build")"
echo "velha failover (kill -9 of the leader to new leader writable), s:$fail  median $fm"
echo "election timeout + pg_ctl promote of a caught-up standby (floor), s:$floor  median $pm"
awk -v a="$fm" -v b="$pm" 'BEGIN{ if (b > 0) printf "ratio failover/floor: %.2f\n", a/b }'
