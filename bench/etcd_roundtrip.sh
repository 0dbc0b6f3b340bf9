#!/usr/bin/env bash
# Compares, against one local etcd, the round trip of the store adapter's
# Get and Put (etcd_store_bench) with etcdctl get/put on the same server.
# etcdctl pays a process start per request, so its start-up alone
# (`etcdctl version`) is timed too and subtracted for the net figure.
#
#   bench/etcd_roundtrip.sh [BUILD_DIR] [ETCDCTL_RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-200}
bin=$build/bench/etcd_store_bench
[ -x "$bin" ] || ninja -C "$build" etcd_store_bench

source "$root/scripts/local-etcd.sh"
start_local_etcd bench

echo "== store adapter (one client, one request per iteration)"
ETCD_ENDPOINTS=$endpoint "$bin" --benchmark_min_time=1 --benchmark_format=console

export ETCDCTL_API=3
ctl=(etcdctl --endpoints="$endpoint")
value=$(head -c 100 /dev/zero | tr '\0' x)
"${ctl[@]}" put korvane/bench/ctl "$value" >/dev/null

# Mean wall time in microseconds of one run of the command.
mean_us() {
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $(( (end - start) / runs / 1000 ))
}
startup=$(mean_us "${ctl[@]}" version)
put=$(mean_us "${ctl[@]}" put korvane/bench/ctl "$value")
get=$(mean_us "${ctl[@]}" get korvane/bench/ctl)
echo
echo "== etcdctl, $runs runs each (process start-up included, then without it)"
printf '%-20s %10s us\n' "start-up (version)" "$startup"
printf '%-20s %10s us %10s us\n' "put 100 B" "$put" "$((put - startup))"
printf '%-20s %10s us %10s us\n' "get 100 B" "$get" "$((get - startup))"
