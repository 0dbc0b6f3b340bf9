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

median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END{if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

out=$("$bin" --gtest_filter='VelhaSwitchoverTest.*' 2>&1) || { echo "$out" | tail -40 >&2; exit 1; }
switch=$(echo "$out" | sed -n 's/^switchover seconds (call to new leader writable)://p')
[ -n "$switch" ] || { echo "no switchover times in the test's output" >&2; exit 1; }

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
as_pg tee -a "$work/primary/postgresql.conf" >/dev/null <<EOF
listen_addresses = '127.0.0.1'
port = $p1
unix_socket_directories = '$work'
fsync = off
wal_retrieve_retry_interval = '200ms'
EOF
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
  floor+=" $(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.2f", b-a}')"
  as_pg "$pgbin/pg_ctl" -D "$work/standby" -m immediate -w stop >/dev/null
done

sm=$(echo "$switch" | median)
fm=$(echo "$floor" | median)
echo "settings: heartbeat/tick 1 s, handover polled every 100 ms, lease 6 s, wal_retrieve_retry_interval 200ms," \
  "synchronous standbys ANY 1 of 2, write probe on every node, build $(basename "$build")"
echo "velha switchover (set_leader to new leader writable), s:$switch  median $sm"
echo "pg_ctl promote of a caught-up standby (floor), s:$floor  median $fm"
awk -v a="$sm" -v b="$fm" 'BEGIN{ if (b > 0) printf "ratio switchover/promote: %.1f (target: switchover median <= 1.5 s)\n", a/b }'
