#!/usr/bin/env bash
# Planned switchover and host loss on the whole stack: the local cluster of
# scripts/run.sh (brought up when it is not running), whose shard-1 gets a
# third instance (on h3) so that it can elect a new primary without its
# old host. Each run is timed from the command (or the cut) to the first
# write the new primary takes; medians of RUNS runs (default 5). Run as
# root.
#
#   bench/cluster_ha.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
name=vfabdemo
cluster=demo
etcd=http://198.18.0.1:2379
bindir=${VVZ_DEMO_BINDIR:-/opt/zelto/vrk-17/bin}
state=/var/tmp/vvz-demo

fabric() { bash "$root/scripts/fabric.sh" "$@"; }
on() {
  local h=$1
  shift
  fabric exec "$h" --name "$name" "$@"
}
vvz() {
  local h=$1
  shift
  on "$h" -- env "VRK_CLUSTER_NAME=$cluster" "VRK_STORE_ENDPOINTS=$etcd" "$bindir/vivevezazo" "$@"
}
now() { date +%s.%N; }
median() { sort -n | awk '{v[NR] = $1} END {printf "%.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

[ -f "$state/spec.json" ] && [ -d "/var/tmp/vvz-fabric/$name" ] || bash "$root/scripts/run.sh" >/dev/null
password=$(sed -nE 's/.*"PgSuPassword": *"([^"]*)".*/\1/p' "$state/spec.json")

# psql on an instance's own host: "HOST PORT" -> one value, or failure.
sql() {
  on "h$1" --user postgres -- env "PGPASSWORD=$password" PGCONNECT_TIMEOUT=2 \
    psql -X -At -h "198.18.0.1$1" -p "$2" -U postgres -d postgres -c "$3" 2>/dev/null
}
writable() { sql "$1" "$2" "select nextval('bench_ha')" >/dev/null; }
in_recovery() { [ "$(sql "$1" "$2" 'select pg_is_in_recovery()')" = t ]; }

instances=("1 5432" "2 5432" "3 5434")
if ! sql 3 5434 'select 1' >/dev/null; then
  echo "== a third instance of shard-1 on h3"
  vvz h1 shard add -s shard-1 -n 198.18.0.13 >/dev/null 2>&1
  for _ in $(seq 120); do in_recovery 3 5434 && break; sleep 1; done
fi
primary() {
  local i
  for i in "${instances[@]}"; do
    # shellcheck disable=SC2086
    if [ "$(sql $i 'select not pg_is_in_recovery()')" = t ]; then
      echo "$i"
      return 0
    fi
  done
  return 1
}
wait_primary_other_than() {  # HOST: waits for a writable instance on another host
  local i
  while :; do
    for i in "${instances[@]}"; do
      [ "${i%% *}" = "$1" ] && continue
      # shellcheck disable=SC2086
      writable $i && { echo "$i"; return 0; }
    done
    sleep 0.1
  done
}
# Created on the current primary; the others get it by replication.
p=$(primary)
# shellcheck disable=SC2086
sql $p "create sequence if not exists bench_ha" >/dev/null
sleep 2

echo "== planned switchover of shard-1 ($runs runs)"
switch=()
for r in $(seq "$runs"); do
  cur=$(primary)
  target=""
  for i in "${instances[@]}"; do
    # shellcheck disable=SC2086
    [ "$i" != "$cur" ] && in_recovery $i && { target=$i; break; }
  done
  t0=$(now)
  # The command itself waits until the new primary has held for 8 s; the
  # time that counts is until it takes writes, polled beside it.
  vvz h1 shard switch -y -s shard-1 --new-primary "198.18.0.1${target%% *}" >/dev/null 2>&1 &
  cmd=$!
  # shellcheck disable=SC2086
  until writable $target; do sleep 0.1; done
  t=$(awk -v a="$(now)" -v b="$t0" 'BEGIN {printf "%.3f", a - b}')
  wait "$cmd" || { echo "shard switch failed" >&2; exit 1; }
  switch+=("$t")
  printf '  run %d: %s -> %s: %.2f s\n' "$r" "$cur" "$target" "$t"
done

echo "== host loss: the primary's host of shard-1 cut off ($runs runs)"
loss=()
for r in $(seq "$runs"); do
  cur=$(primary)
  host=${cur%% *}
  t0=$(now)
  fabric partition "h$host" --name "$name"
  new=$(wait_primary_other_than "$host")
  t=$(awk -v a="$(now)" -v b="$t0" 'BEGIN {printf "%.3f", a - b}')
  loss+=("$t")
  fabric heal "h$host" --name "$name"
  printf '  run %d: h%s cut, %s writable after %.2f s\n' "$r" "$host" "$new" "$t"
  # shellcheck disable=SC2086
  for _ in $(seq 240); do in_recovery $cur && break; sleep 1; done
  sleep 5
done

printf '\nplanned switchover, command to new primary writable: median %s s of %d\n' \
  "$(printf '%s\n' "${switch[@]}" | median)" "$runs"
printf 'host loss, cut to new primary writable: median %s s of %d\n' "$(printf '%s\n' "${loss[@]}" | median)" "$runs"
echo "(the peer these figures are meant to sit beside is not run here)"
