#!/usr/bin/env bash
# The node daemon's footprint: resident memory with 4 (fake) keepers and
# its CPU time per minute when idle, beside the same figures for a Patroni
# daemon managing one PostgreSQL instance on the same machine, measured in
# the same run (when patroni is installed: apt-get install patroni).
# Both daemons use one local etcd; only the daemon processes themselves
# are measured (not etcd, not PostgreSQL). Run as root (PostgreSQL runs as
# the postgres account).
#
#   bench/daemon_footprint.sh [BUILD_DIR] [IDLE_SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
idle=${2:-60}
bin=$build/cmd/rezaradi/rezaradi_fake_keepers
[ -x "$bin" ] || ninja -C "$build" rezaradi_fake_keepers

source "$root/scripts/local-etcd.sh"
start_local_etcd footprint
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
  stop_local_etcd
}
trap cleanup EXIT

export ETCDCTL_API=3
ctl=(etcdctl --endpoints="$endpoint")
host=$(hostname)
mkdir -m 0700 "$work/data"
entries=""
for i in 1 2 3 4; do
  entries+="${entries:+,}{\"Id\":{\"RepGroup\":\"shard-$i\",\"Uid\":1},\"PgPort\":$((5431 + i)),\"LumoPort\":$((8000 + i)),\"VelhaPort\":$((25431 + i)),\"InitialRole\":\"leader\"}"
done
"${ctl[@]}" put korvane/bench/data/cluster '{"FormatVersion":1,"Spec":{}}' >/dev/null
"${ctl[@]}" put korvane/bench/data/tureen \
  "{\"FormatVersion\":1,\"Spec\":{\"DataDir\":\"$work/data\"},\"Layout\":{\"$host\":{\"Keepers\":[$entries]}},\"ClusterUUID\":\"bench\"}" >/dev/null

VRK_CLUSTER_NAME=bench VRK_STORE_ENDPOINTS=$endpoint VRK_LOG_LEVEL=error \
  "$bin" "$work/events" >"$work/rezaradi.log" 2>&1 &
rz=$!
pids+=("$rz")
starts() { [ -f "$work/events" ] && awk '/^start /{n++} END{print n+0}' "$work/events" || echo 0; }
for _ in $(seq 200); do
  [ "$(starts)" -ge 4 ] && break
  sleep 0.1
done
[ "$(starts)" -ge 4 ] || { echo "rezaradi did not start 4 keepers" >&2; cat "$work/rezaradi.log" >&2; exit 1; }

pt=""
if command -v patroni >/dev/null; then
  port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
  api=$(port)
  pg=$(port)
  mkdir -p "$work/patroni"
  chown postgres: "$work/patroni"
  chmod 755 "$work"
  cat >"$work/patroni/patroni.yml" <<EOF
scope: footprint
name: p1
restapi:
  listen: 127.0.0.1:$api
  connect_address: 127.0.0.1:$api
etcd3:
  hosts: ${endpoint#http://}
bootstrap:
  dcs:
    ttl: 30
    loop_wait: 10
  initdb:
  - encoding: UTF8
postgresql:
  listen: 127.0.0.1:$pg
  connect_address: 127.0.0.1:$pg
  data_dir: $work/patroni/pg
  bin_dir: $(pg_config --bindir)
  pgpass: $work/patroni/pgpass
  authentication:
    superuser: {username: postgres, password: bench}
    replication: {username: repl, password: bench}
EOF
  chown postgres: "$work/patroni/patroni.yml"
  runuser -u postgres -- patroni "$work/patroni/patroni.yml" >"$work/patroni/patroni.log" 2>&1 &
  pt=$!
  pids+=("$pt")
  # The runuser process is the parent; the daemon is its child.
  sleep 1
  pt=$(pgrep -P "$pt" -f patroni | head -1 || echo "$pt")
  for _ in $(seq 600); do
    curl -sf "http://127.0.0.1:$api/health" >/dev/null 2>&1 && break
    sleep 0.1
  done
  curl -sf "http://127.0.0.1:$api/health" >/dev/null 2>&1 || { echo "patroni did not come up" >&2; tail -20 "$work/patroni/patroni.log" >&2; pt=""; }
fi

# Let both settle, then measure.
sleep 5
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
tck=$(getconf CLK_TCK)
rz0=$(cpu_ticks "$rz")
[ -n "$pt" ] && pt0=$(cpu_ticks "$pt")
sleep "$idle"
rz1=$(cpu_ticks "$rz")
rzrss=$(rss_kb "$rz")
rzcpu=$(python3 -c "print(f'{($rz1-$rz0)/$tck*60/$idle:.3f}')")
printf '%-28s %10s %16s\n' "daemon" "RSS (MB)" "CPU s/min idle"
printf '%-28s %10.1f %16s\n' "rezaradi, 4 fake keepers" "$(python3 -c "print($rzrss/1024)")" "$rzcpu"
if [ -n "$pt" ]; then
  pt1=$(cpu_ticks "$pt")
  ptrss=$(rss_kb "$pt")
  ptcpu=$(python3 -c "print(f'{($pt1-$pt0)/$tck*60/$idle:.3f}')")
  printf '%-28s %10.1f %16s\n' "patroni, 1 PostgreSQL" "$(python3 -c "print($ptrss/1024)")" "$ptcpu"
  python3 -c "print(f'memory ratio rezaradi/patroni: {$rzrss/$ptrss:.2f} (target <= 0.25, rezaradi <= 15 MB)')"
else
  echo "patroni: not installed or not running; no peer figure"
fi
