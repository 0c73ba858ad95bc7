#!/usr/bin/env bash
# Bulk throughput through one tunnel in each direction, against the same transfer
# through socat as a plain relay, with the relay's CPU seconds per GiB.
#
#   bench/relay_bench.sh            (BENCH_MIB=1024 by default, BUILD_DIR=build/bench)
#
# Builds a Release tree, starts a loopback sink and source (bench/load_client), the
# server on a free loopback port, and for each direction runs the protocol transfer
# and the plain one through a fresh socat. Everything stays on 127.0.0.1.
#
# The relay's page faults are shown too: when glibc keeps trimming and re-growing
# its heap around the 256 KiB read buffers, they dominate the CPU figure. The
# server inherits the environment, so glibc's tunables (MALLOC_TRIM_THRESHOLD_,
# MALLOC_MMAP_THRESHOLD_) can be tried from the command line.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
mib=${BENCH_MIB:-1024}
bytes=$((mib * 1024 * 1024))

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDK_BUILD_TESTS=OFF -DDK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target drelk-server load_client >/dev/null
client="$build/bench/load_client"
server_bin="$build/src/drelk-server"
command -v socat >/dev/null || { echo "socat is needed for the reference relay" >&2; exit 1; }

work=$(mktemp -d)
pids=()
socat_pid=
cleanup() {
    [[ -n $socat_pid ]] && pids+=("$socat_pid")
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# Starts a target in the background (in this shell, so that cleanup knows its pid).
start_target() {
    "$client" target "$1" "$bytes" >"$work/$1.port" &
    pids+=($!)
}

# The port a target printed (bounded wait).
target_port() {
    local file="$work/$1.port"
    for _ in $(seq 100); do [[ -s $file ]] && break; sleep 0.05; done
    [[ -s $file ]] || { echo "the $1 target did not start" >&2; exit 1; }
    cat "$file"
}

# Waits (bounded) until something listens on the loopback port.
wait_listening() {
    local port=$1
    for _ in $(seq 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nothing listens on port $port" >&2
    exit 1
}

start_target sink
start_target source
sink_port=$(target_port sink)
source_port=$(target_port source)

psk="bench-$RANDOM$RANDOM"
server_port=$("$client" free-port)
cat >"$work/drelk-server.conf" <<EOF
[drelk-server]
listen = 127.0.0.1:$server_port
psk = $psk
EOF
"$server_bin" -c "$work/drelk-server.conf" 2>"$work/server.log" &
server_pid=$!
pids+=("$server_pid")
wait_listening "$server_port"

declare -A rate cpu
run() {
    local label=$1
    shift
    local line
    line=$("$client" transfer "$@")
    echo "$line"
    rate[$label]=$(sed -E 's/.*: ([0-9.]+) MiB\/s.*/\1/' <<<"$line")
    cpu[$label]=$(sed -E 's/.*\(([0-9.]+) s\/GiB\).*/\1/' <<<"$line")
}

run_socat() {
    local label=$1 direction=$2 target=$3
    local port
    port=$("$client" free-port)
    socat -b 262144 "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "TCP:127.0.0.1:$target" &
    socat_pid=$!
    # socat without fork serves one connection; probing would use it up, so wait for LISTEN.
    for _ in $(seq 200); do
        grep -q ":$(printf '%04X' "$port") 00000000:0000 0A" /proc/net/tcp && break
        sleep 0.05
    done
    run "$label" "$direction" "$port" "$target" "$bytes" --plain --pid "$socat_pid"
    wait "$socat_pid" 2>/dev/null || true
    socat_pid=
}

echo "== $mib MiB through one tunnel, each direction (loopback, Release build)"
run up "up" "$server_port" "$sink_port" "$bytes" --psk "$psk" --pid "$server_pid"
run down "down" "$server_port" "$source_port" "$bytes" --psk "$psk" --pid "$server_pid"
run_socat socat_up up "$sink_port"
run_socat socat_down down "$source_port"

echo "== summary (goals: relay CPU <= 1.0 s/GiB, throughput >= 0.4 of socat's)"
for d in up down; do
    ratio=$(awk -v a="${rate[$d]}" -v b="${rate[socat_$d]}" 'BEGIN { printf "%.2f", a / b }')
    echo "$d: ${rate[$d]} MiB/s (socat ${rate[socat_$d]} MiB/s, ratio $ratio), server CPU ${cpu[$d]} s/GiB"
done
