#!/usr/bin/env bash
# The main job: installs what is needed, builds the programs, starts a
# local etcd on loopback in a temporary directory and shows the control
# tool working against it (`vivevezazo --help`, `vivevezazo history`).
# The etcd is stopped and its directory removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
BUILD_DIR=$build "$root/scripts/build.sh" vivevezazo rezaradi
tool=$build/cmd/vivevezazo/vivevezazo

"$tool" --version
"$build/cmd/rezaradi/rezaradi" --version

# A free loopback port pair for the etcd member.
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port found" >&2
  return 1
}
client_port=$(free_port)
peer_port=$(free_port)
while [ "$peer_port" = "$client_port" ]; do peer_port=$(free_port); done

etcd_dir=$(mktemp -d)
etcd_pid=
cleanup() {
  if [ -n "$etcd_pid" ]; then kill "$etcd_pid" 2>/dev/null || true; wait "$etcd_pid" 2>/dev/null || true; fi
  rm -rf "$etcd_dir"
}
trap cleanup EXIT

endpoint=http://127.0.0.1:$client_port
etcd --name demo --data-dir "$etcd_dir/data" \
  --listen-client-urls "$endpoint" --advertise-client-urls "$endpoint" \
  --listen-peer-urls "http://127.0.0.1:$peer_port" --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
  --initial-cluster "demo=http://127.0.0.1:$peer_port" >"$etcd_dir/etcd.log" 2>&1 &
etcd_pid=$!
for _ in $(seq 1 100); do
  if ETCDCTL_API=3 etcdctl --endpoints "$endpoint" endpoint health >/dev/null 2>&1; then break; fi
  sleep 0.1
done
ETCDCTL_API=3 etcdctl --endpoints "$endpoint" endpoint health

export VRK_STORE_ENDPOINTS=$endpoint
export VRK_CLUSTER_NAME=demo

echo "== vivevezazo --help"
"$tool" --help

echo "== vivevezazo history (no history stored yet: prints nothing)"
"$tool" history
echo "== vivevezazo history --format json"
"$tool" history --format json

# One history entry as the cluster-work frame writes them, to show the
# table form.
now=$(date +%Y-%m-%dT%H:%M:%S)
ETCDCTL_API=3 etcdctl --endpoints "$endpoint" put korvane/demo/history \
  "[{\"command\":\"vivevezazo nodes add -n host1\",\"time\":\"$now\",\"host\":\"$(hostname)\",\"user\":\"$(id -un)\"}]" >/dev/null
echo "== vivevezazo history (one stored entry)"
"$tool" history
