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

source "$root/scripts/local-etcd.sh"
start_local_etcd demo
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
