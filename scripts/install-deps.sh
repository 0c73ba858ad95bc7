#!/usr/bin/env bash
# Installs (as root, with apt-get) whatever this project needs that the machine lacks.
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  libuv1-dev libc-ares-dev libsodium-dev libssl-dev libinih-dev libargtable2-dev libbloom-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
  util-linux mount procps socat curl iperf3 python3
  libsystemd-dev help2man dpkg-dev fakeroot file lintian systemd binutils
  libhttp-parser-dev openssl chromium-headless-shell
  # network namespaces and veth pairs for the block_private tests
  iproute2
  # runs the proxy auto-config script drelk-client serves (the rules tests)
  nodejs
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
