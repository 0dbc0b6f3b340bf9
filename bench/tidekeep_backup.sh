#!/usr/bin/env bash
# Backup and restore speed of pg_tidekeep against pg_basebackup, in one run
# on one server:
#   - FULL backup with -j THREADS vs `pg_basebackup -Ft -X stream`, and the
#     restore vs untarring that backup, without compression and with zstd;
#   - a PAGE and a BLOCKWATCH backup after about 1 % of the pages changed
#     vs a FULL backup of the same server.
# Prints seconds and ratios. Goals: backup and restore at or below 0.7 of
# their peer with 4 threads; an incremental at or below 0.1 of a FULL.
# The database is pgbench's at SCALE (default 130, about 2 GB).
#
# Run it after scripts/install-platform.sh (the page-tracking extension),
# with an optimised build:
#   bash bench/tidekeep_backup.sh [BUILD_DIR] [SCALE] [THREADS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
scale=${2:-130}
threads=${3:-4}
tool=$build/platform/tools/pg_tidekeep
[ -x "$tool" ] || ninja -C "$build" pg_tidekeep
pg_bindir=$(pg_config --bindir)

work=$(mktemp -d /tmp/tidekeep-bench-XXXXXX)
chmod 0777 "$work"
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
  chown postgres: "$work"
  as_pg=(setpriv --reuid=postgres --regid=postgres --clear-groups --)
fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
data=$work/data
cleanup() {
  "${as_pg[@]}" "$pg_bindir/pg_ctl" stop -D "$data" -m immediate -w >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

run() { "${as_pg[@]}" env PGHOST=127.0.0.1 PGPORT="$port" PGUSER=postgres PGDATABASE=postgres "$@"; }
# Wall seconds of a command, its output discarded.
secs() {
  local start end
  start=$(date +%s%N)
  run "$@" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; exit 1; }
  end=$(date +%s%N)
  awk -v n=$((end - start)) 'BEGIN { printf "%.2f", n / 1e9 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# The machine's load (one-minute average) beside each row: the figures
# mean little on a busy machine.
row() {
  printf '%-52s %8s s   %-34s %8s s   ratio %s   load %s\n' "$1" "$2" "$3" "$4" "$(ratio "$2" "$4")" \
    "$(cut -d' ' -f1 /proc/loadavg)"
}
fresh() { rm -rf "$1"; "${as_pg[@]}" mkdir -p "$1"; chmod 0700 "$1"; }

run "$pg_bindir/initdb" -D "$data" -U postgres -A trust >/dev/null
cat >>"$data/postgresql.conf" <<EOF
port = $port
listen_addresses = '127.0.0.1'
unix_socket_directories = '$work'
shared_preload_libraries = 'blockwatch'
wal_level = replica
max_wal_senders = 10
max_wal_size = 4GB
archive_mode = on
archive_command = '$tool archive-push -B $work/catalog --instance bench --wal-file-path=%p --wal-file-name=%f'
EOF
run "$pg_bindir/pg_ctl" start -D "$data" -w -l "$work/server.log" >/dev/null
run "$tool" init -B "$work/catalog" >/dev/null
run "$tool" add-instance -B "$work/catalog" --instance bench -D "$data" >/dev/null
run "$pg_bindir/psql" -qc "CREATE EXTENSION blockwatch" >/dev/null
echo "== pgbench scale $scale"
run "$pg_bindir/pgbench" -i -q -s "$scale" >/dev/null 2>&1
run "$pg_bindir/psql" -qc "CHECKPOINT" >/dev/null
size=$(run "$pg_bindir/psql" -Atc "SELECT pg_size_pretty(pg_database_size('postgres'))")
echo "database size $size, $threads threads, load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

backup() { run "$tool" backup -B "$work/catalog" --instance bench -j "$threads" -p "$port" --pghost 127.0.0.1 "$@"; }
newest() { run "$tool" show -B "$work/catalog" --instance bench --format=json | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["backups"][0]["id"])'; }
# Each backup is named by its start time, one second apart; the count is
# kept outside the command substitutions, whose subshells would lose it.
stamp=$(date +%s)

for comp in none zstd; do
  echo "== compression $comp"
  fresh "$work/bb"
  if [ "$comp" = none ]; then bb_args=(); else bb_args=(--compress=client-zstd:1); fi
  bb=$(secs "$pg_bindir/pg_basebackup" -D "$work/bb" -Ft -X stream -c fast -h 127.0.0.1 -p "$port" "${bb_args[@]}")
  stamp=$((stamp + 1))
  tk=$(secs "$tool" backup -B "$work/catalog" --instance bench -b FULL -j "$threads" -p "$port" --pghost 127.0.0.1 \
    --compress-algorithm "$comp" --start-time "$stamp")
  row "pg_tidekeep backup -b FULL -j $threads ($comp)" "$tk" "pg_basebackup -Ft -X stream" "$bb"
  id=$(newest)
  fresh "$work/untar"
  if [ "$comp" = none ]; then
    untar=$(secs bash -c "tar -xf '$work/bb/base.tar' -C '$work/untar' && mkdir -p '$work/untar/pg_wal' && tar -xf '$work/bb/pg_wal.tar' -C '$work/untar/pg_wal' && sync -f '$work/untar'")
  else
    # The streamed WAL's archive is compressed only by some methods.
    wal_tar=$work/bb/pg_wal.tar
    [ -e "$wal_tar.zst" ] && wal_tar=$wal_tar.zst
    untar=$(secs bash -c "tar -I zstd -xf '$work/bb/base.tar.zst' -C '$work/untar' && mkdir -p '$work/untar/pg_wal' && tar -a -xf '$wal_tar' -C '$work/untar/pg_wal' && sync -f '$work/untar'")
  fi
  fresh "$work/restored"
  rs=$(secs "$tool" restore -B "$work/catalog" --instance bench -i "$id" -D "$work/restored" --threads="$threads" --no-validate)
  row "pg_tidekeep restore --threads=$threads ($comp)" "$rs" "untar of that backup (and sync)" "$untar"
  rm -rf "$work/bb" "$work/untar" "$work/restored"
  # Measured: its room goes back (each FULL holds the whole database).
  run "$tool" delete -B "$work/catalog" --instance bench -i "$id" >/dev/null
done

echo "== incremental after about 1 % of the pages changed"
for mode in PAGE BLOCKWATCH; do
  # A fresh parent, then 1 % of pgbench_accounts' pages rewritten.
  stamp=$((stamp + 1))
  backup -b FULL --start-time "$stamp" >/dev/null 2>&1
  rows=$((scale * 100000 / 100))
  run "$pg_bindir/psql" -qc "UPDATE pgbench_accounts SET abalance = abalance + 1 WHERE aid <= $rows" >/dev/null
  run "$pg_bindir/psql" -qc "CHECKPOINT" >/dev/null
  stamp=$((stamp + 1))
  inc=$(secs "$tool" backup -B "$work/catalog" --instance bench -b "$mode" -j "$threads" -p "$port" --pghost 127.0.0.1 \
    --start-time "$stamp")
  stamp=$((stamp + 1))
  full=$(secs "$tool" backup -B "$work/catalog" --instance bench -b FULL -j "$threads" -p "$port" --pghost 127.0.0.1 \
    --start-time "$stamp")
  row "pg_tidekeep backup -b $mode" "$inc" "pg_tidekeep backup -b FULL" "$full"
  # Both FULLs go, and the incremental with its parent.
  for gone in $(run "$tool" show -B "$work/catalog" --instance bench --format=json |
                python3 -c 'import json,sys; print(" ".join(b["id"] for b in json.load(sys.stdin)[0]["backups"] if b.get("parent-backup-id") is None))'); do
    run "$tool" delete -B "$work/catalog" --instance bench -i "$gone" >/dev/null
  done
done
