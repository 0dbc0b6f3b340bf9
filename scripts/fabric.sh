#!/usr/bin/env bash
# A fabric of simulated hosts on this machine, for end-to-end tests.
#
#   scripts/fabric.sh up N [--name NAME] [--etcd router|hosts|none] [--owner PID]
#   scripts/fabric.sh exec HOST [--name NAME] [--user root|postgres] [--dir DIR] -- CMD [ARG...]
#   scripts/fabric.sh partition HOST [--name NAME]    # cut the host off the bridge (link down)
#   scripts/fabric.sh heal HOST [--name NAME]         # join it again (link up)
#   scripts/fabric.sh sshd HOST [--name NAME]         # start the host's sshd when it is not running
#   scripts/fabric.sh down [--name NAME]
#   scripts/fabric.sh reap [--name NAME]              # waits for end of input, then down
#
# HOST is "h3", "3" or "198.18.0.13". NAME (default "vfabmain") is the
# per-run prefix of every object: "vfab" and 1 to 6 lower-case letters or
# digits. Needs root.
#
# Design. Each fabric has a router network namespace NAME-r holding a
# bridge NAMEbr with the address 198.18.0.1/24; host k is the network
# namespace NAME-hk whose only interface, eth0 (198.18.0.(10+k)/24), is a
# veth joined to that bridge through its twin NAMEvk in the router
# namespace. Nothing of a fabric lives in the machine's own network
# namespace and no namespace has a default route, so traffic can only go
# between 198.18.0.0/24 addresses of one fabric and loopback; because every
# fabric has its own bridge in its own namespace, several fabrics use the
# same addresses at once without meeting. A program outside reaches a
# fabric by entering the router namespace (the C++ harness relays loopback
# ports into it).
#
# Each host also has its own UTS namespace (host name "hk") and mount
# namespace, both kept alive by bind mounts under the fabric's directory,
# so killing every process of a host never loses its files. In the mount
# namespace /etc, /var/lib and /var/log are copy-on-write overlays of the
# machine's own (so each host's daemon logs to a file of its own), and
# /tmp, /run, /etc/korvane, /root (with .ssh), /var/lib/postgresql and the
# data directory are private directories of the host under the fabric's
# directory; the directory of all fabrics is hidden; the installed
# programs are the machine's own, read-only. The checkout this script
# lies in and the directories named in VVZ_FABRIC_SHARE (colon-separated:
# a build tree) are seen read-only on every host at their own paths, also
# when they lie under the machine's /tmp, /run or /root. Names
# resolve through each host's /etc/hosts ("h1".., "router"), with no name
# server. Each host runs a real sshd on port 22 with its own host key; one
# throw-away user key is accepted for root and postgres on every host, and
# both accounts' known_hosts list every host by address and name.
#
# Everything of fabric NAME is under $base/NAME, whose "owner" file names
# the process the fabric belongs to ("none" for fabrics made by hand).
# "up" first removes NAME if it exists and every fabric whose owner is
# gone; "down" kills every process of the fabric's namespaces and removes
# namespaces, links, mounts and files.
set -euo pipefail

base=/var/tmp/vvz-fabric
data_dir_in_host=${VVZ_FABRIC_DATA_DIR:-/var/lib/zelto/vrk-17/data}
checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
host_path=/opt/zelto/vrk-17/bin:/usr/lib/postgresql/15/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
max_hosts=200

# Phase times on stderr when VVZ_FABRIC_TRACE is set.
t0=${EPOCHREALTIME/./}
trace() { [ -z "${VVZ_FABRIC_TRACE:-}" ] || echo "fabric: $(((${EPOCHREALTIME/./} - t0) / 1000)) ms $*" >&2; }

die() {
  echo "fabric: $*" >&2
  exit 1
}

usage() {
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# --- names and paths --------------------------------------------------------

name=vfabmain
etcd_mode=router
owner=none
user=root
dir=

set_name() {
  [[ $1 =~ ^vfab[a-z0-9]{1,6}$ ]] || die "bad fabric name \"$1\" (vfab and 1 to 6 lower-case letters or digits)"
  name=$1
}

fabric_paths() {
  root=$base/$name
  nsdir=$root/ns
  router_ns=$name-r
  bridge=${name}br
}

# Sets k to the host number of "h3", "3" or "198.18.0.13".
host_number() {
  local h=$1 count
  case $h in
    h[0-9]*) k=${h#h} ;;
    198.18.0.[0-9]*) k=${h#198.18.0.} && [[ $k =~ ^[0-9]+$ ]] && k=$((10#$k - 10)) ;;
    *) k=$h ;;
  esac
  [[ $k =~ ^[0-9]+$ ]] && ((10#$k >= 1)) || die "bad host \"$h\""
  k=$((10#$k))
  [ -f "$root/hosts" ] || die "no fabric \"$name\" (run up first)"
  read -r count <"$root/hosts"
  ((k <= count)) || die "fabric \"$name\" has no host h$k"
}

need_root() {
  ((EUID == 0)) || die "needs root (network, UTS and mount namespaces); run as root"
  local tool
  for tool in ip nsenter unshare setpriv mount umount stat ssh-keygen /usr/sbin/sshd; do
    command -v "$tool" >/dev/null || die "missing program $tool"
  done
  if [ "$etcd_mode" != none ]; then command -v etcd >/dev/null || die "missing program etcd"; fi
}

# Sleeps without starting a process.
nap_fd=
nap() {
  [ -n "$nap_fd" ] || exec {nap_fd}<> <(:)
  read -rt "$1" -u "$nap_fd" _ || true
}

# Sets started to the start time of a process (field 22 of its stat
# line); empty when it is gone.
start_time() {
  started=
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
  stat=${stat##*) }
  local -a fields
  read -ra fields <<<"$stat"
  started=${fields[19]}
}

# True while the process runs (a zombie has ended).
alive() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}

owner_alive() {
  local pid want
  read -r pid want 2>/dev/null <"$1/owner" || return 1
  [ "$pid" = none ] && return 0
  [[ $pid =~ ^[0-9]+$ ]] && alive "$pid" || return 1
  start_time "$pid"
  [ -n "$want" ] && [ "$started" = "$want" ]
}

# --- tearing down -----------------------------------------------------------

nslist=()
load_nslist() {
  local line
  nslist=()
  while read -r line _; do nslist+=("$line"); done < <(ip netns list 2>/dev/null)
}

# Sets pids to the processes whose network namespace is one of the named.
ns_pids() {
  pids=()
  local -A want=()
  local ino path n
  local -a files=()
  for n in "$@"; do files+=("/run/netns/$n"); done
  while read -r ino _; do want[$ino]=1; done < <(stat -L -c '%i %n' "${files[@]}" 2>/dev/null)
  ((${#want[@]})) || return 0
  while read -r ino path; do
    if [ -n "${want[$ino]:-}" ]; then
      path=${path#/proc/}
      pids+=("${path%%/*}")
    fi
  done < <(stat -L -c '%i %n' /proc/[0-9]*/ns/net 2>/dev/null)
}

# Removes what fabric $name left: processes, namespaces, mounts, files.
# Idempotent; works from whatever a crashed run left.
teardown() {
  fabric_paths
  local ns try
  local -a mine=()
  for ns in "${nslist[@]}"; do
    [[ $ns == "$name-r" || $ns =~ ^$name-h[0-9]+$ ]] && mine+=("$ns")
  done
  if ((${#mine[@]})); then
    local pid gone
    for ((try = 0; try < 50; try++)); do
      ns_pids "${mine[@]}"
      ((${#pids[@]})) || break
      kill -KILL "${pids[@]}" 2>/dev/null || true
      # Until they have ended (a zombie's namespace links are gone); then
      # look again for children they started meanwhile.
      for ((gone = 0; gone < 100; gone++)); do
        for pid in "${pids[@]}"; do [ -e "/proc/$pid/ns/net" ] && break; done
        [ -e "/proc/$pid/ns/net" ] || break
        nap 0.01
      done
    done
    ((${#pids[@]} == 0)) || echo "fabric: processes of $name did not end: ${pids[*]}" >&2
  fi
  if [ -d "$nsdir" ]; then
    umount -l "$nsdir"/h*.mnt "$nsdir"/h*.uts "$nsdir" 2>/dev/null || true
  fi
  if ((${#mine[@]})); then
    for ns in "${mine[@]}"; do echo "netns del $ns"; done | ip -force -batch - 2>/dev/null || true
  fi
  if [ -d "$root" ]; then
    local grave=$base/.removing-$name-$$-$RANDOM
    # A server of a dead run may still be writing there: what it keeps
    # alive is left for a later sweep rather than failing this one.
    if mv -T "$root" "$grave" 2>/dev/null; then
      rm -rf --one-file-system "$grave" 2>/dev/null || echo "fabric: $grave is not removed yet" >&2
    fi
  fi
}

# Removes fabrics whose owner is gone, and namespaces of fabrics whose
# directory is gone.
sweep() {
  local mine=$name d n ns
  for d in "$base"/vfab*; do
    [ -d "$d" ] || continue
    n=${d##*/}
    [ "$n" = "$mine" ] && continue
    # A fabric being made is written under a temporary name and renamed
    # once its owner is recorded: a directory here without a live owner
    # is a dead run's.
    owner_alive "$d" && continue
    name=$n
    teardown
  done
  for ns in "${nslist[@]}"; do
    [[ $ns =~ ^(vfab[a-z0-9]{1,6})-(r|h[0-9]+)$ ]] || continue
    n=${BASH_REMATCH[1]}
    [ "$n" = "$mine" ] || [ -d "$base/$n" ] && continue
    name=$n
    teardown
  done
  local -a stale=("$base"/.removing-* "$base"/.making-*)
  if [ -e "${stale[0]}" ] || [ -e "${stale[1]:-}" ]; then
    find "$base" -mindepth 1 -maxdepth 1 \( -name '.removing-*' -o -name '.making-*' \) -mmin +2 \
      -exec rm -rf --one-file-system {} + 2>/dev/null || true
  fi
  name=$mine
  fabric_paths
}

# --- bringing up ------------------------------------------------------------

# The private directories of a host, as "path-on-host:backing" pairs.
private_dirs() {
  printf '%s\n' "/tmp:tmp" "/run:run" "/etc/korvane:korvane" "/root:roothome" "/var/lib/postgresql:pghome" \
    "$data_dir_in_host:data"
}

# Sets shares to the checkout and the VVZ_FABRIC_SHARE directories that
# lie under a private directory of the hosts (the others are seen as they
# are), without one that lies inside another.
shares=()
shared_dirs() {
  shares=()
  local d p rest
  local -a want=("$checkout")
  IFS=: read -ra rest <<<"${VVZ_FABRIC_SHARE:-}"
  want+=("${rest[@]}")
  local -a under=()
  for d in "${want[@]}"; do
    [ -n "$d" ] && [ -d "$d" ] || continue
    d=$(cd "$d" && pwd -P)
    while IFS=: read -r p _; do
      if [[ $d == "$p" || $d == "$p"/* ]]; then
        if [ "$d" = "$p" ]; then
          echo "fabric: $d is a private directory of the hosts; the hosts do not see this machine's" >&2
        else
          under+=("$d")
        fi
        break
      fi
    done < <(private_dirs)
  done
  for d in "${under[@]}"; do
    local inside=
    for p in "${under[@]}"; do
      [ "$p" != "$d" ] && [[ $d == "$p"/* ]] && inside=1
    done
    [ -n "$inside" ] || [[ " ${shares[*]} " == *" $d "* ]] || shares+=("$d")
  done
}

# Where a shared directory's mount point lies in host directory hd.
backing_of() {
  local hd=$1 d=$2 p b
  while IFS=: read -r p b; do
    if [[ $d == "$p"/* ]]; then
      echo "$hd/$b${d#"$p"}"
      return
    fi
  done < <(private_dirs)
}

write_owner() {
  if [ "$owner" = none ]; then
    echo none >"$1/owner"
  else
    [[ $owner =~ ^[0-9]+$ ]] || die "bad owner \"$owner\""
    start_time "$owner"
    [ -n "$started" ] || die "owner process $owner does not exist"
    echo "$owner $started" >"$1/owner"
  fi
}

addr_of() { addr=198.18.0.$((10 + $1)); }

# Private directories and configuration files of every host, written
# before any of its namespaces exists (the overlays' upper layers are
# filled here). The user key is made in the background meanwhile; the
# host keys are made by the hosts as they boot.
make_files() {
  local n=$1 k hd addr
  local data_rel=${data_dir_in_host#/var/lib/}
  local -a dirs=() secret=() sticky=() pg=() pgown=()
  for ((k = 1; k <= n; k++)); do
    hd=$root/h$k
    dirs+=("$hd/etc/ssh" "$hd/etc/korvane" "$hd/etc.work" "$hd/varlib/$data_rel" "$hd/varlib.work"
      "$hd/varlog" "$hd/varlog.work" "$hd/korvane" "$hd/pghome" "$hd/run/sshd" "$hd/run/lock")
    secret+=("$hd/data" "$hd/roothome" "$hd/roothome/.ssh" "$hd/pghome/.ssh")
    sticky+=("$hd/tmp")
    pg+=("$hd/run/postgresql")
    pgown+=("$hd/data" "$hd/pghome" "$hd/run/postgresql")
  done
  mkdir -p "${dirs[@]}"
  mkdir -m 0700 "${secret[@]}"
  mkdir -m 1777 "${sticky[@]}"
  mkdir -m 2775 "${pg[@]}"
  shared_dirs
  local i
  for ((k = 1; k <= n; k++)); do
    hd=$root/h$k
    for ((i = 0; i < ${#shares[@]}; i++)); do
      mkdir -p "$hd/share/$i" "$(backing_of "$hd" "${shares[$i]}")"
      # The accounts must reach a checkout under /root too.
      [[ ${shares[$i]} == /root/* ]] && chmod 0711 "$hd/roothome"
    done
  done
  ssh-keygen -q -t ed25519 -N '' -C "fabric-$name" -f "$root/keys/id_ed25519" &
  user_keygen=$!

  local hosts shadow="" line
  hosts=$'127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n198.18.0.1 router\n'
  for ((k = 1; k <= n; k++)); do
    addr_of "$k"
    hosts+="$addr h$k"$'\n'
  done
  # The accounts log in with a key only, but sshd refuses an account
  # locked with "!": the hosts' copy marks it "*" (no password) instead.
  while IFS= read -r line; do
    [[ $line =~ ^(root|postgres):! ]] && line="${line%%:*}:*:${line#*:*:}"
    shadow+=$line$'\n'
  done </etc/shadow
  printf '%s' "$hosts" >"$root/keys/hosts"

  for ((k = 1; k <= n; k++)); do
    hd=$root/h$k
    addr_of "$k"
    umask 022
    printf 'h%s\n' "$k" >"$hd/etc/hostname"
    printf '%s' "$hosts" >"$hd/etc/hosts"
    # No name server: names are those of /etc/hosts.
    printf 'options timeout:1 attempts:1\n' >"$hd/etc/resolv.conf"
    cat_sshd_config >"$hd/etc/ssh/sshd_config"
    umask 077
    printf '%s' "$shadow" >"$hd/etc/shadow"
    # Filled once every host has its key; made now so that the owner
    # set below stays.
    : >"$hd/roothome/.ssh/known_hosts"
    : >"$hd/pghome/.ssh/known_hosts"
    {
      echo "link set lo up"
      echo "link add eth0 type veth peer name ${name}v$k netns $router_ns"
      echo "link set eth0 addrgenmode none"
      echo "addr add $addr/24 dev eth0"
      echo "link set eth0 up"
    } >"$hd/ip.batch"
    cat_mounts "$hd" >"$hd/mounts"
    umask 022
  done
  chown -R postgres:postgres "${pgown[@]}"
}

# Once the hosts have their keys: the user key and every host's key in
# every account's SSH directory.
write_keys() {
  local n=$1 k hd addr type key known="" user_key user_pub sshdir
  wait "$user_keygen" || die "ssh-keygen failed"
  for ((k = 1; k <= n; k++)); do
    addr_of "$k"
    read -r type key _ <"$root/h$k/etc/ssh/ssh_host_ed25519_key.pub" || die "h$k has no host key"
    known+="$addr,h$k $type $key"$'\n'
  done
  IFS= read -r -d '' user_key <"$root/keys/id_ed25519" || true
  IFS= read -r -d '' user_pub <"$root/keys/id_ed25519.pub" || true
  printf '%s' "$known" >"$root/keys/known_hosts"
  umask 077
  for ((k = 1; k <= n; k++)); do
    hd=$root/h$k
    for sshdir in "$hd/roothome/.ssh" "$hd/pghome/.ssh"; do
      printf '%s' "$known" >"$sshdir/known_hosts"
      printf '%s' "$user_key" >"$sshdir/id_ed25519"
      printf '%s' "$user_pub" >"$sshdir/id_ed25519.pub"
      printf '%s' "$user_pub" >"$sshdir/authorized_keys"
    done
  done
  umask 022
  local -a pgfiles=()
  for ((k = 1; k <= n; k++)); do pgfiles+=("$root/h$k/pghome/.ssh"); done
  chown -R postgres:postgres "${pgfiles[@]}"
}

cat_sshd_config() {
  printf '%s\n' "Port 22" "HostKey /etc/ssh/ssh_host_ed25519_key" "PidFile /run/sshd.pid" "UsePAM no" \
    "PermitRootLogin prohibit-password" "PubkeyAuthentication yes" "AuthorizedKeysFile .ssh/authorized_keys" \
    "PasswordAuthentication no" "KbdInteractiveAuthentication no" "AllowUsers root postgres" "PrintMotd no" \
    "UseDNS no" "LogLevel ERROR"
}

# The host's mounts, made in this order inside its namespace: one line
# each, "type<TAB>options<TAB>source<TAB>target". (Not mount -a of an
# fstab: it leaves out a bind whose target is a mount point already, as
# the installation's directories are in a mount namespace of their own.)
cat_mounts() {
  local hd=$1 d i
  m() { printf '%s\t%s\t%s\t%s\n' "$@"; }
  # The shared directories first, where they can still be reached: the
  # private directories below hide what lay under them.
  for ((i = 0; i < ${#shares[@]}; i++)); do m none bind,ro "${shares[$i]}" "$hd/share/$i"; done
  m sysfs defaults fabric-sysfs /sys
  m overlay "lowerdir=/etc,upperdir=$hd/etc,workdir=$hd/etc.work" overlay /etc
  m overlay "lowerdir=/var/lib,upperdir=$hd/varlib,workdir=$hd/varlib.work" overlay /var/lib
  m overlay "lowerdir=/var/log,upperdir=$hd/varlog,workdir=$hd/varlog.work" overlay /var/log
  m none bind "$hd/korvane" /etc/korvane
  m none bind "$hd/data" "$data_dir_in_host"
  m none bind "$hd/pghome" /var/lib/postgresql
  m none bind "$hd/roothome" /root
  m none bind "$hd/tmp" /tmp
  m none bind "$hd/run" /run
  for d in /opt/zelto /usr/lib/postgresql /usr/share/postgresql; do
    [ -d "$d" ] && m none bind,ro "$d" "$d"
  done
  for ((i = 0; i < ${#shares[@]}; i++)); do m none bind,ro "$hd/share/$i" "${shares[$i]}"; done
  # The directory of every fabric is not part of any host.
  m tmpfs mode=0700,size=1m fabric-hidden "$base"
}

# The router namespace with the bridge; the hosts add their links to it
# as they boot (make_links joins them).
make_router() {
  ip netns add "$router_ns" || die "cannot create network namespaces (needs CAP_SYS_ADMIN and CAP_NET_ADMIN)"
  # No IPv6 address on the fabric's links: nothing but 198.18.0.0/24 ever
  # appears on the bridge.
  printf '%s\n' "link set lo up" "link add $bridge type bridge" "link set $bridge addrgenmode none" \
    "addr add 198.18.0.1/24 dev $bridge" "link set $bridge up" | ip -n "$router_ns" -batch -
}

make_links() {
  local n=$1 k
  for ((k = 1; k <= n; k++)); do
    echo "link set ${name}v$k addrgenmode none"
    echo "link set ${name}v$k master $bridge up"
  done | ip -n "$router_ns" -batch -
}

# Host k: its network, UTS and mount namespaces (kept by bind mounts on
# /run/netns/NAME-hk, $nsdir/hk.uts and hk.mnt), its host key, its link,
# its mounts and its sshd.
boot_host() {
  local k=$1 hd=$root/h$1 try tab=$'\t'
  local -a files=("/run/netns/$name-h$k" "$nsdir/h$k.mnt" "$nsdir/h$k.uts")
  # Keeping a new mount namespace by a bind mount of its file fails now and
  # then with EINVAL when this script itself runs in a mount namespace made
  # after the machine's (the kernel takes the new one for an older one): the
  # namespaces are made again, up to a limit.
  for ((try = 1; ; try++)); do
    : >"${files[0]}"
    : >"${files[1]}"
    : >"${files[2]}"
    unshare --net="${files[0]}" --mount="${files[1]}" --uts="${files[2]}" --propagation private \
      /bin/sh -ec "echo h$k >/proc/sys/kernel/hostname
ssh-keygen -q -t ed25519 -N '' -C h$k -f $hd/etc/ssh/ssh_host_ed25519_key
ip -batch $hd/ip.batch
while IFS='$tab' read -r type options source target; do
  mount -t \"\$type\" -o \"\$options\" \"\$source\" \"\$target\"
done <$hd/mounts
exec /usr/sbin/sshd -f /etc/ssh/sshd_config -E /run/sshd.log" </dev/null 2>"$hd/boot.err" && return 0
    grep -q 'ns/mnt on .* failed: Invalid argument' "$hd/boot.err" && ((try < 40)) || {
      cat "$hd/boot.err" >&2
      return 1
    }
    umount "${files[@]}" 2>/dev/null || true
  done
}

# Waits until both ends of host k's link report carrier again: the kernel
# passes a link's coming up on with a delay of up to a second, and packets
# sent meanwhile are lost.
wait_carrier() {
  local k=$1 try host_side router_side
  for ((try = 0; try < 250; try++)); do
    read -r _ host_side _ < <(ip -n "$name-h$k" -br link show eth0)
    read -r _ router_side _ < <(ip -n "$router_ns" -br link show "${name}v$k")
    [ "$host_side" = UP ] && [ "$router_side" = UP ] && return 0
    nap 0.02
  done
  die "the link of h$k did not come up"
}

# Address resolutions that failed while a host was cut off would make
# connections fail for a few seconds more after the cut heals: every
# namespace of the fabric forgets them.
forget_failed_neighbours() {
  local count ns
  read -r count <"$root/hosts"
  for ns in "$router_ns" $(seq -f "$name-h%g" "$count"); do
    printf 'neigh flush nud failed\nneigh flush nud incomplete\n' | ip -n "$ns" -force -batch - 2>/dev/null &
  done
  wait
}

enter_host() {
  local k=$1
  shift
  nsenter --net="/run/netns/$name-h$k" --uts="$nsdir/h$k.uts" --mount="$nsdir/h$k.mnt" "$@"
}

# Waits until the sshd of every listed host has written its pid file,
# which it does once it listens.
wait_sshd() {
  local try k left
  for ((try = 0; try < 500; try++)); do
    left=()
    for k in "$@"; do [ -s "$root/h$k/run/sshd.pid" ] || left+=("$k"); done
    ((${#left[@]})) || return 0
    nap 0.01
  done
  die "the sshd of h${left[0]} did not start: $(cat "$root/h${left[0]}/run/sshd.log" 2>/dev/null)"
}

start_sshd() {
  local k=$1 pid=
  read -r pid 2>/dev/null <"$root/h$k/run/sshd.pid" || true
  if [ -n "$pid" ] && alive "$pid"; then return 0; fi
  rm -f "$root/h$k/run/sshd.pid"
  enter_host "$k" /usr/sbin/sshd -f /etc/ssh/sshd_config -E /run/sshd.log </dev/null
  wait_sshd "$k"
}

etcd_start() {
  local ns=$1 member=$2 addr=$3 cluster=$4
  nsenter --net="/run/netns/$ns" setsid etcd --name "$member" --data-dir "$root/etcd/$member" \
    --listen-client-urls "http://$addr:2379" --advertise-client-urls "http://$addr:2379" \
    --listen-peer-urls "http://$addr:2380" --initial-advertise-peer-urls "http://$addr:2380" \
    --listen-metrics-urls "http://$addr:2381" \
    --initial-cluster "$cluster" --initial-cluster-token "$name" --initial-cluster-state new \
    --logger zap --log-level error </dev/null >"$root/log/etcd-$member.log" 2>&1 &
}

# Waits in the router namespace until every member reports itself healthy
# (it has a leader).
etcd_wait() {
  local addrs=$1
  nsenter --net="/run/netns/$router_ns" /bin/bash -c '
    exec {nap}<> <(:)
    for ((try = 0; try < 600; try++)); do
      ok=1
      for a in '"$addrs"'; do
        reply=
        if exec 3<>"/dev/tcp/$a/2379"; then
          printf "GET /health HTTP/1.0\r\n\r\n" >&3
          IFS= read -r -d "" -t 2 reply <&3
          exec 3<&-
        fi
        [[ $reply == *"\"health\":\"true\""* ]] || { ok=; break; }
      done 2>/dev/null
      [ -n "$ok" ] && exit 0
      read -rt 0.05 -u $nap _
    done
    exit 1' || {
    tail -n 20 "$root"/log/etcd-*.log >&2 || true
    die "etcd did not become healthy at $addrs"
  }
}

cmd_up() {
  local n=$1 k
  [[ $n =~ ^[0-9]+$ ]] && ((10#$n >= 1 && 10#$n <= max_hosts)) || die "up: host count must be 1 to $max_hosts"
  n=$((10#$n))
  case $etcd_mode in
    router | none) ;;
    hosts) ((n >= 3)) || die "up: --etcd hosts needs at least 3 hosts" ;;
    *) die "up: --etcd must be router, hosts or none" ;;
  esac
  [[ $data_dir_in_host == /var/lib/?* ]] || die "the data directory must lie under /var/lib"
  need_root
  trace start
  mkdir -p "$base"
  load_nslist
  teardown
  sweep
  trace sweep
  local making=$base/.making-$name-$$
  rm -rf "$making"
  mkdir -m 0700 "$making"
  write_owner "$making"
  echo "$n" >"$making/hosts"
  mv -T "$making" "$root" || die "fabric \"$name\" is being made by another run"
  # A failure from here on removes what was made.
  up_done=
  trap '[ -n "$up_done" ] || { echo "fabric: up failed; removing $name" >&2; load_nslist; teardown; }' EXIT
  mkdir "$nsdir" "$root/keys" "$root/log" "$root/etcd"
  mount --bind --make-private "$nsdir" "$nsdir"
  make_router
  trace router
  local endpoints= addrs=
  case $etcd_mode in
    router)
      # Started first: it takes longest to be ready.
      etcd_start "$router_ns" r 198.18.0.1 "r=http://198.18.0.1:2380"
      endpoints=http://198.18.0.1:2379
      addrs=198.18.0.1
      ;;
  esac
  make_files "$n"
  trace files
  local -a booting=() all=()
  for ((k = 1; k <= n; k++)); do
    boot_host "$k" &
    booting+=($!)
    all+=("$k")
  done
  for k in "${booting[@]}"; do wait "$k" || die "up: a host could not be prepared"; done
  trace hosts
  make_links "$n"
  if [ "$etcd_mode" = hosts ]; then
    local cluster=
    for k in 1 2 3; do addr_of "$k" && cluster+="${cluster:+,}h$k=http://$addr:2380"; done
    for k in 1 2 3; do
      addr_of "$k"
      etcd_start "$name-h$k" "h$k" "$addr" "$cluster"
      endpoints+="${endpoints:+,}http://$addr:2379"
      addrs+="${addrs:+ }$addr"
    done
  fi
  write_keys "$n"
  trace keys
  wait_sshd "${all[@]}"
  trace sshd
  if [ -n "$addrs" ]; then etcd_wait "$addrs"; fi
  trace etcd
  echo "$endpoints" >"$root/etcd-endpoints"
  up_done=1
  echo "fabric $name: $n hosts (198.18.0.11 to 198.18.0.$((10 + n))), etcd ${endpoints:-none}"
}

cmd_exec() {
  local k=$1
  shift
  local home=/root
  local -a drop=()
  case $user in
    root) ;;
    postgres)
      home=/var/lib/postgresql
      drop=(setpriv --reuid=postgres --regid=postgres --init-groups --)
      ;;
    *) die "exec: --user must be root or postgres" ;;
  esac
  local -a env=(env -i "PATH=$host_path" "HOME=$home" "USER=$user" "LOGNAME=$user" "LANG=C.UTF-8")
  [ -n "${TERM:-}" ] && env+=("TERM=$TERM")
  exec nsenter --net="/run/netns/$name-h$k" --uts="$nsdir/h$k.uts" --mount="$nsdir/h$k.mnt" \
    --wd="${dir:-$home}" "${drop[@]}" "${env[@]}" "$@"
}

# --- command line -----------------------------------------------------------

[ $# -ge 1 ] || usage
command=$1
shift
positional=()
while [ $# -gt 0 ]; do
  case $1 in
    --name) set_name "${2:?--name needs a value}"; shift 2 ;;
    --etcd) etcd_mode=${2:?--etcd needs a value}; shift 2 ;;
    --owner) owner=${2:?--owner needs a value}; shift 2 ;;
    --user) user=${2:?--user needs a value}; shift 2 ;;
    --dir) dir=${2:?--dir needs a value}; shift 2 ;;
    --) shift; break ;;
    -*) die "unknown option $1" ;;
    *) positional+=("$1"); shift ;;
  esac
done
fabric_paths

one_host() {
  [ ${#positional[@]} -eq 1 ] || usage
  host_number "${positional[0]}"
}

case $command in
  up)
    [ ${#positional[@]} -eq 1 ] && [ $# -eq 0 ] || usage
    cmd_up "${positional[0]}"
    ;;
  exec)
    [ $# -ge 1 ] || usage
    one_host
    cmd_exec "$k" "$@"
    ;;
  partition | heal)
    need_root
    one_host
    if [ "$command" = partition ]; then
      ip -n "$router_ns" link set "${name}v$k" down
    else
      ip -n "$router_ns" link set "${name}v$k" up
      wait_carrier "$k"
      forget_failed_neighbours
    fi
    ;;
  sshd)
    need_root
    one_host
    start_sshd "$k"
    ;;
  down)
    need_root
    load_nslist
    teardown
    ;;
  reap)
    # Runs detached from the test that started it, with an input pipe
    # whose other end only that test holds: end of input means the test
    # has gone, however it ended.
    trap '' INT HUP TERM
    cat >/dev/null || true
    load_nslist
    teardown
    ;;
  *) usage ;;
esac
