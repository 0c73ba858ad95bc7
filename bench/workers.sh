#!/usr/bin/env bash
# One worker against two, side by side in one run, on loopback only:
#   1. new tunnels per second: SHORT_TUNNELS (20,000) short tunnels (pings and
#      connect + small echo in turn) from 2 load threads, IN_FLIGHT (64) each;
#   2. aggregate throughput of 4 parallel transfers: 4 tunnels at once, each moving
#      BULK_MIB (256) MiB both ways through an echo target, every byte hashed.
# Each row runs against a freshly started server with `workers = N`; rounds
# alternate 1 and 2 workers (ROUNDS, 2 by default) so that the machine's drift
# hits both alike.
#
# The figures that show scaling are the server's: its CPU seconds (user + system,
# from /proc/PID/stat) per tunnel and per GiB relayed (bytes both ways), and how that
# CPU is split over its threads. The load tool and the echo target run on the same
# cores and their CPU is shown beside it: on a 2-core machine the load generator
# does about as much cryptography as the server, so wall-clock rates cannot double.
#
# With USER_RATE (e.g. 100G), each round also runs both worker counts with the load
# tool's key as a [user] of that rate: a rate no transfer here reaches, so every read
# goes through the user's shared counts and token bucket (the rows "1u" and "2u"),
# which shows what the users' locks and shared counters cost across workers.
#
#   bench/workers.sh            (BUILD_DIR=build/load by default)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/load}
short=${SHORT_TUNNELS:-20000}
in_flight=${IN_FLIGHT:-64}
bulk_mib=${BULK_MIB:-256}
rounds=${ROUNDS:-2}
user_rate=${USER_RATE:-}
modes="1 2"
[[ -n $user_rate ]] && modes="1 2 1u 2u"
bulk_bytes=$((bulk_mib * 1024 * 1024))

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDK_BUILD_TESTS=OFF -DDK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target drelk-server load_tool >/dev/null
tool="$build/bench/load_tool"
server_bin="$build/src/drelk-server"
hz=$(getconf CLK_TCK)

work=$(mktemp -d /tmp/dk_workers_XXXXXX)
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

# CPU ticks (user + system) of a process, or of each of its threads with "threads".
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
thread_ticks() {
    local t
    for t in /proc/"$1"/task/*; do awk '{ printf "%d ", $14 + $15 }' "$t/stat"; done
}

"$tool" echo >"$work/echo.port" &
echo_pid=$!
pids+=("$echo_pid")
for _ in $(seq 100); do [[ -s $work/echo.port ]] && break; sleep 0.05; done
[[ -s $work/echo.port ]] || { echo "the echo target did not start" >&2; exit 1; }
target=$(cat "$work/echo.port")

psk="workers-$RANDOM$RANDOM"
server_pid=
server_port=
# $1: the worker count, with "u" after it when the key is a user's.
start_server() {
    server_port=$("$tool" free-port)
    if [[ $1 == *u ]]; then
        printf '[drelk-server]\nlisten = 127.0.0.1:%s\npsk = main-%s\nworkers = %s\n[user bench]\npsk = %s\nrate = %s\n' \
            "$server_port" "$psk" "${1%u}" "$psk" "$user_rate" >"$work/server.conf"
    else
        printf '[drelk-server]\nlisten = 127.0.0.1:%s\npsk = %s\nworkers = %s\n' "$server_port" "$psk" "$1" \
            >"$work/server.conf"
    fi
    "$server_bin" -c "$work/server.conf" 2>"$work/server.log" &
    server_pid=$!
    pids+=("$server_pid")
    wait_listening "$server_port"
    sleep 0.2
}
stop_server() {
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
}

status=0
# Runs the load tool, timed; sets $line (its summary) and $tool_cpu (seconds).
run_tool() {
    if line=$(/usr/bin/time -f '%U %S' -o "$work/time" "$tool" "$@"); then :; else status=1; fi
    tool_cpu=$(awk '{ printf "%.2f", $1 + $2 }' "$work/time")
}

# Server CPU seconds over a run and their split over its threads (percent each).
measure_start() {
    s0=$(cpu_ticks "$server_pid")
    e0=$(cpu_ticks "$echo_pid")
    read -ra t0 <<<"$(thread_ticks "$server_pid")"
}
measure_end() {
    s1=$(cpu_ticks "$server_pid")
    e1=$(cpu_ticks "$echo_pid")
    read -ra t1 <<<"$(thread_ticks "$server_pid")"
    server_cpu=$(awk -v a="$s0" -v b="$s1" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')
    echo_cpu=$(awk -v a="$e0" -v b="$e1" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')
    split=""
    local i total=$((s1 - s0))
    for i in "${!t1[@]}"; do
        split+="$(awk -v a="${t0[$i]:-0}" -v b="${t1[$i]}" -v t="$total" 'BEGIN { printf "%.0f%%", (t > 0 ? 100 * (b - a) / t : 0) }') "
    done
}

echo "== $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A rate_sum per_tunnel_sum mibs_sum per_gib_sum
for round in $(seq "$rounds"); do
    for w in $modes; do
        start_server "$w"
        measure_start
        run_tool short "$server_port" "$target" "$short" "$psk" "$server_pid" 2 "$in_flight"
        measure_end
        rate=$(sed -E 's/.* ([0-9]+) tunnels\/s .*/\1/' <<<"$line")
        per_tunnel=$(awk -v c="$server_cpu" -v n="$short" 'BEGIN { printf "%.1f", 1e6 * c / n }')
        printf 'round %d, workers %s, tunnels: %6s tunnels/s; server CPU %5.2f s = %5.1f us per tunnel, ' \
            "$round" "$w" "$rate" "$server_cpu" "$per_tunnel"
        printf 'threads %s; load tool CPU %s s, echo target CPU %s s\n' "$split" "$tool_cpu" "$echo_cpu"
        rate_sum[$w]=$(awk -v a="${rate_sum[$w]:-0}" -v b="$rate" 'BEGIN { print a + b }')
        per_tunnel_sum[$w]=$(awk -v a="${per_tunnel_sum[$w]:-0}" -v b="$per_tunnel" 'BEGIN { print a + b }')

        measure_start
        run_tool bulk "$server_port" "$target" 4 "$bulk_bytes" "$psk" "$server_pid"
        measure_end
        mibs=$(sed -E 's/.*\(([0-9]+) MiB\/s each way\).*/\1/' <<<"$line")
        # Bytes relayed both ways: 4 tunnels x BULK_MIB each way.
        gib=$(awk -v m="$bulk_mib" 'BEGIN { printf "%.3f", 4 * 2 * m / 1024 }')
        per_gib=$(awk -v c="$server_cpu" -v g="$gib" 'BEGIN { printf "%.2f", c / g }')
        printf 'round %d, workers %s, 4 transfers: %5s MiB/s each way in all; server CPU %5.2f s = %4.2f s per GiB, ' \
            "$round" "$w" "$mibs" "$server_cpu" "$per_gib"
        printf 'threads %s; load tool CPU %s s, echo target CPU %s s\n' "$split" "$tool_cpu" "$echo_cpu"
        [[ $line == *"errors 0, hash mismatches 0"* ]] || { echo "  bulk errors: $line"; status=1; }
        mibs_sum[$w]=$(awk -v a="${mibs_sum[$w]:-0}" -v b="$mibs" 'BEGIN { print a + b }')
        per_gib_sum[$w]=$(awk -v a="${per_gib_sum[$w]:-0}" -v b="$per_gib" 'BEGIN { print a + b }')
        stop_server
    done
done

echo "== means over $rounds rounds (workers 1 | workers 2 | ratio 2/1)"
for pair in "tunnels/s:rate_sum" "server us per tunnel:per_tunnel_sum" "MiB/s each way, 4 transfers:mibs_sum" \
    "server CPU s per GiB:per_gib_sum"; do
    name=${pair%%:*}
    declare -n sums=${pair##*:}
    awk -v n="$name" -v a="${sums[1]}" -v b="${sums[2]}" -v r="$rounds" \
        'BEGIN { printf "%-30s %10.2f | %10.2f | %5.2f\n", n, a / r, b / r, (a > 0 ? b / a : 0) }'
    if [[ -n $user_rate ]]; then
        awk -v n="  with the user" -v a="${sums[1u]}" -v b="${sums[2u]}" -v r="$rounds" \
            'BEGIN { printf "%-30s %10.2f | %10.2f | %5.2f\n", n, a / r, b / r, (a > 0 ? b / a : 0) }'
    fi
    unset -n sums
done
exit "$status"
