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
  # network namespaces and veth pairs (block_private, balancer tests)
  iproute2
  # runs the proxy auto-config script drelk-client serves (the rules tests)
  nodejs
  # the full browser: the headless shell takes no proxy auto-config URL (the PAC browser test)
  chromium
  # PROXY protocol tests: real balancers and a fallback web server, in network namespaces
  haproxy nginx-light libnginx-mod-stream
  # The metrics and fail2ban tests: promtool and a Prometheus server, fail2ban-regex.
  prometheus fail2ban
  # The client's DNS forwarder test asks with dig.
  bind9-dnsutils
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
  # Programs the tests start themselves (web servers, balancers, a scraper, fail2ban)
  # must not be started as services by their packages: a default site on port 80 that
  # is taken would fail the installation. policy-rc.d refuses every start while we
  # install, and is removed again unless the machine had one.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    trap '$SUDO rm -f "$policy"' EXIT
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
