#!/usr/bin/env bash
# Planned switchover of a velha group of three on loopback: the time from
# velha.set_leader() to the new leader's own row LEADER_RW, over the five
# handovers of the switchover test (a write probe runs through them), beside
# its floor measured in the same run: the promotion of a caught-up standby of
# the same PostgreSQL by pg_ctl promote, five times. Run as root (the servers
# run as the postgres account), with VVZ_PG_BINDIR pointing at a PostgreSQL
# with our platform installed (default: the system one).
#
#   bench/velha_switchover.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/platform/tests/platform_velha_switchover_test
[ -x "$bin" ] || ninja -C "$build" platform_velha_switchover_test
pgbin=${VVZ_PG_BINDIR:-/usr/lib/postgresql/15/bin}
export VVZ_PG_BINDIR=$pgbin

# shellcheck source=bench/velha_floor.sh
source "$root/bench/velha_floor.sh"

out=$("$bin" --gtest_filter='VelhaSwitchoverTest.*' 2>&1) || { echo "$out" | tail -40 >&2; exit 1; }
switch=$(echo "$out" | sed -n 's/^switchover seconds (call to new leader writable)://p')
[ -n "$switch" ] || { echo "no switchover times in the test's output" >&2; exit 1; }

floor=$(promote_floor 0 "wal_retrieve_retry_interval = '200ms'")

sm=$(echo "$switch" | median)
fm=$(echo "$floor" | median)
echo "settings: heartbeat/tick 1 s, handover polled every 100 ms, lease 6 s, wal_retrieve_retry_interval 200ms," \
  "synchronous standbys ANY 1 of 2, write probe on every node, build $(basename "$build")"
echo "velha switchover (set_leader to new leader writable), s:$switch  median $sm"
echo "pg_ctl promote of a caught-up standby (floor), s:$floor  median $fm"
awk -v a="$sm" -v b="$fm" 'BEGIN{ if (b > 0) printf "ratio switchover/promote: %.1f (target: switchover median <= 1.5 s)\n", a/b }'
