#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the programs need.
# Safe to run again: apt-get only installs what is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ccache
  # the linker of the instrumented test programs (CMakeLists.txt, VVZ_LLD)
  lld
  # libraries
  libfmt-dev nlohmann-json3-dev libyaml-cpp-dev libre2-dev libcli11-dev
  libcpp-httplib-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  # the backup utility's compressions (zlib above, lz4, zstd)
  liblz4-dev libzstd-dev
  libssh-dev libsystemd-dev libjwt-dev libpq-dev
  # header-only: Boost.CRC for the CRC-32C of velha's node files
  libboost-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  golang-etcd-server-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # servers and tools the tests run for real
  etcd-server etcd-client
  postgresql-15 postgresql-client-15 postgresql-server-dev-15 postgresql-contrib
  openssh-server openssh-client tmux util-linux procps iproute2 openssl
  # the fabric of simulated hosts: nsenter, unshare, setpriv and mount(8)
  mount
  # the main job asks the daemons on the simulated hosts whether they answer
  curl
)

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  # Debian's postgresql-common creates a default cluster on install; we never use it.
  "${sudo_cmd[@]}" mkdir -p /etc/postgresql-common
  if [ ! -f /etc/postgresql-common/createcluster.conf ] || ! grep -q '^create_main_cluster' /etc/postgresql-common/createcluster.conf; then
    echo 'create_main_cluster = false' | "${sudo_cmd[@]}" tee -a /etc/postgresql-common/createcluster.conf >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Our own server extensions and tools (korvane, velha, blockwatch, KorvaneBinPath).
"$(dirname "$0")/install-platform.sh"

# The S3 server the tests and benchmarks run (a registry package).
"$(dirname "$0")/install-s3-test-server.sh"
