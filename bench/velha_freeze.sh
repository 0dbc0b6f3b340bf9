#!/usr/bin/env bash
# Host loss of a velha group's leader on simulated hosts (real daemons and
# keepers, a group of three): the time from SIGSTOP of every process of the
# leader's host to the first write the new leader acknowledged, five
# 20 s freezes with writers on every instance; beside it, in the same run,
# its floor: the election timeout in force plus the promotion of a caught-up
# plain standby by pg_ctl promote. Run as root, with our platform installed.
#
#   bench/velha_freeze.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/platform/tests/platform_velha_freeze_hosts_test
[ -x "$bin" ] || ninja -C "$build" platform_velha_freeze_hosts_test
pgbin=${VVZ_PG_BINDIR:-/usr/lib/postgresql/15/bin}
election_s=10

# shellcheck source=bench/velha_floor.sh
source "$root/bench/velha_floor.sh"

out=$("$bin" --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_FiveTimedFreezes' 2>&1) ||
  { echo "$out" | tail -40 >&2; exit 1; }
freeze=$(echo "$out" | sed -n "s/^freeze seconds (SIGSTOP of the leader's host to the new leader's first acknowledged write)://p")
[ -n "$freeze" ] || { echo "no freeze times in the test's output" >&2; exit 1; }

floor=$(promote_floor "$election_s")

fm=$(echo "$freeze" | median)
pm=$(echo "$floor" | median)
echo "settings: velha defaults (heartbeat 1 s, lease 6 s, election timeout ${election_s} s + up to 2 s jitter)," \
  "no synchronous standbys, writers on every instance, 3 simulated hosts, build $(basename "$build")"
echo "freeze of the leader's host to the new leader's first acknowledged write, s:$freeze  median $fm"
echo "election timeout + pg_ctl promote of a caught-up standby (floor), s:$floor  median $pm"
awk -v a="$fm" -v b="$pm" 'BEGIN{ if (b > 0) printf "ratio freeze/floor: %.2f\n", a/b }'
