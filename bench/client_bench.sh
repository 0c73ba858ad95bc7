#!/usr/bin/env bash
# Throughput and cost of drelk-client + drelk-server on loopback, against a two-hop
# relay without cryptography (two socat in a row) and, when installed, a
# shadowsocks-libev tunnel (ss-tunnel + ss-server, aes-128-gcm).
#
#   bash bench/client_bench.sh [seconds-per-run]
#
# Prints one table: iperf3 throughput client->server and server->client, CPU
# seconds per GiB carried (server-side and client-side relay processes), and the
# server's resident memory per idle tunnel with 2,000 idle tunnels open.
# Traffic stays on 127.0.0.1; every process started here is stopped by its pid.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_RUN=${1:-5}
IDLE_TUNNELS=2000

command -v iperf3 >/dev/null && command -v socat >/dev/null && command -v python3 >/dev/null || {
  echo "needs iperf3, socat and python3 (bash scripts/install-deps.sh)" >&2; exit 1; }
HAVE_SS=0
if command -v ss-server >/dev/null || { [ "$(id -u)" -eq 0 ] &&
     DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends shadowsocks-libev >/dev/null 2>&1; }; then
  command -v ss-server >/dev/null && command -v ss-tunnel >/dev/null && HAVE_SS=1
fi

BUILD=build/bench-client
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDK_BUILD_TESTS=OFF -DDK_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j2 --target drelk-server drelk-client >/dev/null
SERVER_BIN=$BUILD/src/drelk-server
CLIENT_BIN=$BUILD/src/client/drelk-client

WORK=$(mktemp -d /tmp/dk_client_bench_XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# A port that was free a moment ago (bound to 0 and read back).
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {  # port: waits (bounded) until something listens on it
  for _ in $(seq 500); do
    python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$1)))" && return 0
    sleep 0.02
  done
  echo "nothing listens on $1" >&2; return 1
}
cpu_ticks() {  # pid: user+system time of the process and its waited-for children, in ticks
  awk '{print $14+$15+$16+$17}' "/proc/$1/stat"
}
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
TICKS=$(getconf CLK_TCK)

IPERF_PORT=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$IPERF_PORT" >/dev/null 2>&1 & PIDS+=($!)
wait_port "$IPERF_PORT"

# run_iperf port [-R]: prints "bits_per_second bytes"
run_iperf() {
  iperf3 -c 127.0.0.1 -p "$1" -t "$SECONDS_PER_RUN" -J ${2:-} > "$WORK/iperf.json"
  python3 -c '
import json,sys
d=json.load(open(sys.argv[1]))["end"]["sum_received"]
print(int(d["bits_per_second"]), int(d["bytes"]))' "$WORK/iperf.json"
}

# measure name port server_pid client_pid: one line per direction
RESULTS=()
measure() {
  local name=$1 port=$2 spid=$3 cpid=$4
  for dir in up down; do
    local flag=""; [ "$dir" = down ] && flag="-R"
    local s0 c0 s1 c1 bps bytes
    s0=$(cpu_ticks "$spid"); c0=$(cpu_ticks "$cpid")
    read -r bps bytes < <(run_iperf "$port" $flag)
    s1=$(cpu_ticks "$spid"); c1=$(cpu_ticks "$cpid")
    RESULTS+=("$(python3 -c "
b=$bytes; g=b/2**30
print('%-30s %-16s %10.0f %14.2f %14.2f' % ('$name', '$dir', $bps/1e6, ($s1-$s0)/$TICKS/g, ($c1-$c0)/$TICKS/g))")")
  done
}

# --- drelk ---
SRV_PORT=$(free_port)
PSK=bench-$(date +%s)-psk
printf '[drelk-server]\nlisten = 127.0.0.1:%s\npsk = %s\n' "$SRV_PORT" "$PSK" > "$WORK/server.conf"
"$SERVER_BIN" -c "$WORK/server.conf" -l error 2>"$WORK/server.log" & SERVER_PID=$!; PIDS+=($SERVER_PID)
wait_port "$SRV_PORT"
printf '[drelk-client]\nserver = 127.0.0.1:%s\npsk = %s\nsocks = off\nforward = 127.0.0.1:0 127.0.0.1:%s\n' \
  "$SRV_PORT" "$PSK" "$IPERF_PORT" > "$WORK/client.conf"
"$CLIENT_BIN" -c "$WORK/client.conf" 2>"$WORK/client.log" & CLIENT_PID=$!; PIDS+=($CLIENT_PID)
for _ in $(seq 500); do grep -q "Forward listening on" "$WORK/client.log" && break; sleep 0.02; done
FWD_PORT=$(sed -n 's/.*Forward listening on 127.0.0.1:\([0-9]*\) .*/\1/p' "$WORK/client.log" | head -1)
measure "drelk (client+server)" "$FWD_PORT" "$SERVER_PID" "$CLIENT_PID"

# Idle tunnels: connections through the forward line to a target that accepts
# and holds them; each is a tunnel in the server with its target connection open.
HOLD_PORT=$(free_port)
python3 - "$HOLD_PORT" <<'PY' & HOLD_PID=$!; PIDS+=($HOLD_PID)
import socket, sys, select
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4096)
held = []
while True:
    c, _ = s.accept(); held.append(c)
PY
wait_port "$HOLD_PORT"
printf '[drelk-client]\nserver = 127.0.0.1:%s\npsk = %s\nsocks = off\nforward = 127.0.0.1:0 127.0.0.1:%s\n' \
  "$SRV_PORT" "$PSK" "$HOLD_PORT" > "$WORK/idle.conf"
"$CLIENT_BIN" -c "$WORK/idle.conf" 2>"$WORK/idle.log" & IDLE_CLIENT_PID=$!; PIDS+=($IDLE_CLIENT_PID)
for _ in $(seq 500); do grep -q "Forward listening on" "$WORK/idle.log" && break; sleep 0.02; done
IDLE_FWD=$(sed -n 's/.*Forward listening on 127.0.0.1:\([0-9]*\) .*/\1/p' "$WORK/idle.log" | head -1)
sleep 0.5
RSS0=$(rss_kib "$SERVER_PID"); CRSS0=$(rss_kib "$IDLE_CLIENT_PID")
python3 - "$IDLE_FWD" "$IDLE_TUNNELS" "$HOLD_PORT" <<'PY' & OPENER_PID=$!; PIDS+=($OPENER_PID)
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
conns = []
for _ in range(n):
    c = socket.create_connection(("127.0.0.1", port)); conns.append(c)
time.sleep(3600)
PY
# Settled when every tunnel's target connection is up (bounded wait).
for _ in $(seq 300); do
  n=$(python3 -c "
import sys
port='%04X' % $HOLD_PORT
print(sum(1 for l in open('/proc/net/tcp') if l.split()[2].endswith(':'+port) and l.split()[3]=='01'))")
  [ "$n" -ge "$IDLE_TUNNELS" ] && break; sleep 0.1
done
sleep 1
RSS1=$(rss_kib "$SERVER_PID"); CRSS1=$(rss_kib "$IDLE_CLIENT_PID")
kill "$OPENER_PID" "$IDLE_CLIENT_PID" "$HOLD_PID" 2>/dev/null || true

# --- two socat hops, no cryptography ---
HOP2=$(free_port); HOP1=$(free_port)
socat -b 262144 TCP-LISTEN:"$HOP2",bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:"$IPERF_PORT" & S2=$!; PIDS+=($S2)
socat -b 262144 TCP-LISTEN:"$HOP1",bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:"$HOP2" & S1=$!; PIDS+=($S1)
wait_port "$HOP2"; wait_port "$HOP1"
measure "socat x2 (no crypto)" "$HOP1" "$S2" "$S1"

# --- shadowsocks-libev, when available ---
if [ "$HAVE_SS" = 1 ]; then
  SS_PORT=$(free_port); SS_LOCAL=$(free_port)
  ss-server -s 127.0.0.1 -p "$SS_PORT" -k "$PSK" -m aes-128-gcm >/dev/null 2>&1 & SSS=$!; PIDS+=($SSS)
  wait_port "$SS_PORT"
  ss-tunnel -s 127.0.0.1 -p "$SS_PORT" -b 127.0.0.1 -l "$SS_LOCAL" -k "$PSK" -m aes-128-gcm \
    -L 127.0.0.1:"$IPERF_PORT" >/dev/null 2>&1 & SST=$!; PIDS+=($SST)
  wait_port "$SS_LOCAL"
  measure "shadowsocks-libev aes-128-gcm" "$SS_LOCAL" "$SSS" "$SST"
fi

# --- direct, for reference ---
read -r DIRECT_UP _ < <(run_iperf "$IPERF_PORT")

echo
printf '%-30s %-16s %10s %14s %14s\n' "relay" "direction" "Mbit/s" "srv CPU s/GiB" "cli CPU s/GiB"
printf '%s\n' "${RESULTS[@]}"
printf '%-30s %-16s %10.0f\n' "iperf3 direct" "up" "$(python3 -c "print($DIRECT_UP/1e6)")"
echo
python3 -c "
n=$IDLE_TUNNELS
print('drelk-server RSS: %d KiB before, %d KiB with %d idle tunnels: %.1f KiB per idle tunnel' % ($RSS0, $RSS1, n, ($RSS1-$RSS0)/n))
print('drelk-client RSS: %d KiB before, %d KiB with %d idle sessions: %.1f KiB per idle session' % ($CRSS0, $CRSS1, n, ($CRSS1-$CRSS0)/n))"
echo "(up: iperf3 client -> server through the relay; down: -R. CPU per GiB carried; for socat the"
echo " 'srv' column is the hop next to iperf3's server, 'cli' the hop next to its client.)"
