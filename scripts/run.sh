#!/usr/bin/env bash
# The main job: a whole local cluster on this machine.
#
#   bash scripts/run.sh         installs, builds, and brings up the cluster
#   bash scripts/run.sh down    removes all of it
#
# The cluster lives on three simulated hosts (network namespaces made by
# scripts/fabric.sh, 198.18.0.11 to .13) with an etcd on the fabric's
# router (198.18.0.1). Each host runs a node daemon whose defaults file and
# token key file are in its own /etc/korvane; `vivevezazo init` then builds
# the cluster of examples/local-cluster.json (two shards, each a leader, a
# follower and a referee on three different hosts, so that either shard
# elects a new primary when it loses any one host) with passwords made for
# this run. The daemons run under `supervise`, which starts a daemon that
# ended again, as the systemd unit does on a real host.
# The job shows `vivevezazo status`, creates a sharded table through the
# connection string `getconnstr` prints, writes and reads rows, switches
# one shard's primary over, then cuts the host of both primaries off the
# network: it shows how long the cluster took to take writes again on new
# primaries, heals the host, waits for the old primaries to follow and
# shows the status again. The cluster is left running; running the job
# again replaces it with a fresh one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=vfabdemo
cluster=demo
etcd=http://198.18.0.1:2379
# The programs go where every simulated host sees them (a host sees the
# machine's files read-only, except /tmp, /run and /root).
bindir=${VVZ_DEMO_BINDIR:-/opt/zelto/vrk-17/bin}
state=/var/tmp/vvz-demo

fabric() { bash "$root/scripts/fabric.sh" "$@"; }
# on HOST [--user U] -- CMD...: runs a command on a simulated host.
on() {
  local h=$1
  shift
  fabric exec "$h" --name "$name" "$@"
}
# The control tool as an operator on h1 runs it.
vvz() { on h1 -- env "VRK_CLUSTER_NAME=$cluster" "VRK_STORE_ENDPOINTS=$etcd" "$bindir/vivevezazo" "$@"; }
step() { printf '\n== %s\n' "$*"; }

down() {
  fabric down --name "$name"
  rm -rf "$state"
}

case ${1:-up} in
  up) ;;
  down)
    down
    echo "local cluster removed"
    exit 0
    ;;
  *)
    echo "usage: bash scripts/run.sh [down]" >&2
    exit 2
    ;;
esac

build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
BUILD_DIR=$build "$root/scripts/build.sh" vivevezazo rezaradi supervise pg_tidekeep
install -d "$bindir"
install -m 0755 "$build/cmd/vivevezazo/vivevezazo" "$build/cmd/rezaradi/rezaradi" "$build/cmd/supervise/supervise" \
  "$bindir/"
"$root/scripts/install-tidekeep.sh" "$build"
"$bindir/vivevezazo" --version
"$bindir/rezaradi" --version

step "three simulated hosts and an etcd"
down 2>/dev/null || true
fabric up 3 --name "$name"
install -d -m 0700 "$state"

step "a node daemon on every host"
# One token key shared by the daemons and the tool: 64 random bytes.
head -c 64 /dev/urandom | base64 -w0 >"$state/token_keys"
echo >>"$state/token_keys"
for h in 1 2 3; do
  on "h$h" -- sh -c 'cat >/etc/korvane/token_keys && chown postgres:postgres /etc/korvane/token_keys &&
    chmod 0600 /etc/korvane/token_keys' <"$state/token_keys"
  printf 'VRK_CLUSTER_NAME=%s\nVRK_STORE_ENDPOINTS=%s\n' "$cluster" "$etcd" |
    on "h$h" -- sh -c "cat >/etc/korvane/rezaradi-$cluster.env"
  on "h$h" -- sh -c 'install -d -o postgres -g postgres /var/log/korvane'
  on "h$h" --user postgres -- sh -c \
    "setsid '$bindir/supervise' -- '$bindir/rezaradi' </dev/null >>/var/log/korvane/rezaradi.log 2>&1 &"
done
for h in 1 2 3; do
  addr=198.18.0.1$h
  for _ in $(seq 100); do
    on "h$h" -- curl -fs -m 2 "http://$addr:15432/rezaradi/v1/status" >/dev/null && break
    sleep 0.2
  done
  on "h$h" -- curl -fs -m 2 "http://$addr:15432/rezaradi/v1/status" >/dev/null ||
    { echo "the daemon on h$h does not answer; its log:" >&2; on "h$h" -- tail -n 40 /var/log/korvane/rezaradi.log >&2; exit 1; }
  echo "h$h ($addr): daemon up"
done

step "vivevezazo init (examples/local-cluster.json, passwords made for this run)"
su_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
repl_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
sed -E -e "s/(\"PgSuPassword\": *)\"[^\"]*\"/\\1\"$su_password\"/" \
  -e "s/(\"PgReplPassword\": *)\"[^\"]*\"/\\1\"$repl_password\"/" \
  "$root/examples/local-cluster.json" >"$state/spec.json"
grep -q "\"PgSuPassword\": *\"$su_password\"" "$state/spec.json" || { echo "could not set the passwords" >&2; exit 1; }
chmod 0600 "$state/spec.json"
on h1 -- sh -c 'umask 077 && cat >/root/cluster-spec.json' <"$state/spec.json"
vvz init -y -f /root/cluster-spec.json

step "vivevezazo status"
vvz status

step "the connection string (vivevezazo getconnstr; its password goes to h1's /root/.pgpass)"
# The connection string getconnstr prints now, without its password.
# Every group's primary takes the session; after a switchover libpq skips
# the one that became a standby, and a host that does not answer after 3 s.
connstr_now() {
  local printed
  printed=$(vvz getconnstr | head -n 1) || return 1
  echo "$(sed -E 's/(^| )password=[^ ]*//' <<<"$printed") target_session_attrs=read-write connect_timeout=3"
}
connstr=$(connstr_now)
echo "$connstr"
# The superuser's password for psql on h1, in its password file (on
# standard input: no command line shows it).
printf '*:*:*:postgres:%s\n' "$su_password" | on h1 -- sh -c 'umask 077 && cat >/root/.pgpass'
sql() { on h1 -- psql -X -v ON_ERROR_STOP=1 -d "$connstr" "$@"; }

step "a sharded table, rows written and read"
sql -c "drop table if exists demo_items" \
  -c "create table demo_items(id int primary key, note text) with (distributed_by = 'id', num_parts = 4)" \
  -c "insert into demo_items select g, 'row ' || g from generate_series(1, 1000) g" \
  -c "select count(*) as rows, min(id), max(id) from demo_items" \
  -c "select rgid as group, count(*) as partitions from korvane.parts where rel = 'demo_items'::regclass group by 1 order by 1"

step "vivevezazo shard switch -s shard-1"
vvz shard switch -y -s shard-1
# The command returns once the new primary is writable; the other group's
# keeper points its foreign server at it a moment later.
for i in $(seq 60); do
  sql -q -c "insert into demo_items values (1001, 'after the switchover') on conflict do nothing" 2>/dev/null && break
  [ "$i" -lt 60 ] || { echo "writes through the other group never reached the new primary" >&2; exit 1; }
  sleep 1
done
sql -c "select count(*) as rows from demo_items"

step "vivevezazo status"
vvz status

# Whether every section of the status is OK.
green() {
  local out
  out=$(vvz status 2>&1) || return 1
  grep -q "STATUS" <<<"$out" && ! grep "STATUS" <<<"$out" | grep -qv "STATUS OK$"
}
h_cut=$(on h1 -- psql -X -At -d "$connstr" -c "select inet_server_addr()" | tr -d '\r')
h_cut=${h_cut%/32}
step "failover: $h_cut, the host of both primaries, cut off the network"
fabric partition "$h_cut" --name "$name"
cut_at=${EPOCHREALTIME/./}
# Rows for every partition of the table, on either shard: the first
# statement that commits was taken by both new primaries. Each try has 10 s
# and rows of its own: a try given up may still wait in the server (for a
# connection towards the cut host) and hold its rows until it times out.
try=0
until on h1 -- timeout 10 psql -X -q -v ON_ERROR_STOP=1 -d "$connstr" \
  -c "insert into demo_items select g, 'after the failover'
      from generate_series(2001 + 10 * $try, 2010 + 10 * $try) g" 2>/dev/null; do
  try=$((try + 1))
  if ((${EPOCHREALTIME/./} - cut_at >= 240000000)); then
    echo "no new primary took writes within 4 minutes of the cut" >&2
    exit 1
  fi
  sleep 1
done
took_ms=$(((${EPOCHREALTIME/./} - cut_at) / 1000))
took=$((took_ms / 1000)).$((took_ms % 1000 / 100))
echo "writes taken again on new primaries ${took} s after the cut"
sql -c "select count(*) as rows from demo_items" \
  -c "select inet_server_addr() as primary_of_this_session"

step "the host back on the network: the old primaries follow the new ones"
fabric heal "$h_cut" --name "$name"
healed_at=$(date +%s)
until green; do
  if [ $(($(date +%s) - healed_at)) -ge 240 ]; then
    echo "the cluster is not green 4 minutes after the heal:" >&2
    vvz status >&2 || true
    exit 1
  fi
  sleep 3
done
echo "all green $(($(date +%s) - healed_at)) s after the heal"

step "vivevezazo status"
vvz status
# The primaries have moved: a connection string of now.
connstr=$(connstr_now)

cat <<EOF

The local cluster "$cluster" is running on three simulated hosts.
  the control tool (on host h1):
    bash scripts/fabric.sh exec h1 --name $name -- env VRK_CLUSTER_NAME=$cluster VRK_STORE_ENDPOINTS=$etcd $bindir/vivevezazo status
  a SQL session (the password is in h1's /root/.pgpass):
    bash scripts/fabric.sh exec h1 --name $name -- psql -d "$connstr"
  a shell on a host: bash scripts/fabric.sh exec h2 --name $name -- bash
  the daemons' logs: /var/log/korvane/rezaradi.log on each host
  remove it all:     bash scripts/run.sh down
EOF
