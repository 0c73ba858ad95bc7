#!/usr/bin/env bash
# Throughput, connection rate, cost and memory of drelk-client + drelk-server on
# loopback, against two-hop relays without cryptography (two socat in a row, and two
# bench/plain_relay: libuv, 256 KiB reads, the floor).
#
#   bash bench/client_bench.sh [seconds-per-iperf3-run]
#
#   BUILD_DIR (build/bench), ROUNDS (3), HTTP_REQUESTS_C1 (2000), HTTP_REQUESTS_C50
#   (10000), HTTP_SECONDS_MAX (10, the time limit of one ab run), IDLE_TUNNELS (2000)
#   can be overridden from the environment; HTTP_PROXY_ONLY=1 runs only the last section
#   (the HTTP proxy port against the SOCKS5 road); BURST_ONLY=1 runs only the burst
#   section (a cold burst against a warm one, see burst_section).
#
# Prints:
#   - iperf3 throughput through each pair, both directions, with the CPU seconds per
#     GiB of the server-side and client-side relay processes;
#   - new connections per second and the median / 99th percentile time of a small
#     HTTP request (ab, HTTP/1.0, one TCP connection per request) at concurrency 1
#     and 50, against a loopback nginx (python3 -m http.server when nginx is not
#     available), with the relay processes' CPU microseconds per request;
#   - resident memory per idle tunnel (IDLE_TUNNELS held open at once through each
#     pair to an echo target, on freshly started processes): fresh, then after
#     256 KiB went each way through every tunnel (ECHO_BATCH tunnels at a time),
#     and the processes' memory once all of them closed against before they opened;
#   - the CPU floor per GiB: the plain relay's server-side hop plus one AES-128-GCM
#     pass as `openssl speed` measures it in the same run;
#   - a summary table (drelk and the plain two-hop relay) with the goals;
#   - the machine's load around the run (and the CPU time other processes took
#     during it), and the ratios against the goals.
# Throughput and HTTP figures are medians of ROUNDS rounds; each round measures every
# pair in turn on freshly started processes, so a slow spell of the machine is not
# charged to one pair alone.
#
# drelk-client has no switch to turn its reuse pool off. The "fresh tunnels" rows
# make every request end with a TCP reset (ab run under a small LD_PRELOAD shim that
# sets SO_LINGER 0 before each close): a session whose local side fails closes its
# tunnel instead of parking it, so every request opens and keys a new tunnel.
# A short verbose run counts the "(reused)" CONNECT log lines in both modes.
#
# Traffic stays on 127.0.0.1; every loop is bounded; every process started here is
# stopped by its pid.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_RUN=${1:-5}
IDLE_TUNNELS=${IDLE_TUNNELS:-2000}
HTTP_REQUESTS_C1=${HTTP_REQUESTS_C1:-2000}
HTTP_REQUESTS_C50=${HTTP_REQUESTS_C50:-10000}
HTTP_WARMUP=200
HTTP_SECONDS_MAX=${HTTP_SECONDS_MAX:-10}
ROUNDS=${ROUNDS:-3}
BUILD=${BUILD_DIR:-build/bench}
ECHO_BYTES=$((256 * 1024))
ECHO_BATCH=${ECHO_BATCH:-50}
IDLE_WARMUP=${IDLE_WARMUP:-200}

# Benchmark-only extras (Debian packages). nginx is installed only where package
# scripts are kept from starting services (a container's policy-rc.d), so that no
# system nginx is left running; otherwise python3's http.server serves the file.
apt_install() {
  [ "$(id -u)" -eq 0 ] || return 1
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null 2>&1 || {
    apt-get update -qq >/dev/null 2>&1 &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null 2>&1; }
}
command -v ab >/dev/null || apt_install apache2-utils || true
if ! command -v nginx >/dev/null && [ -x /usr/sbin/policy-rc.d ] &&
   { /usr/sbin/policy-rc.d nginx start >/dev/null 2>&1; [ $? -eq 101 ]; }; then
  apt_install nginx-light || true
fi
for tool in iperf3 socat python3 ab cc; do
  command -v "$tool" >/dev/null || { echo "needs $tool (iperf3, socat, apache2-utils, a C compiler)" >&2; exit 1; }
done
HAVE_NGINX=0
NGINX_BIN=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX_BIN" ] && HAVE_NGINX=1

# Each idle tunnel holds two descriptors in each relay process.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((2 * IDLE_TUNNELS + 256)) ]; then
  echo "open-file limit $(ulimit -n) is too low for $IDLE_TUNNELS idle tunnels" >&2; exit 1
fi

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDK_BUILD_TESTS=OFF -DDK_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 --target drelk-server drelk-client plain_relay >/dev/null
SERVER_BIN=$BUILD/src/drelk-server
CLIENT_BIN=$BUILD/src/client/drelk-client
PLAIN_BIN=$BUILD/bench/plain_relay

WORK=$(mktemp -d /tmp/dk_client_bench_XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
# stop pid...: ends processes started here, before the end of the script.
stop() {
  for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

# A port that was free a moment ago (bound to 0 and read back).
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# wait_listen port: waits (bounded) until a socket listens on 127.0.0.1:port, without connecting.
wait_listen() {
  local hex; hex=$(printf '0100007F:%04X 00000000:0000 0A' "$1")
  for _ in $(seq 500); do grep -q "$hex" /proc/net/tcp && return 0; sleep 0.02; done
  echo "nothing listens on $1" >&2; return 1
}
# wait_log file pattern: waits (bounded) until the log has the line.
wait_log() {
  for _ in $(seq 500); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done
  echo "no '$2' in $1" >&2; cat "$1" >&2; return 1
}
# cpu_ticks pid: user+system time of the process and its waited-for children.
cpu_ticks() { if [ "$1" = - ]; then echo 0; else awk '{print $14+$15+$16+$17}' "/proc/$1/stat"; fi; }
# settle pid: waits (bounded) until the process has no live children (socat's forks),
# so that their CPU time has been added to its own.
settle() {
  [ "$1" = - ] && return 0
  for _ in $(seq 200); do
    [ -z "$(cat /proc/"$1"/task/*/children 2>/dev/null | tr -d ' \n')" ] && return 0
    sleep 0.01
  done
}
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# Busy and total ticks of the whole machine, from /proc/stat.
machine_ticks() { awk '/^cpu / {t=0; for (i=2;i<=NF;i++) t+=$i; print t-$5-$6, t}' /proc/stat; }
TICKS=$(getconf CLK_TCK)
RESULTS=$WORK/results.tsv
: > "$RESULTS"
record() { printf '%s\n' "$(IFS=$'\t'; echo "$*")" >> "$RESULTS"; }

# --- the machine before the run ---
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
# Whole-machine busy share and the processes above 5% of a core over 2 s.
read -r BUSY_BEFORE OTHERS_BEFORE < <(python3 - <<'PY'
import os, time
def sample():
    per = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit(): continue
        try:
            raw = open("/proc/%s/stat" % pid).read()
        except OSError:
            continue
        name = raw[raw.index("(") + 1:raw.rindex(")")]
        f = raw[raw.rindex(")") + 2:].split()
        per[pid] = (name, int(f[11]) + int(f[12]))
    cpu = [int(x) for x in open("/proc/stat").readline().split()[1:]]
    return per, sum(cpu) - cpu[3] - cpu[4], sum(cpu)
p0, b0, t0 = sample(); time.sleep(2); p1, b1, t1 = sample()
hz = os.sysconf("SC_CLK_TCK")
busy = [(100.0 * (v[1] - p0[k][1]) / hz / 2, v[0], k) for k, v in p1.items() if k in p0]
others = ",".join("%s(%s):%.0f%%" % (n, k, b) for b, n, k in sorted(busy, reverse=True) if b >= 5)
print("%.0f %s" % (100.0 * (b1 - b0) / max(1, t1 - t0), others or "none"))
PY
)
# "busy total ours": machine busy and total ticks, and the ticks of this script with
# every process below it (reaped ones through their parents' child times); the
# difference of busy and ours over the run is what other processes took.
usage_ticks() {
  python3 bench/usage_ticks.py "$$"
}
read -r RUN_BUSY0 RUN_TOTAL0 RUN_OURS0 < <(usage_ticks)

# --- targets: iperf3, a small file over HTTP, a holder of idle connections ---
IPERF_PORT=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$IPERF_PORT" >/dev/null 2>&1 & PIDS+=($!)
wait_listen "$IPERF_PORT"

HTTP_PORT=$(free_port)
mkdir -p "$WORK/www"
python3 -c 'import sys; sys.stdout.write(("x" * 63 + "\n") * 16)' > "$WORK/www/small.html"  # 1 KiB
HTTP_FILE_BYTES=$(stat -c %s "$WORK/www/small.html")
if [ "$HAVE_NGINX" = 1 ]; then
  HTTP_SERVER="nginx $("$NGINX_BIN" -v 2>&1 | sed 's/.*nginx\///'), one process"
  cat > "$WORK/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err error;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $WORK/nginx-body;
  proxy_temp_path $WORK/nginx-proxy;
  fastcgi_temp_path $WORK/nginx-fastcgi;
  uwsgi_temp_path $WORK/nginx-uwsgi;
  scgi_temp_path $WORK/nginx-scgi;
  server { listen 127.0.0.1:$HTTP_PORT backlog=4096; root $WORK/www; }
}
EOF
  "$NGINX_BIN" -p "$WORK" -e "$WORK/nginx.err" -c "$WORK/nginx.conf" & PIDS+=($!)
else
  HTTP_SERVER="python3 -m http.server"
  (cd "$WORK/www" && exec python3 -m http.server -b 127.0.0.1 "$HTTP_PORT" >/dev/null 2>&1) & PIDS+=($!)
fi
wait_listen "$HTTP_PORT"
HTTP_PATH=/small.html

# Closing with a reset instead of a FIN (see the header).
cat > "$WORK/rstclose.c" <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/socket.h>
int close(int fd) {
    static int (*real_close)(int);
    if (!real_close) real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM) {
        struct linger linger = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof linger);
    }
    return real_close(fd);
}
EOF
cc -shared -fPIC -O2 -o "$WORK/rstclose.so" "$WORK/rstclose.c" -ldl

# The idle tunnels' target: holds every connection, echoes what comes, and closes
# when the other side has ended.
HOLD_PORT=$(free_port)
python3 - "$HOLD_PORT" <<'PY' & PIDS+=($!)
import asyncio, sys
async def echo(reader, writer):
    try:
        while True:
            data = await reader.read(262144)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except OSError:
        pass
    finally:
        writer.close()
async def main():
    server = await asyncio.start_server(echo, "127.0.0.1", int(sys.argv[1]), backlog=4096)
    async with server:
        await server.serve_forever()
asyncio.run(main())
PY
wait_listen "$HOLD_PORT"

# One AES-128-GCM pass over a GiB in 16 KiB messages (what a chunk carries), in
# CPU seconds: openssl speed counts user time.
AES_RATE=$(openssl speed -evp aes-128-gcm -bytes 16384 -seconds 3 2>/dev/null | awk '/^(AES-128-GCM|aes-128-gcm)/ {v=$NF} END {sub("k", "", v); print v * 1000}')
AES_S_PER_GIB=$(python3 -c "import sys; r=float(sys.argv[1]); print('%.4f' % (2**30 / r if r > 0 else 0))" "${AES_RATE:-0}")

# --- measurements ---
# bulk name port server_pid client_pid: iperf3 both directions.
bulk() {
  local name=$1 port=$2 spid=$3 cpid=$4
  for dir in up down; do
    local flag=""; [ "$dir" = down ] && flag="-R"
    local s0 c0 s1 c1 m0 m1 mt0 mt1
    s0=$(cpu_ticks "$spid"); c0=$(cpu_ticks "$cpid"); read -r m0 mt0 < <(machine_ticks)
    timeout $((SECONDS_PER_RUN + 30)) iperf3 -c 127.0.0.1 -p "$port" -t "$SECONDS_PER_RUN" -J $flag > "$WORK/iperf.json"
    settle "$spid"; settle "$cpid"
    s1=$(cpu_ticks "$spid"); c1=$(cpu_ticks "$cpid"); read -r m1 mt1 < <(machine_ticks)
    read -r bps bytes < <(python3 -c '
import json,sys
d=json.load(open(sys.argv[1]))["end"]["sum_received"]
print(int(d["bits_per_second"]), int(d["bytes"]))' "$WORK/iperf.json")
    record bulk "$name" "$dir" "$bps" "$bytes" $((s1 - s0)) $((c1 - c0)) $((m1 - m0)) $((mt1 - mt0))
  done
}

# http name port server_pid client_pid concurrency requests [preload]: ab, one TCP
# connection per request, after a warm-up at the same concurrency.
http() {
  local name=$1 port=$2 spid=$3 cpid=$4 conc=$5 requests=$6 preload=${7:-}
  local url="http://127.0.0.1:$port$HTTP_PATH"
  LD_PRELOAD=$preload timeout 120 ab -q -r -s 10 ${AB_PROXY:+-X "$AB_PROXY"} -n "$HTTP_WARMUP" -c "$conc" "$url" > /dev/null 2>&1 || true
  settle "$spid"; settle "$cpid"
  local s0 c0 s1 c1 m0 m1 mt0 mt1
  s0=$(cpu_ticks "$spid"); c0=$(cpu_ticks "$cpid"); read -r m0 mt0 < <(machine_ticks)
  LD_PRELOAD=$preload timeout 300 ab -q -r -s 10 ${AB_PROXY:+-X "$AB_PROXY"} -t "$HTTP_SECONDS_MAX" -n "$requests" -c "$conc" -e "$WORK/ab.csv" "$url" > "$WORK/ab.txt" 2>&1 || true
  settle "$spid"; settle "$cpid"
  s1=$(cpu_ticks "$spid"); c1=$(cpu_ticks "$cpid"); read -r m1 mt1 < <(machine_ticks)
  local rate complete failed p50 p99
  rate=$(awk '/^Requests per second:/ {print $4}' "$WORK/ab.txt")
  complete=$(awk '/^Complete requests:/ {print $3}' "$WORK/ab.txt")
  failed=$(awk '/^Failed requests:/ {print $3}' "$WORK/ab.txt")
  p50=$(awk -F, '$1 == 50 {print $2}' "$WORK/ab.csv" 2>/dev/null)
  p99=$(awk -F, '$1 == 99 {print $2}' "$WORK/ab.csv" 2>/dev/null)
  if [ -z "$rate" ]; then echo "ab failed through $name:" >&2; tail -5 "$WORK/ab.txt" >&2; fi
  record http "$name" "$conc" "${rate:-0}" "${complete:-0}" "${failed:-0}" "${p50:-0}" "${p99:-0}" \
    $((s1 - s0)) $((c1 - c0)) $((m1 - m0)) $((mt1 - mt0))
}
http_both() {  # name port server_pid client_pid [preload]
  http "$1" "$2" "$3" "$4" 1 "$HTTP_REQUESTS_C1" "${5:-}"
  http "$1" "$2" "$3" "$4" 50 "$HTTP_REQUESTS_C50" "${5:-}"
}

# idle name port server_pid client_pid: memory per idle tunnel. IDLE_TUNNELS
# connections are opened through the pair to the echo holder, each with its target
# connection open (fresh); then 256 KiB goes each way through every one of them,
# ECHO_BATCH tunnels at a time, and they stay open (after traffic); then all of them
# close (after close, against the processes' memory before they opened). "Before"
# is taken after a warm-up of IDLE_WARMUP tunnels that moved 1 KiB each way and
# closed: the replay filter's pages that salts have written and the library code
# first run stay resident for good, and would otherwise count as memory not given
# back. The fresh process's figure is printed beside it.
idle() {
  local name=$1 port=$2 spid=$3 cpid=$4
  local r0 c0 rf cf re ce rc cc n=0 opener
  local hold_hex; hold_hex=$(printf ':%04X' "$HOLD_PORT")
  local ctl=$WORK/idle-ctl status=$WORK/idle-status
  rm -f "$ctl" "$status"
  # The target connections up (the relay's side towards the holder): at least / at most $2.
  held() { awk -v p="$hold_hex" 'substr($3, length($3)-4) == p && $4 == "01" {c++} END {print c+0}' /proc/net/tcp; }
  settle_held() {
    for _ in $(seq 300); do
      n=$(held)
      if [ "$1" = up ]; then [ "$n" -ge "$2" ] && break; else [ "$n" -le "$2" ] && break; fi
      sleep 0.1
    done
    sleep 1
  }
  # wait_status word: waits (bounded) until the opener wrote the word.
  wait_status() {
    for _ in $(seq 3000); do grep -qx "$1" "$status" 2>/dev/null && return 0; sleep 0.1; done
    echo "idle opener never got to '$1'" >&2; return 1
  }
  local p0 q0
  p0=$(rss_kib "$spid"); q0=$(rss_kib "$cpid")
  python3 - "$port" "$IDLE_WARMUP" <<'PY'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
for start in range(0, n, 50):
    group = [socket.create_connection(("127.0.0.1", port)) for _ in range(min(50, n - start))]
    for c in group:
        c.settimeout(30)
        c.sendall(b"w" * 1024)
    for c in group:
        got = 0
        while got < 1024:
            data = c.recv(4096)
            if not data: break
            got += len(data)
        c.close()
PY
  settle_held down 0
  sleep 1
  r0=$(rss_kib "$spid"); c0=$(rss_kib "$cpid")
  python3 - "$port" "$IDLE_TUNNELS" "$ECHO_BYTES" "$ECHO_BATCH" "$ctl" "$status" <<'PY' &
import os, selectors, socket, sys, time
port, n, size, batch, ctl, status = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
def say(word):
    with open(status, "a") as f: f.write(word + "\n")
def wait_for(word):
    for _ in range(6000):
        if os.path.exists(ctl) and word in open(ctl).read().split(): return
        time.sleep(0.1)
    sys.exit(1)
conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
say("opened")
wait_for("echo")
payload = os.urandom(size)
for start in range(0, n, batch):
    group = conns[start:start + batch]
    sel = selectors.DefaultSelector()
    state = {}
    for c in group:
        c.setblocking(False)
        state[c] = [0, 0]
        sel.register(c, selectors.EVENT_READ | selectors.EVENT_WRITE)
    deadline = time.time() + 120
    while state and time.time() < deadline:
        for key, events in sel.select(timeout=1):
            c = key.fileobj
            st = state[c]
            if events & selectors.EVENT_WRITE and st[0] < size:
                try: st[0] += c.send(payload[st[0]:st[0] + 65536])
                except BlockingIOError: pass
                if st[0] >= size: sel.modify(c, selectors.EVENT_READ)
            if events & selectors.EVENT_READ:
                try: data = c.recv(262144)
                except BlockingIOError: data = None
                if data == b"": sys.exit(1)
                if data: st[1] += len(data)
            if st[0] >= size and st[1] >= size:
                sel.unregister(c); del state[c]
    if state: sys.exit(1)
say("echoed")
wait_for("close")
for c in conns: c.close()
say("closed")
time.sleep(600)
PY
  opener=$!; PIDS+=($opener)
  wait_status opened
  settle_held up "$IDLE_TUNNELS"
  rf=$(rss_kib "$spid"); cf=$(rss_kib "$cpid"); local nf=$n
  echo echo >> "$ctl"
  wait_status echoed
  sleep 2
  re=$(rss_kib "$spid"); ce=$(rss_kib "$cpid")
  echo close >> "$ctl"
  wait_status closed
  settle_held down 0
  sleep 2
  rc=$(rss_kib "$spid"); cc=$(rss_kib "$cpid")
  stop "$opener"
  record idle "$name" "$nf" "$r0" "$rf" "$re" "$rc" "$c0" "$cf" "$ce" "$cc" "$p0" "$q0"
}

start_socat2() {  # target_port: two socat hops; sets HOP_NEAR (next to the target) HOP_FAR HOP_PORT
  local hop2 hop1
  hop2=$(free_port); hop1=$(free_port)
  socat -b 262144 TCP-LISTEN:"$hop2",bind=127.0.0.1,reuseaddr,fork,backlog=4096 TCP:127.0.0.1:"$1" 2>>"$WORK/socat.log" & HOP_NEAR=$!; PIDS+=($HOP_NEAR)
  socat -b 262144 TCP-LISTEN:"$hop1",bind=127.0.0.1,reuseaddr,fork,backlog=4096 TCP:127.0.0.1:"$hop2" 2>>"$WORK/socat.log" & HOP_FAR=$!; PIDS+=($HOP_FAR)
  wait_listen "$hop2"; wait_listen "$hop1"; HOP_PORT=$hop1
}
start_plain2() {  # target_port: two plain libuv relays; sets PLAIN_NEAR (next to the target) PLAIN_FAR PLAIN_PORT
  local near_port
  "$PLAIN_BIN" 0 "$1" > "$WORK/plain-near.port" & PLAIN_NEAR=$!; PIDS+=($PLAIN_NEAR)
  for _ in $(seq 100); do [ -s "$WORK/plain-near.port" ] && break; sleep 0.05; done
  near_port=$(cat "$WORK/plain-near.port")
  "$PLAIN_BIN" 0 "$near_port" > "$WORK/plain-far.port" & PLAIN_FAR=$!; PIDS+=($PLAIN_FAR)
  for _ in $(seq 100); do [ -s "$WORK/plain-far.port" ] && break; sleep 0.05; done
  PLAIN_PORT=$(cat "$WORK/plain-far.port")
  wait_listen "$near_port"; wait_listen "$PLAIN_PORT"
}
PSK=bench-$(date +%s)-psk
# (notify logs the listen line and nothing per connection.)
start_drelk() {  # tag target_port log_level: server + client with one forward line; sets DK_SRV DK_CLI DK_PORT
  local tag=$1 target=$2 level=$3 sp
  sp=$(free_port)
  printf '[drelk-server]\nlisten = 127.0.0.1:%s\npsk = %s\n%s' "$sp" "$PSK" "${DK_SERVER_EXTRA:-}" > "$WORK/server-$tag.conf"
  "$SERVER_BIN" -c "$WORK/server-$tag.conf" -l error 2>"$WORK/server-$tag.log" & DK_SRV=$!; PIDS+=($DK_SRV)
  wait_listen "$sp"
  printf '[drelk-client]\nserver = 127.0.0.1:%s\npsk = %s\nsocks = off\nforward = 127.0.0.1:0 127.0.0.1:%s\n%s' \
    "$sp" "$PSK" "$target" "${DK_CLIENT_EXTRA:-}" > "$WORK/client-$tag.conf"
  "$CLIENT_BIN" -c "$WORK/client-$tag.conf" -l "$level" 2>"$WORK/client-$tag.log" & DK_CLI=$!; PIDS+=($DK_CLI)
  wait_log "$WORK/client-$tag.log" "Forward listening on"
  DK_PORT=$(sed -n 's/.*Forward listening on 127.0.0.1:\([0-9]*\) .*/\1/p' "$WORK/client-$tag.log" | head -1)
  [ -n "$DK_PORT" ] || { echo "drelk-client did not listen" >&2; cat "$WORK/client-$tag.log" >&2; exit 1; }
  wait_listen "$DK_PORT"
}

# One round: every pair's bulk runs, then every pair's HTTP runs, each pair on
# freshly started processes. Rounds repeat the lot so that each figure is a median
# and the ratios compare pairs measured minutes apart at most.
bulk_round() {
  start_drelk bulk "$IPERF_PORT" notify
  bulk "drelk" "$DK_PORT" "$DK_SRV" "$DK_CLI"
  stop "$DK_CLI" "$DK_SRV"
  start_socat2 "$IPERF_PORT"
  bulk "socat x2 (no crypto)" "$HOP_PORT" "$HOP_NEAR" "$HOP_FAR"
  stop "$HOP_FAR" "$HOP_NEAR"
  start_plain2 "$IPERF_PORT"
  bulk "libuv x2 (no crypto)" "$PLAIN_PORT" "$PLAIN_NEAR" "$PLAIN_FAR"
  stop "$PLAIN_FAR" "$PLAIN_NEAR"
  bulk "direct" "$IPERF_PORT" - -
}
http_round() {
  start_drelk http "$HTTP_PORT" notify
  http_both "drelk (pool)" "$DK_PORT" "$DK_SRV" "$DK_CLI"
  http_both "drelk (fresh tunnels)" "$DK_PORT" "$DK_SRV" "$DK_CLI" "$WORK/rstclose.so"
  stop "$DK_CLI" "$DK_SRV"
  start_socat2 "$HTTP_PORT"
  http_both "socat x2 (no crypto)" "$HOP_PORT" "$HOP_NEAR" "$HOP_FAR"
  stop "$HOP_FAR" "$HOP_NEAR"
  start_plain2 "$HTTP_PORT"
  http_both "libuv x2 (no crypto)" "$PLAIN_PORT" "$PLAIN_NEAR" "$PLAIN_FAR"
  stop "$PLAIN_FAR" "$PLAIN_NEAR"
  http_both "direct" "$HTTP_PORT" - -
}
# --- The HTTP proxy port (ab -X) against a forward line ---
# ab speaks no SOCKS5. A forward line takes the same road through the client as a
# SOCKS5 CONNECT (a session, connect-with-reuse on a pooled tunnel) without the SOCKS
# handshake, so it stands for the SOCKS5 port here as in the tables above. Both run
# on one client against the same target, with the same request counts and
# concurrency; ab sends HTTP/1.0 without keep-alive, one connection per request
# either way. Medians of ROUNDS rounds. HTTP_PROXY_ONLY=1 runs this section alone.
http_proxy_round() {
  DK_CLIENT_EXTRA=$'http = 127.0.0.1:0\n' start_drelk proxy "$HTTP_PORT" notify
  wait_log "$WORK/client-proxy.log" "HTTP proxy listening on"
  local hp
  hp=$(sed -n 's/.*HTTP proxy listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$WORK/client-proxy.log" | head -1)
  http_both "drelk forward (SOCKS5 road)" "$DK_PORT" "$DK_SRV" "$DK_CLI"
  AB_PROXY=127.0.0.1:$hp http_both "drelk HTTP port (ab -X)" "$HTTP_PORT" "$DK_SRV" "$DK_CLI"
  stop "$DK_CLI" "$DK_SRV"
}
http_proxy_section() {
  for _ in $(seq "$ROUNDS"); do http_proxy_round; done
  python3 - "$RESULTS" <<PY
import sys
from statistics import median
from collections import defaultdict
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
names = ("drelk forward (SOCKS5 road)", "drelk HTTP port (ab -X)")
runs = defaultdict(list)
for r in rows:
    if r[0] == "http" and r[1] in names:
        runs[(r[1], int(r[2]))].append((float(r[3]), int(r[5] or 0), float(r[6]), float(r[7])))
print()
print("HTTP proxy port against the SOCKS5 road (ab, $HTTP_SERVER, medians of $ROUNDS rounds; times in ms)")
print("%-30s %4s %8s %7s %8s %8s" % ("road", "conc", "req/s", "failed", "median", "p99"))
for conc in (1, 50):
    for name in names:
        v = runs.get((name, conc))
        if not v: continue
        print("%-30s %4d %8.0f %7d %8.2f %8.2f" % (name, conc, median(x[0] for x in v), sum(x[1] for x in v),
              median(x[2] for x in v), median(x[3] for x in v)))
    a, b = runs.get((names[1], conc)), runs.get((names[0], conc))
    if a and b:
        print("  concurrency %d: HTTP port / SOCKS5 road: req/s %.2f, p99 %.2f" % (conc,
              median(x[0] for x in a) / max(1e-9, median(x[0] for x in b)),
              median(x[3] for x in a) / max(1e-9, median(x[3] for x in b))))
PY
}
if [ "${HTTP_PROXY_ONLY:-0}" = 1 ]; then
  http_proxy_section
  exit 0
fi

# --- A burst after idle: the first burst on a fresh client against the next one ---
# A fresh server and client with one forward line to the nginx target; after
# BURST_IDLE_S seconds of quiet (the client's idle time before a page opens its
# connections), `ab -n BURST_REQUESTS -c BURST_CONCURRENCY` without a warm-up: the
# pool is empty and the first BURST_CONCURRENCY requests each set up a tunnel
# (cold). Then the same ab again on the same processes, the pool now warm. Each
# round runs this twice: the server as configured by default, and with
# `key_threads = 2` (its keys derived off its loop). With BASELINE_CLIENT (a
# drelk-client built from another tree, for instance main before a change; and
# BASELINE_SERVER, that tree's drelk-server, else ours), every round also runs
# that pair right after ours, so that before and after are measured side by side
# in one sitting. Figures are medians of BURST_ROUNDS rounds; the ratio cold p99 / warm
# p99 is also given as the range of the per-round ratios.
BURST_REQUESTS=${BURST_REQUESTS:-2000}
BURST_CONCURRENCY=${BURST_CONCURRENCY:-50}
BURST_ROUNDS=${BURST_ROUNDS:-5}
BURST_IDLE_S=${BURST_IDLE_S:-1}
# burst_ab label phase port: one ab run, recorded as "burst label phase p50 p99 failed".
burst_ab() {
  local label=$1 phase=$2 port=$3
  timeout 300 ab -q -r -s 10 -n "$BURST_REQUESTS" -c "$BURST_CONCURRENCY" -e "$WORK/burst.csv" \
    "http://127.0.0.1:$port$HTTP_PATH" > "$WORK/burst.txt" 2>&1 || true
  local p50 p99 failed
  p50=$(awk -F, '$1 == 50 {print $2}' "$WORK/burst.csv" 2>/dev/null)
  p99=$(awk -F, '$1 == 99 {print $2}' "$WORK/burst.csv" 2>/dev/null)
  failed=$(awk '/^Failed requests:/ {print $3}' "$WORK/burst.txt")
  [ -n "$p99" ] || { echo "ab failed through $label:" >&2; tail -5 "$WORK/burst.txt" >&2; }
  record burst "$label" "$phase" "${p50:-0}" "${p99:-0}" "${failed:-0}"
}
# burst_pair label client_bin: fresh processes, the cold burst, then the warm one.
burst_pair() {
  local label=$1 saved=$CLIENT_BIN
  CLIENT_BIN=$2
  start_drelk burst "$HTTP_PORT" notify
  CLIENT_BIN=$saved
  sleep "$BURST_IDLE_S"
  burst_ab "$label" cold "$DK_PORT"
  burst_ab "$label" warm "$DK_PORT"
  stop "$DK_CLI" "$DK_SRV"
}
burst_section() {
  for _ in $(seq "$BURST_ROUNDS"); do
    burst_pair "drelk" "$CLIENT_BIN"
    DK_SERVER_EXTRA=$'key_threads = 2\n' burst_pair "drelk, server key_threads = 2" "$CLIENT_BIN"
    if [ -n "${BASELINE_CLIENT:-}" ]; then
      SERVER_BIN=${BASELINE_SERVER:-$SERVER_BIN} burst_pair "baseline" "$BASELINE_CLIENT"
    fi
  done
  python3 - "$RESULTS" <<PY
import sys
from statistics import median
from collections import defaultdict
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
runs = defaultdict(list)
for r in rows:
    if r[0] == "burst":
        runs[(r[1], r[2])].append((float(r[3]), float(r[4]), int(r[5] or 0)))
print()
print("A burst after idle (ab -n $BURST_REQUESTS -c $BURST_CONCURRENCY through a forward, $HTTP_SERVER; fresh processes,"
      " $BURST_IDLE_S s idle, then cold and warm runs; medians of $BURST_ROUNDS rounds; times in ms)")
print("%-31s %9s %9s %9s %9s %7s %14s %12s" % ("client", "cold p50", "cold p99", "warm p50", "warm p99", "failed",
      "cold/warm p99", "per round"))
for label in ("baseline", "drelk", "drelk, server key_threads = 2"):
    cold, warm = runs.get((label, "cold")), runs.get((label, "warm"))
    if not cold or not warm: continue
    ratios = [c[1] / w[1] for c, w in zip(cold, warm) if w[1] > 0]
    ratio = median(x[1] for x in cold) / max(1e-9, median(x[1] for x in warm))
    print("%-31s %9.2f %9.2f %9.2f %9.2f %7d %14.2f %12s" % (label, median(x[0] for x in cold), median(x[1] for x in cold),
          median(x[0] for x in warm), median(x[1] for x in warm), sum(x[2] for x in cold + warm), ratio,
          "%.2f-%.2f" % (min(ratios), max(ratios)) if ratios else "-"))
    print("  %s: cold p99 / warm p99 %.2f, goal <= 1.20: %s" % (label, ratio, "met" if ratio <= 1.2 else "MISSED"))
PY
}
if [ "${BURST_ONLY:-0}" = 1 ]; then
  burst_section
  exit 0
fi

for _ in $(seq "$ROUNDS"); do bulk_round; done
for _ in $(seq "$ROUNDS"); do http_round; done

# Whether the pool did its work in each mode: CONNECT lines marked "(reused)".
start_drelk check "$HTTP_PORT" info
REUSE_CHECK=""
for mode in "plain 1" "plain 50" "reset 1"; do
  read -r close conc <<<"$mode"
  preload=""; [ "$close" = reset ] && preload="$WORK/rstclose.so"
  before=$(grep -c "CONNECT " "$WORK/client-check.log" || true)
  reused_before=$(grep -c "(reused)" "$WORK/client-check.log" || true)
  LD_PRELOAD=$preload timeout 60 ab -q -r -s 10 -n 1000 -c "$conc" "http://127.0.0.1:$DK_PORT$HTTP_PATH" >/dev/null 2>&1 || true
  total=$(( $(grep -c "CONNECT " "$WORK/client-check.log" || true) - before ))
  reused=$(( $(grep -c "(reused)" "$WORK/client-check.log" || true) - reused_before ))
  REUSE_CHECK+="$close close at concurrency $conc: $reused of $total requests on a reused tunnel; "
done
stop "$DK_CLI" "$DK_SRV"

start_drelk idle "$HOLD_PORT" notify
idle "drelk" "$DK_PORT" "$DK_SRV" "$DK_CLI"
stop "$DK_CLI" "$DK_SRV"

read -r RUN_BUSY1 RUN_TOTAL1 RUN_OURS1 < <(usage_ticks)
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$RESULTS" "$TICKS" <<PY
import sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
ticks = float(sys.argv[2])
print()
print("Machine: %d cores, load average %s before, %s after; busy %s%% in the 2 s before the run"
      " (processes over 5%% of a core then: %s);" % ($(nproc), "$LOAD_BEFORE", "$LOAD_AFTER", "$BUSY_BEFORE", "$OTHERS_BEFORE"))
busy, total, ours = $RUN_BUSY1 - $RUN_BUSY0, $RUN_TOTAL1 - $RUN_TOTAL0, $RUN_OURS1 - $RUN_OURS0
print("Over the run: machine busy %.0f%% of %.0f CPU-s; this benchmark's processes %.1f CPU-s, everything else %.1f CPU-s (%.1f%% of the machine)."
      % (100.0 * busy / max(1, total), total / ticks, ours / ticks, (busy - ours) / ticks, 100.0 * (busy - ours) / max(1, total)))
print("HTTP target: $HTTP_SERVER, a $HTTP_FILE_BYTES-byte file.")
print()
from statistics import median
from collections import defaultdict
def spread(values):
    return "%.0f-%.0f" % (min(values), max(values)) if len(values) > 1 else ""
print("Bulk (iperf3, %s s per run; medians of $ROUNDS rounds, Mbit/s range beside; up: iperf3 client -> server"
      " through the pair, down: -R)" % "$SECONDS_PER_RUN")
print("%-32s %-5s %9s %13s %13s %13s %8s" % ("pair", "dir", "Mbit/s", "range", "srv CPU s/GiB", "cli CPU s/GiB", "mach %"))
runs = defaultdict(list)
for r in rows:
    if r[0] != "bulk": continue
    name, d, bps, nbytes, s, c, mb, mt = r[1], r[2], float(r[3]), float(r[4]), int(r[5]), int(r[6]), int(r[7]), int(r[8])
    gib = nbytes / 2**30
    runs[(name, d)].append((bps, s / ticks / gib, c / ticks / gib, 100.0 * mb / max(1, mt)))
bulk, bulk_runs = {}, {}
bulk_cpu = {key: [x[1] for x in v] for key, v in runs.items()}
for key, v in runs.items():
    bulk[key] = median(x[0] for x in v)
    bulk_runs[key] = [x[0] for x in v]
    print("%-32s %-5s %9.0f %13s %13.2f %13.2f %8.0f" % (key[0], key[1], bulk[key] / 1e6, spread([x[0] / 1e6 for x in v]),
          median(x[1] for x in v), median(x[2] for x in v), median(x[3] for x in v)))
print()
print("Small HTTP requests (ab, one TCP connection per request, at most %s s per run; medians of $ROUNDS rounds; times in ms)"
      % "$HTTP_SECONDS_MAX")
print("%-38s %4s %8s %11s %7s %8s %8s %10s %10s %7s" % ("pair", "conc", "req/s", "range", "failed", "median", "p99",
      "srv us/req", "cli us/req", "mach %"))
runs = defaultdict(list)
for r in rows:
    if r[0] != "http": continue
    name, conc, rate, done, failed, p50, p99, s, c, mb, mt = r[1], int(r[2]), float(r[3]), int(r[4]), int(r[5] or 0), float(r[6]), float(r[7]), int(r[8]), int(r[9]), int(r[10]), int(r[11])
    per = lambda t: (t / ticks * 1e6 / done) if done else 0.0
    runs[(name, conc)].append((rate, failed, p50, p99, per(s), per(c), 100.0 * mb / max(1, mt)))
http, http_runs = {}, {}
http_fields = {key: {"srv": [x[4] for x in v], "p99": [x[3] for x in v]} for key, v in runs.items()}
for key, v in runs.items():
    http[key] = median(x[0] for x in v)
    http_runs[key] = [x[0] for x in v]
    print("%-38s %4d %8.0f %11s %7d %8.2f %8.2f %10.1f %10.1f %7.0f" % (key[0], key[1], http[key], spread([x[0] for x in v]),
          sum(x[1] for x in v), median(x[2] for x in v), median(x[3] for x in v), median(x[4] for x in v),
          median(x[5] for x in v), median(x[6] for x in v)))
print("(pool check, $REUSE_CHECK)".replace("; )", ")"))
print()
print("Idle tunnels (fresh processes, %s tunnels to an echo holder; RSS in KiB before (after a warm-up of %s tunnels;"
      " the fresh process in brackets) -> fresh -> after %s KiB each way -> after all closed;"
      " KiB per tunnel = growth over before / tunnels)" % ("$IDLE_TUNNELS", "$IDLE_WARMUP", $ECHO_BYTES // 1024))
idle = {}
for r in rows:
    if r[0] != "idle": continue
    name, n = r[1], max(1, int(r[2]))
    s0, sf, se, sc, c0, cf, ce, cc, p0, q0 = (int(x) for x in r[3:13])
    idle[name] = dict(n=n, s0=s0, sc=sc, c0=c0, cc=cc, sf=(sf - s0) / n, se=(se - s0) / n, cf=(cf - c0) / n, ce=(ce - c0) / n)
    print("%-22s %5d open: server (%6d) %6d -> %6d -> %6d -> %6d (fresh %5.1f, after traffic %5.1f KiB/tunnel);"
          " client (%6d) %6d -> %6d -> %6d -> %6d (fresh %5.1f, after traffic %5.1f)"
          % (name, n, p0, s0, sf, se, sc, idle[name]["sf"], idle[name]["se"], q0, c0, cf, ce, cc, idle[name]["cf"], idle[name]["ce"]))
print()
print("Ratios against the goals (this run: ratio of the medians, then the range of the per-round ratios)")
def goal(label, value, target, per_round=(), higher=True):
    if value is None:
        print("  %-64s    n/a" % label); return
    verdict = ""
    if target is not None:
        ok = value >= target if higher else value <= target
        verdict = "goal %s %.2f: %s" % (">=" if higher else "<=", target, "met" if ok else "MISSED")
    rng = "%.2f-%.2f" % (min(per_round), max(per_round)) if len(per_round) > 1 else ""
    print("  %-64s %6.2f %11s  %s" % (label, value, rng, verdict))
def ratio(a, b):
    return a / b if a is not None and b else None
def rounds(a, b):
    return [x / y for x, y in zip(a, b) if y] if a and b else ()
for d in ("up", "down"):
    for ref, target in (("socat x2 (no crypto)", 0.5),):
        goal("throughput %s / %s" % (d, ref), ratio(bulk.get(("drelk", d)), bulk.get((ref, d))), target,
             rounds(bulk_runs.get(("drelk", d)), bulk_runs.get((ref, d))))
for conc in (1, 50):
    for ours, ref, target in (("drelk (pool)", "socat x2 (no crypto)", None),
                              ("drelk (fresh tunnels)", "socat x2 (no crypto)", None)):
        goal("connections/s at concurrency %d, %s / %s" % (conc, ours.split(" ", 1)[1][1:-1], ref),
             ratio(http.get((ours, conc)), http.get((ref, conc))), target,
             rounds(http_runs.get((ours, conc)), http_runs.get((ref, conc))))

# The summary table: drelk and the plain two-hop relay, then the goals.
aes = float("$AES_S_PER_GIB")
def cpu_gib(name, d, which=1):
    v = [x for x in bulk_cpu.get((name, d), [])]
    return median(v) if v else None
def http_fig(name, conc, field):
    v = http_fields.get((name, conc), {}).get(field)
    return median(v) if v else None
def fmt(v, form="%.1f"):
    return form % v if v is not None else "-"
PLAIN, OURS = "libuv x2 (no crypto)", "drelk"
print()
print("Summary (this run; AES-128-GCM pass by openssl speed: %.3f CPU s/GiB)" % aes)
print("%-60s %22s %22s" % ("figure", "drelk", "libuv x2 (no crypto)"))
def row(label, ours, plain):
    print("%-60s %22s %22s" % (label, ours, plain))
def idle_fig(name, key):
    return fmt(idle[name][key]) if name in idle else "-"
def closed_fig(name, key0, key1):
    return "%.0f vs %.0f MB" % (idle[name][key1] / 1024, idle[name][key0] / 1024) if name in idle else "-"
row("server KiB per idle tunnel, fresh", idle_fig(OURS, "sf"), "-")
row("server KiB per idle tunnel after 256 KiB each way", idle_fig(OURS, "se"), "-")
row("client KiB per idle tunnel after 256 KiB each way", idle_fig(OURS, "ce"), "-")
row("server RSS after all closed vs before", closed_fig(OURS, "s0", "sc"), "-")
row("client RSS after all closed vs before", closed_fig(OURS, "c0", "cc"), "-")
row("server CPU s/GiB forward / reverse", "%s / %s" % (fmt(cpu_gib(OURS, "up"), "%.2f"), fmt(cpu_gib(OURS, "down"), "%.2f")),
    "%s / %s" % (fmt(cpu_gib(PLAIN, "up"), "%.2f"), fmt(cpu_gib(PLAIN, "down"), "%.2f")))
def tput(name, d):
    r = ratio(bulk.get((name, d)), bulk.get((PLAIN, d)))
    return fmt(r, "%.2f")
row("throughput vs the no-crypto two-hop relay, forward / reverse", "%s / %s" % (tput(OURS, "up"), tput(OURS, "down")),
    "1")
row("server CPU us per request (c=50; drelk with the pool)", fmt(http_fig("drelk (pool)", 50, "srv")),
    fmt(http_fig(PLAIN, 50, "srv")))
row("server CPU us per request, fresh tunnels (c=50)", fmt(http_fig("drelk (fresh tunnels)", 50, "srv")), "-")
row("p99 request time at c=50 (ms)", fmt(http_fig("drelk (pool)", 50, "p99")), fmt(http_fig(PLAIN, 50, "p99")))
print()
print("Goals (ratios from this run)")
if OURS in idle:
    goal("server KiB per idle tunnel after 256 KiB each way", idle[OURS]["se"], 16.0, higher=False)
    goal("client KiB per idle tunnel after 256 KiB each way", idle[OURS]["ce"], 16.0, higher=False)
    goal("server KiB per idle tunnel, fresh", idle[OURS]["sf"], 8.0, higher=False)
    goal("client KiB per idle tunnel, fresh", idle[OURS]["cf"], 8.0, higher=False)
    goal("server RSS after all closed / before", idle[OURS]["sc"] / max(1, idle[OURS]["s0"]), 1.2, higher=False)
    goal("client RSS after all closed / before", idle[OURS]["cc"] / max(1, idle[OURS]["c0"]), 1.2, higher=False)
for d in ("up", "down"):
    plain_cpu, ours_cpu = cpu_gib(PLAIN, d), cpu_gib(OURS, d)
    floor = plain_cpu + aes if plain_cpu is not None and aes > 0 else None
    goal("server CPU per GiB %s / floor (plain hop %s + AES pass %.3f)" % (d, fmt(plain_cpu, "%.3f"), aes),
         ratio(ours_cpu, floor), 1.15, higher=False)
    goal("throughput %s / libuv x2 (no crypto)" % d, ratio(bulk.get((OURS, d)), bulk.get((PLAIN, d))), 0.65,
         rounds(bulk_runs.get((OURS, d)), bulk_runs.get((PLAIN, d))))
goal("pooled server CPU per request / plain one-hop per connection (c=50)",
     ratio(http_fig("drelk (pool)", 50, "srv"), http_fig(PLAIN, 50, "srv")), 1.0, higher=False)
PY

http_proxy_section
burst_section
