#!/usr/bin/env bash
# The node daemon's footprint: resident memory with 4 (fake) keepers and
# its CPU time per minute when idle, against a local etcd; only the daemon
# process itself is measured (not etcd). Run as root.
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

sleep 5
# Resident memory three ways: RSS (shared library pages included), PSS
# (shared pages split among their users) and USS (pages of this process
# alone), in kB.
mem_kb() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/smaps_rollup"; }
uss_kb() { awk '$1 == "Private_Clean:" || $1 == "Private_Dirty:" {n += $2} END {print n}' "/proc/$1/smaps_rollup"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
tck=$(getconf CLK_TCK)
rz0=$(cpu_ticks "$rz")
sleep "$idle"
mb() { python3 -c "print(f'{$1/1024:.1f}')"; }
row() {  # name pid ticks-before
  local t1 cpu
  t1=$(cpu_ticks "$2")
  cpu=$(python3 -c "print(f'{($t1-$3)/$tck*60/$idle:.3f}')")
  printf '%-26s %8s %8s %8s %14s\n' "$1" "$(mb "$(mem_kb "$2" Rss)")" "$(mb "$(mem_kb "$2" Pss)")" \
    "$(mb "$(uss_kb "$2")")" "$cpu"
}
printf '%-26s %8s %8s %8s %14s\n' "daemon" "RSS MB" "PSS MB" "USS MB" "CPU s/min idle"
row "rezaradi, 4 fake keepers" "$rz" "$rz0"
echo "target: rezaradi <= 15 MB resident; the peer daemon of the target is not run here"
