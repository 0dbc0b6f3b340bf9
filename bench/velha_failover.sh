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

median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END{if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

out=$("$bin" --gtest_also_run_disabled_tests --gtest_filter='VelhaFailoverTimes.*' 2>&1) ||
  { echo "$out" | tail -40 >&2; exit 1; }
fail=$(echo "$out" | sed -n 's/^failover seconds (kill -9 of the leader to new leader writable)://p')
[ -n "$fail" ] || { echo "no failover times in the test's output" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
[ "$(id -u)" = 0 ] && chown postgres: "$work"
cleanup() {
  for d in "$work/standby" "$work/primary"; do
    [ -f "$d/postmaster.pid" ] && as_pg "$pgbin/pg_ctl" -D "$d" -m immediate -w stop >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
p1=$(port)
p2=$(port)
as_pg "$pgbin/initdb" -D "$work/primary" -U postgres --auth=trust --no-sync -E UTF8 --locale=C >/dev/null
as_pg tee -a "$work/primary/postgresql.conf" >/dev/null <<EOC
listen_addresses = '127.0.0.1'
port = $p1
unix_socket_directories = '$work'
fsync = off
EOC
as_pg "$pgbin/pg_ctl" -D "$work/primary" -l "$work/primary.log" -w start >/dev/null
floor=""
for _ in 1 2 3 4 5; do
  rm -rf "$work/standby"
  as_pg "$pgbin/pg_basebackup" -D "$work/standby" -h 127.0.0.1 -p "$p1" -U postgres -R -X stream -c fast
  echo "port = $p2" | as_pg tee -a "$work/standby/postgresql.auto.conf" >/dev/null
  as_pg "$pgbin/pg_ctl" -D "$work/standby" -l "$work/standby.log" -w start >/dev/null
  t0=$(date +%s.%N)
  as_pg "$pgbin/pg_ctl" -D "$work/standby" -w promote >/dev/null
  t1=$(date +%s.%N)
  floor+=" $(awk -v a="$t0" -v b="$t1" -v e="$election_s" 'BEGIN{printf "%.2f", b-a+e}')"
  as_pg "$pgbin/pg_ctl" -D "$work/standby" -m immediate -w stop >/dev/null
done

fm=$(echo "$fail" | median)
pm=$(echo "$floor" | median)
echo "settings: velha defaults (heartbeat 1 s, lease 6 s, election timeout ${election_s} s + up to 1 s jitter," \
  "no node priority), synchronous standbys ANY 1 of 2, write probe on every node, build $(basename "$build")"
echo "velha failover (kill -9 of the leader to new leader writable), s:$fail  median $fm"
echo "election timeout + pg_ctl promote of a caught-up standby (floor), s:$floor  median $pm"
awk -v a="$fm" -v b="$pm" 'BEGIN{ if (b > 0) printf "ratio failover/floor: %.2f\n", a/b }'
