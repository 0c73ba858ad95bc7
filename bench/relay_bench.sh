#!/usr/bin/env bash
# Bulk throughput through one tunnel in each direction, against the same transfer
# through socat as a plain relay, with the relay's CPU seconds per GiB.
#
#   bench/relay_bench.sh            (BENCH_MIB=1024, BENCH_ROUNDS=3 by default, BUILD_DIR=build/bench)
#
# Builds a Release tree, starts a loopback sink and source (bench/load_client), the
# server on a free loopback port, and for each direction runs the protocol transfer
# and the plain one through a fresh socat, BENCH_ROUNDS times in turn; the summary
# gives the medians with their ranges. Everything stays on 127.0.0.1.
#
# The relay's page faults are shown too: when glibc keeps trimming and re-growing
# its heap around the 256 KiB read buffers, they dominate the CPU figure. The
# server inherits the environment, so glibc's tunables (MALLOC_TRIM_THRESHOLD_,
# MALLOC_MMAP_THRESHOLD_) can be tried from the command line.
#
# The machine's load is printed before and after (load average, busy share and the
# processes above 5% of a core in the 2 s before, and the CPU time other processes
# took during the run), since figures taken on a loaded machine mean little.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
mib=${BENCH_MIB:-1024}
rounds=${BENCH_ROUNDS:-3}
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

# "busy% processes": the whole machine's busy share over 2 s and who was using it.
machine_sample() {
    python3 - <<'PY'
import os, time
def sample():
    per = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit(): continue
        try:
            raw = open("/proc/%s/stat" % pid).read()
        except OSError:
            continue
        f = raw[raw.rindex(")") + 2:].split()
        per[pid] = (raw[raw.index("(") + 1:raw.rindex(")")], int(f[11]) + int(f[12]))
    cpu = [int(x) for x in open("/proc/stat").readline().split()[1:]]
    return per, sum(cpu) - cpu[3] - cpu[4], sum(cpu)
p0, b0, t0 = sample(); time.sleep(2); p1, b1, t1 = sample()
hz = os.sysconf("SC_CLK_TCK")
busy = sorted(((100.0 * (v[1] - p0[k][1]) / hz / 2, v[0], k) for k, v in p1.items() if k in p0), reverse=True)
others = ", ".join("%s(%s) %.0f%%" % (n, k, b) for b, n, k in busy if b >= 5)
print("busy %.0f%% over 2 s, processes above 5%% of a core: %s" % (100.0 * (b1 - b0) / max(1, t1 - t0), others or "none"))
PY
}
# "busy total ours": machine busy and total ticks, and the ticks of this script with
# every process below it (reaped ones through their parents' child times).
usage_ticks() {
    python3 bench/usage_ticks.py "$$"
}
echo "== machine before: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(machine_sample)"
read -r busy0 total0 ours0 < <(usage_ticks)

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

# Every transfer's "label rate cpu" goes to a file; the summary takes medians.
results="$work/results"
: >"$results"
run() {
    local label=$1
    shift
    local line
    line=$("$client" transfer "$@")
    echo "$line"
    echo "$label $(sed -E 's/.*: ([0-9.]+) MiB\/s.*/\1/' <<<"$line") $(sed -E 's/.*\(([0-9.]+) s\/GiB\).*/\1/' <<<"$line")" \
        >>"$results"
}

run_socat() {
    local label=$1 direction=$2 target=$3
    local port
    port=$("$client" free-port)
    socat -b 262144 "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "TCP:127.0.0.1:$target" 2>>"$work/socat.log" &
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

# Rounds alternate the two relays, so that a slow spell of the machine hits both.
echo "== $mib MiB through one tunnel, each direction, $rounds rounds (loopback, Release build)"
for _ in $(seq "$rounds"); do
    run up "up" "$server_port" "$sink_port" "$bytes" --psk "$psk" --pid "$server_pid"
    run down "down" "$server_port" "$source_port" "$bytes" --psk "$psk" --pid "$server_pid"
    run_socat socat_up up "$sink_port"
    run_socat socat_down down "$source_port"
done

read -r busy1 total1 ours1 < <(usage_ticks)
echo "== machine after: load average $(cut -d' ' -f1-3 /proc/loadavg); over the run: $(awk -v b=$((busy1 - busy0)) \
    -v t=$((total1 - total0)) -v o=$((ours1 - ours0)) -v hz="$(getconf CLK_TCK)" 'BEGIN {
    printf "machine busy %.0f%%, this benchmark %.2f CPU-s, everything else %.2f CPU-s (%.1f%% of the machine)",
           100 * b / t, o / hz, (b - o) / hz, 100 * (b - o) / t }')"
echo "== summary: medians of $rounds rounds, ranges in brackets (goals: relay CPU <= 1.0 s/GiB, throughput >= 0.4 of socat's)"
python3 - "$results" <<'PY'
import sys
from statistics import median
runs = {}
for line in open(sys.argv[1]):
    label, rate, cpu = line.split()
    runs.setdefault(label, []).append((float(rate), float(cpu)))
def rng(values, form="%.2f"):
    return "[" + form % min(values) + "-" + form % max(values) + "]"
for d in ("up", "down"):
    ours, plain = runs[d], runs["socat_" + d]
    rate, socat_rate, cpu = median(r for r, _ in ours), median(r for r, _ in plain), median(c for _, c in ours)
    ratios = [a / b for (a, _), (b, _) in zip(ours, plain)]
    print("%s: %.1f MiB/s %s, socat %.1f MiB/s %s: ratio %.2f %s (%s); server CPU %.3f s/GiB %s (%s); socat CPU %.3f s/GiB"
          % (d, rate, rng([r for r, _ in ours], "%.0f"), socat_rate, rng([r for r, _ in plain], "%.0f"), rate / socat_rate, rng(ratios),
             "met" if rate / socat_rate >= 0.4 else "MISSED", cpu, rng([c for _, c in ours]),
             "met" if cpu <= 1.0 else "MISSED", median(c for _, c in plain)))
PY
