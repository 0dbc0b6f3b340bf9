#!/usr/bin/env bash
# Start-up cost of the control tool: wall time of `vivevezazo history`
# against a local etcd holding a full command history (200 entries),
# compared in the same run with `etcdctl get --prefix` of the same keys.
# Each command runs RUNS times (default 20); the medians and their ratio
# are printed. Goal: the ratio at or below 1.
#
#   bench/history_startup.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-20}
tool=$build/cmd/vivevezazo/vivevezazo
[ -x "$tool" ] || ninja -C "$build" vivevezazo

source "$root/scripts/local-etcd.sh"
start_local_etcd bench
dir=$etcd_dir

export ETCDCTL_API=3
ctl=(etcdctl --endpoints="$endpoint")
# A full history: 200 records as the cluster-work frame writes them.
python3 - "$dir/history.json" <<'PY'
import json, sys
rows = [{"command": "vivevezazo nodes add -n host%d" % i, "time": "2026-01-01T00:00:%02d" % (i % 60),
         "host": "admin-host", "user": "root"} for i in range(200)]
open(sys.argv[1], "w").write(json.dumps(rows))
PY
"${ctl[@]}" put korvane/bench/history <"$dir/history.json" >/dev/null

# Median wall time in microseconds of RUNS runs of the command.
median_us() {
  local times=() start end
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2] + a[NR/2+1]) / 2)}'
}

tool_us=$(median_us "$tool" history --limit 0 --store-endpoints "$endpoint" --cluster-name bench)
ctl_us=$(median_us "${ctl[@]}" get --prefix korvane/bench/)
echo "== $runs runs each, median wall time"
printf '%-40s %10s us\n' "vivevezazo history --limit 0" "$tool_us"
printf '%-40s %10s us\n' "etcdctl get --prefix korvane/bench/" "$ctl_us"
awk -v a="$tool_us" -v b="$ctl_us" 'BEGIN { printf "ratio vivevezazo/etcdctl: %.2f\n", a / b }'
