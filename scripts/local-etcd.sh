# Sourced by the main job and the bench scripts: starts one etcd member on
# free loopback ports with its data in a new temporary directory, waits
# until it is healthy, and stops it and removes the directory when the
# calling shell exits.
#
#   source scripts/local-etcd.sh
#   start_local_etcd NAME     # sets etcd_dir, etcd_pid and endpoint

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

stop_local_etcd() {
  if [ -n "${etcd_pid:-}" ]; then kill "$etcd_pid" 2>/dev/null || true; wait "$etcd_pid" 2>/dev/null || true; fi
  if [ -n "${etcd_dir:-}" ]; then rm -rf "$etcd_dir"; fi
}

start_local_etcd() {
  local name=$1 cport pport
  cport=$(free_port)
  pport=$(free_port)
  while [ "$pport" = "$cport" ]; do pport=$(free_port); done
  etcd_dir=$(mktemp -d)
  trap stop_local_etcd EXIT
  endpoint=http://127.0.0.1:$cport
  etcd --name "$name" --data-dir "$etcd_dir/data" \
    --listen-client-urls "$endpoint" --advertise-client-urls "$endpoint" \
    --listen-peer-urls "http://127.0.0.1:$pport" --initial-advertise-peer-urls "http://127.0.0.1:$pport" \
    --initial-cluster "$name=http://127.0.0.1:$pport" --logger zap --log-level error >"$etcd_dir/etcd.log" 2>&1 &
  etcd_pid=$!
  for _ in $(seq 100); do
    if ETCDCTL_API=3 etcdctl --endpoints "$endpoint" endpoint health >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "local etcd did not become healthy; its log:" >&2
  cat "$etcd_dir/etcd.log" >&2
  return 1
}
