#!/usr/bin/env bash
# Load and soak figures for a Release build of the server, on loopback only:
#   1. peak memory with IDLE_TUNNELS (10,000) tunnels open at once, each past its
#      handshake (a reuse request answered, then waiting for the next one);
#   2. SHORT_TUNNELS (100,000) short tunnels, pings and connect + small echo in
#      turn, as fast as a few workers can go: rate, errors, the server's memory
#      before and after;
#   3. BULK_TUNNELS (1,000) tunnels at once, each moving BULK_BYTES (1 MiB) both
#      ways through an echo target, every byte hashed.
# Each part runs against a freshly started server; the memory figures are VmRSS and
# VmHWM of its /proc/PID/status.
#
#   bench/load.sh            (BUILD_DIR=build/load by default; counts overridable
#                             through the variables above, and WORKERS, IN_FLIGHT)
#
# Goals: idle memory reported per tunnel; 0 errors for the short tunnels and RSS
# back within 10% of where it started; 0 errors and 0 hash mismatches for the bulk
# tunnels. Every process started here is stopped by its pid.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/load}
idle=${IDLE_TUNNELS:-10000}
short=${SHORT_TUNNELS:-100000}
warmup=${WARMUP_TUNNELS:-5000}
bulk=${BULK_TUNNELS:-1000}
bulk_bytes=${BULK_BYTES:-1048576}
workers=${WORKERS:-2}
in_flight=${IN_FLIGHT:-64}

# Each idle tunnel holds a descriptor in the load tool and one in the server.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
need=$((idle + 64))
if [[ $(ulimit -n) != unlimited && $(ulimit -n) -lt $need ]]; then
    echo "open-file limit $(ulimit -n) is below $need, needed for $idle idle tunnels" >&2
    exit 1
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDK_BUILD_TESTS=OFF -DDK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target drelk-server load_tool >/dev/null
tool="$build/bench/load_tool"
server_bin="$build/src/drelk-server"

work=$(mktemp -d /tmp/dk_load_XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# Waits (bounded) until something listens on the loopback port.
wait_listening() {
    local hex
    hex=$(printf ':%04X ' "$1")
    for _ in $(seq 200); do
        grep -q "0100007F$hex" /proc/net/tcp && return 0
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    exit 1
}

"$tool" echo >"$work/echo.port" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/echo.port ]] && break; sleep 0.05; done
[[ -s $work/echo.port ]] || { echo "the echo target did not start" >&2; exit 1; }
target=$(cat "$work/echo.port")

psk="load-$RANDOM$RANDOM"
server_pid=
server_port=
# A fresh server on a free port, its log in $work/<name>.log.
start_server() {
    server_port=$("$tool" free-port)
    printf '[drelk-server]\nlisten = 127.0.0.1:%s\npsk = %s\n' "$server_port" "$psk" >"$work/$1.conf"
    "$server_bin" -c "$work/$1.conf" 2>"$work/$1.log" &
    server_pid=$!
    pids+=("$server_pid")
    wait_listening "$server_port"
}
stop_server() {
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    local warnings
    warnings=$(grep -c -E '<(WARN|ERR)>' "$work/$1.log" || true)
    echo "   server log: $warnings WARN/ERR lines"
    { grep -E '<(WARN|ERR)>' "$work/$1.log" || true; } | sed 's/^[^<]*//' | sort | uniq -c | sort -rn | head -5 |
        sed 's/^/     /'
}

status=0
run() {
    local line
    if line=$("$tool" "$@"); then :; else status=1; fi
    echo "$line"
    results+=("$line")
}
results=()

echo "== $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); open-file limit $(ulimit -n)"
echo "== 1. $idle idle tunnels"
start_server idle
run idle "$server_port" "$target" "$idle" "$psk" "$server_pid"
stop_server idle

echo "== 2. $short short tunnels (after $warmup to warm up)"
start_server short
run short "$server_port" "$target" "$warmup" "$psk" "$server_pid" "$workers" "$in_flight"
run short "$server_port" "$target" "$short" "$psk" "$server_pid" "$workers" "$in_flight"
stop_server short

echo "== 3. $bulk tunnels at once, $bulk_bytes bytes each way"
start_server bulk
run bulk "$server_port" "$target" "$bulk" "$bulk_bytes" "$psk" "$server_pid"
stop_server bulk

echo "== goals"
short_line=${results[2]}
growth=$(sed -E 's/.*\(([-+0-9.]+)%\).*/\1/' <<<"$short_line")
errors=$(sed -E 's/.*errors ([0-9]+);.*/\1/' <<<"$short_line")
echo "short tunnels: errors $errors (goal 0), RSS change ${growth}% (goal within 10%)"
bulk_line=${results[3]}
echo "bulk tunnels: $(sed -E 's/.*(errors [0-9]+, hash mismatches [0-9]+).*/\1/' <<<"$bulk_line") (goal 0 and 0)"
awk -v g="$growth" -v e="$errors" 'BEGIN { exit !(e == 0 && g <= 10 && g >= -10) }' || status=1
exit "$status"
