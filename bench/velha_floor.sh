# Sourced by the velha benches: the helpers they share and the floor they
# print beside their own figures, measured in the same run: the promotion of
# a caught-up plain standby of the same PostgreSQL by pg_ctl promote.
# Needs pgbin set; runs the servers as the postgres account when root.

median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END{if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

# Prints five promotion times in seconds, each plus ADD_SECONDS (an election
# timeout the measured path waits first); further arguments are lines added
# to the primary's postgresql.conf.
promote_floor() {
  local add=$1
  shift
  local work p1 p2 floor="" t0 t1
  work=$(mktemp -d)
  chmod 755 "$work"
  [ "$(id -u)" = 0 ] && chown postgres: "$work"
  # shellcheck disable=SC2064 # the directory is fixed now
  trap "floor_cleanup '$work'" EXIT
  p1=$(port)
  p2=$(port)
  as_pg "$pgbin/initdb" -D "$work/primary" -U postgres --auth=trust --no-sync -E UTF8 --locale=C >/dev/null
  printf '%s\n' "listen_addresses = '127.0.0.1'" "port = $p1" "unix_socket_directories = '$work'" "fsync = off" "$@" |
    as_pg tee -a "$work/primary/postgresql.conf" >/dev/null
  as_pg "$pgbin/pg_ctl" -D "$work/primary" -l "$work/primary.log" -w start >/dev/null
  for _ in 1 2 3 4 5; do
    rm -rf "$work/standby"
    as_pg "$pgbin/pg_basebackup" -D "$work/standby" -h 127.0.0.1 -p "$p1" -U postgres -R -X stream -c fast
    echo "port = $p2" | as_pg tee -a "$work/standby/postgresql.auto.conf" >/dev/null
    as_pg "$pgbin/pg_ctl" -D "$work/standby" -l "$work/standby.log" -w start >/dev/null
    t0=$(date +%s.%N)
    as_pg "$pgbin/pg_ctl" -D "$work/standby" -w promote >/dev/null
    t1=$(date +%s.%N)
    floor+=" $(awk -v a="$t0" -v b="$t1" -v e="$add" 'BEGIN{printf "%.2f", b-a+e}')"
    as_pg "$pgbin/pg_ctl" -D "$work/standby" -m immediate -w stop >/dev/null
  done
  echo "$floor"
}

floor_cleanup() {
  local work=$1 d
  for d in "$work/standby" "$work/primary"; do
    [ -f "$d/postmaster.pid" ] && as_pg "$pgbin/pg_ctl" -D "$d" -m immediate -w stop >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
