#!/usr/bin/env bash
# How fast drelk-client moves off a server that stops answering, and whether its
# choice then stays put: three drelk-servers on loopback, one client with all three
# and a short check interval, a loopback target behind them.
#
#   bash bench/failover.sh
#
#   BUILD_DIR (build/release), ROUNDS (5), CHECK_INTERVAL (1, seconds),
#   CHECK_TIMEOUT (1, seconds), HOLD_INTERVALS (10: how many check intervals the
#   choice is watched after the stopped server is resumed) can be overridden from
#   the environment; KEEP_LOGS=<dir> keeps the processes' logs there.
#
# Each round starts a fresh client, waits until every server has been checked,
# sends a probe request every PROBE_MS (20) ms through the SOCKS5 port (each with
# a 5 s limit, several in flight), SIGSTOPs the server the client uses, and takes
# the recovery time: from the SIGSTOP to the answer of the first probe sent after
# it that succeeds. Then the server is resumed (SIGCONT) and the "Switched to server" lines
# are counted: during the stop, and during HOLD_INTERVALS intervals afterwards
# (anything there is flapping).
#
# Prints per round and the median recovery time with the check interval and
# timeout used, and the switch counts.
#
# Traffic stays on 127.0.0.1; every loop is bounded; every process started here is
# stopped (and resumed first) by its pid.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build/release}
ROUNDS=${ROUNDS:-5}
CHECK_INTERVAL=${CHECK_INTERVAL:-1}
CHECK_TIMEOUT=${CHECK_TIMEOUT:-1}
HOLD_INTERVALS=${HOLD_INTERVALS:-10}
PROBE_MS=${PROBE_MS:-20}
SERVER_BIN=$BUILD/src/drelk-server
CLIENT_BIN=$BUILD/src/client/drelk-client
PSK=failover-bench-psk-0123

if [ ! -x "$SERVER_BIN" ] || [ ! -x "$CLIENT_BIN" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j2 --target drelk-server drelk-client >/dev/null
fi

WORK=$(mktemp -d /tmp/dk_failover_XXXXXX)
SERVER_PIDS=()
OTHER_PIDS=()
cleanup() {
  for pid in "${SERVER_PIDS[@]}"; do kill -CONT "$pid" 2>/dev/null || true; done
  for pid in "${SERVER_PIDS[@]}" "${OTHER_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${SERVER_PIDS[@]}" "${OTHER_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${KEEP_LOGS:-}" ] && cp "$WORK"/*.log "$KEEP_LOGS"/ 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_listening() {  # port
  for _ in $(seq 1 500); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.01
  done
  echo "nothing listens on $1" >&2
  return 1
}
wait_log() {  # file needle count
  for _ in $(seq 1 1000); do
    [ "$(grep -cF -- "$2" "$1" 2>/dev/null || true)" -ge "$3" ] && return 0
    sleep 0.01
  done
  echo "no '$2' (x$3) in $1" >&2
  return 1
}

# The target: reads what comes, answers "ok" and closes.
TARGET_PORT=$(free_port)
python3 - "$TARGET_PORT" <<'EOF' &
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(256)
def serve(c):
    try:
        c.settimeout(10); c.recv(4096); c.sendall(b"ok")
    except OSError:
        pass
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
EOF
OTHER_PIDS+=($!)
wait_listening "$TARGET_PORT"

SERVER_PORTS=()
for i in 0 1 2; do
  port=$(free_port)
  printf '[drelk-server]\nlisten = 127.0.0.1:%s\npsk = %s\n' "$port" "$PSK" >"$WORK/server$i.conf"
  "$SERVER_BIN" -c "$WORK/server$i.conf" -l notify 2>"$WORK/server$i.log" &
  SERVER_PIDS+=($!)
  SERVER_PORTS+=("$port")
  wait_listening "$port"
done

# The prober: a request every PROBE_MS ms from the moment it starts; prints when
# (monotonic, seconds) the first request sent after `since` (a monotonic time read
# from a file once it exists) came back with the target's answer, then exits.
cat >"$WORK/probe.py" <<'EOF'
import os, socket, struct, sys, threading, time
socks_port, target_port, probe_ms, mark_path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
found = threading.Event()
first = [None]
lock = threading.Lock()
def one(sent):
    try:
        c = socket.create_connection(("127.0.0.1", socks_port), timeout=5)
        c.settimeout(5)
        c.sendall(b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
                  struct.pack(">H", target_port) + b"probe")
        data = b""
        while len(data) < 14:
            chunk = c.recv(64)
            if not chunk:
                break
            data += chunk
        c.close()
        if data[12:14] != b"ok":
            return
    except OSError:
        return
    try:
        since = float(open(mark_path).read())
    except (OSError, ValueError):
        return
    done = time.monotonic()
    if sent >= since:
        with lock:
            if first[0] is None or done < first[0]:
                first[0] = done
        found.set()
deadline = time.monotonic() + 60
while not found.is_set() and time.monotonic() < deadline:
    threading.Thread(target=one, args=(time.monotonic(),), daemon=True).start()
    time.sleep(probe_ms / 1000)
time.sleep(0.2)  # a request sent a little earlier may still finish
print("%.6f" % first[0] if first[0] is not None else "none")
os._exit(0)
EOF

now() { python3 -c 'import time; print("%.6f" % time.monotonic())'; }

RECOVERIES=()
STOP_SWITCHES=()
HOLD_SWITCHES=()
HOLD_SECONDS=$(python3 -c "print($CHECK_INTERVAL * $HOLD_INTERVALS)")
echo "Check interval ${CHECK_INTERVAL} s, check timeout ${CHECK_TIMEOUT} s, ${ROUNDS} rounds, probe every ${PROBE_MS} ms"
for round in $(seq 1 "$ROUNDS"); do
  conf="$WORK/client$round.conf"
  log="$WORK/client$round.log"
  {
    echo "[drelk-client]"
    for port in "${SERVER_PORTS[@]}"; do echo "server = 127.0.0.1:$port"; done
    echo "psk = $PSK"
    echo "socks = 127.0.0.1:0"
    echo "check_interval = $CHECK_INTERVAL"
    echo "check_timeout = $CHECK_TIMEOUT"
  } >"$conf"
  "$CLIENT_BIN" -c "$conf" -l verbose 2>"$log" &
  client_pid=$!
  OTHER_PIDS+=("$client_pid")
  wait_log "$log" "SOCKS5 listening on 127.0.0.1:" 1
  socks_port=$( (grep -o 'SOCKS5 listening on 127.0.0.1:[0-9]*' "$log" || true) | head -1 | sed 's/.*://')
  for port in "${SERVER_PORTS[@]}"; do wait_log "$log" "Check of 127.0.0.1:$port: " 3; done

  rm -f "$WORK/mark"
  python3 "$WORK/probe.py" "$socks_port" "$TARGET_PORT" "$PROBE_MS" "$WORK/mark" >"$WORK/probe.out" &
  probe_pid=$!
  OTHER_PIDS+=("$probe_pid")
  sleep 0.3
  chosen=$( (grep -o 'Switched to server [^ ]*' "$log" || true) | tail -1 | sed 's/.* //')
  [ -n "$chosen" ] || chosen="127.0.0.1:${SERVER_PORTS[0]}"
  victim=""
  for i in 0 1 2; do [ "127.0.0.1:${SERVER_PORTS[$i]}" = "$chosen" ] && victim=${SERVER_PIDS[$i]}; done
  switches_before=$(grep -c "Switched to server" "$log" || true)
  stopped_at=$(now)
  kill -STOP "$victim"
  echo "$stopped_at" >"$WORK/mark"
  wait "$probe_pid" || true
  first_ok=$(cat "$WORK/probe.out")
  wait_log "$log" "Switched to server" $((switches_before + 1)) || true
  switches_stop=$(( $(grep -c "Switched to server" "$log" || true) - switches_before ))
  kill -CONT "$victim"
  resumed_switches=$(grep -c "Switched to server" "$log" || true)
  sleep "$HOLD_SECONDS"
  switches_hold=$(( $(grep -c "Switched to server" "$log" || true) - resumed_switches ))
  kill "$client_pid"
  wait "$client_pid" 2>/dev/null || true

  if [ "$first_ok" = "none" ]; then
    echo "round $round: stopped $chosen, no request succeeded within 60 s" >&2
    recovery=nan
  else
    recovery=$(python3 -c "print('%.0f' % (($first_ok - $stopped_at) * 1000))")
    RECOVERIES+=("$recovery")
  fi
  STOP_SWITCHES+=("$switches_stop")
  HOLD_SWITCHES+=("$switches_hold")
  echo "round $round: ${switches_before} switches before the stop; stopped $chosen; recovered in ${recovery} ms; switches while stopped ${switches_stop}," \
       "in the ${HOLD_SECONDS} s after resuming ${switches_hold}"
done

python3 - "$CHECK_INTERVAL" "$CHECK_TIMEOUT" "${#RECOVERIES[@]}" "${RECOVERIES[@]}" -- \
  "${STOP_SWITCHES[@]}" -- "${HOLD_SWITCHES[@]}" <<'EOF'
import statistics, sys
args = sys.argv[1:]
interval, timeout, n = float(args[0]), float(args[1]), int(args[2])
rec = [float(x) for x in args[3:3 + n]]
rest = args[3 + n:]
sep = rest.index("--", 1)
stop = [int(x) for x in rest[1:sep]]
hold = [int(x) for x in rest[sep + 1:]]
if rec:
    print("Recovery from a stopped server: median %.0f ms (min %.0f, max %.0f) over %d rounds;"
          " check interval %.3g s, timeout %.3g s: median / (interval + timeout) = %.2f"
          % (statistics.median(rec), min(rec), max(rec), len(rec), interval, timeout,
             statistics.median(rec) / ((interval + timeout) * 1000)))
print("Switches: %d while a server was stopped (%d rounds), %d after it was resumed (flapping)"
      % (sum(stop), len(stop), sum(hold)))
EOF
