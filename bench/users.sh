#!/usr/bin/env bash
# Figures for several users on one server, Release build, loopback only:
#   1. the key trial's CPU per new tunnel with 1, 8 and 64 users, the address table
#      hit and missed, and per garbage connection before and after its address is
#      limited (bench/users_bench.cpp, in process);
#   2. new tunnels per second end to end with 1, 8 and 64 users, the key of the last
#      user (the address table hits after the first tunnel), side by side with a
#      server without users;
#   3. the rate accuracy: one tunnel of a user with `rate = RATE` (16M) moving
#      RATE_BYTES each way through an echo target, against the configured rate.
#
#   bench/users.sh        (BUILD_DIR=build/load; SHORT_TUNNELS=20000, RATE=16M,
#                          RATE_BYTES=16777216)
# Every process started here is stopped by its pid.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/load}
short=${SHORT_TUNNELS:-20000}
rate=${RATE:-16M}
rate_bytes=${RATE_BYTES:-16777216}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDK_BUILD_TESTS=OFF -DDK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target drelk-server load_tool users_bench >/dev/null
tool="$build/bench/load_tool"
server_bin="$build/src/drelk-server"

work=$(mktemp -d /tmp/dk_users_bench_XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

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
target=$(cat "$work/echo.port")

server_pid=
server_port=
# A fresh server with `$2` users (0: the main key only) and the extra user lines $3.
start_server() {
    server_port=$("$tool" free-port)
    {
        printf '[drelk-server]\nlisten = 127.0.0.1:%s\npsk = bench-main\n' "$server_port"
        for i in $(seq 1 "$2"); do printf '[user u%s]\npsk = bench-key-%s\n%s' "$i" "$i" "${3:-}"; done
    } >"$work/$1.conf"
    "$server_bin" -c "$work/$1.conf" 2>"$work/$1.log" &
    server_pid=$!
    pids+=("$server_pid")
    wait_listening "$server_port"
}
stop_server() {
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
}

echo "== $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== 1. key trial per tunnel (microseconds, in process)"
"$build/bench/users_bench" 2000

echo "== 2. new tunnels per second, end to end ($short each)"
start_server none 0
echo "no users:  $("$tool" short "$server_port" "$target" "$short" bench-main "$server_pid" 2 64)"
stop_server
for n in 1 8 64; do
    start_server "users$n" "$n"
    echo "$n users: $("$tool" short "$server_port" "$target" "$short" "bench-key-$n" "$server_pid" 2 64)"
    stop_server
done

echo "== 3. rate accuracy: rate = $rate, $rate_bytes bytes each way"
start_server rate 1 "rate = $rate
"
line=$("$tool" bulk "$server_port" "$target" 1 "$rate_bytes" bench-key-1 "$server_pid")
echo "$line"
seconds=$(sed -E 's/.* in ([0-9.]+) s .*/\1/' <<<"$line")
awk -v s="$seconds" -v b="$rate_bytes" -v r="$rate" 'BEGIN {
    unit = substr(r, length(r)); n = substr(r, 1, length(r) - 1) + 0;
    f = (unit == "k" || unit == "K") ? 1e3 : (unit == "M" || unit == "m") ? 1e6 : (unit == "G" || unit == "g") ? 1e9 : 1;
    if (f == 1) n = r + 0;
    want = n * f; got = b * 8 / s;
    printf("measured %.2f Mbit/s each way against %.2f configured (%+.1f%%)\n", got / 1e6, want / 1e6, 100 * (got - want) / want)
}'
stop_server
