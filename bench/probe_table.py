#!/usr/bin/env python3
"""What a stranger without the PSK sees, for each probe reaction side by side with
the fallback web server alone.

    bench/probe_table.py [BUILD_DIR]      (default build/release; needs drelk-server
                                           and drelk-client built there)

Starts, on 127.0.0.1 only: Python's http.server as the fallback, and drelk-server
with probe_reaction close, drain and fallback, each with obfs off and http. A
genuine first chunk is captured from drelk-client --ping (pointed at a listener of
ours), sent once to each server (answered: a genuine use) and then replayed as a
probe. Every probe runs at once; each cell is what came back (bytes), how the
connection ended (FIN, RST, or silence until the window closed) and when.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

WINDOW = 14.0
PSK = "probe-table-psk-0123456789"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pattern(length, seed):
    out = bytearray()
    x = seed * 0x9E3779B97F4A7C15 + 1
    while len(out) < length:
        x = (x * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        out.append(x >> 56)
    return bytes(out)


def client_hello():
    return (bytes([0x16, 0x03, 0x01, 0x00, 0x2D, 0x01, 0x00, 0x00, 0x29, 0x03, 0x03]) + pattern(32, 99) +
            bytes([0x00, 0x00, 0x02, 0xC0, 0x2F, 0x01, 0x00, 0x00, 0x00]))


def start_web(root):
    """Python's http.server in a process of its own, serving `root`."""
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1"], cwd=root,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port)
    return proc, port


def wait_listening(port):
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)


def capture_first_chunk(client_bin, workdir, obfs):
    """The bytes drelk-client --ping sends first, caught by a listener of ours."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    conf = os.path.join(workdir, f"client-{obfs}.conf")
    with open(conf, "w") as f:
        f.write(f"[drelk-client]\nserver = 127.0.0.1:{listener.getsockname()[1]}\npsk = {PSK}\n"
                f"obfs = {obfs}\nsocks = off\n")
    proc = subprocess.Popen([client_bin, "-c", conf, "--ping"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    listener.settimeout(10)
    conn, _ = listener.accept()
    conn.settimeout(1)
    data = b""
    try:
        while True:
            block = conn.recv(65536)
            if not block:
                break
            data += block
    except socket.timeout:
        pass
    conn.close()
    listener.close()
    proc.send_signal(signal.SIGTERM)
    proc.wait()
    return data


def start_server(server_bin, workdir, name, obfs, extra):
    port = free_port()
    conf = os.path.join(workdir, f"{name}.conf")
    with open(conf, "w") as f:
        f.write(f"[drelk-server]\nlisten = 127.0.0.1:{port}\npsk = {PSK}\nobfs = {obfs}\n{extra}")
    log = open(os.path.join(workdir, f"{name}.log"), "w")
    proc = subprocess.Popen([server_bin, "-c", conf, "-l", "info"], stdout=subprocess.DEVNULL, stderr=log)
    wait_listening(port)
    return proc, port


def genuine_use(port, first):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(first)
        s.recv(4096)


def probe(port, payload):
    """Connects, sends, and waits for the end: (bytes received, end, seconds)."""
    data = b""
    start = time.monotonic()
    with socket.socket() as s:
        s.connect(("127.0.0.1", port))
        if payload:
            s.sendall(payload)
        while True:
            left = WINDOW - (time.monotonic() - start)
            if left <= 0:
                return data, "silence", time.monotonic() - start
            s.settimeout(left)
            try:
                block = s.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                return data, "RST", time.monotonic() - start
            if not block:
                return data, "FIN", time.monotonic() - start
            data += block


def run_probes(targets):
    """Every probe at once, each on a thread of its own."""
    results = [None] * len(targets)

    def run(i, port, payload):
        results[i] = probe(port, payload)

    threads = [threading.Thread(target=run, args=(i, port, payload)) for i, (port, payload) in enumerate(targets)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def cell(result):
    data, end, seconds = result
    text = f"{len(data)} B + " if data else ""
    return text + (end if end == "silence" else f"{end} {seconds:.1f} s")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    server_bin = os.path.join(build, "src", "drelk-server")
    client_bin = os.path.join(build, "src", "client", "drelk-client")
    workdir = tempfile.mkdtemp(prefix="dk-probe-table-")
    with open(os.path.join(workdir, "index.html"), "w") as f:
        f.write("<html><body>an ordinary site</body></html>\n")
    web, web_port = start_web(workdir)
    procs = [web]
    first = {obfs: capture_first_chunk(client_bin, workdir, obfs) for obfs in ("off", "http")}

    probes = [
        ("nothing", lambda obfs: b""),
        ("38 random bytes", lambda obfs: pattern(38, 38)),
        ("39 random bytes", lambda obfs: pattern(39, 39)),
        ("64 random bytes", lambda obfs: pattern(64, 64)),
        ("GET / head", lambda obfs: b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: probe/1.0\r\nAccept: */*\r\n\r\n"),
        ("TLS ClientHello", lambda obfs: client_hello()),
        ("head without blank line", lambda obfs: b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"),
        ("replayed first chunk", lambda obfs: first[obfs]),
    ]
    modes = []
    for reaction, extra in (("close", ""), ("drain", "probe_reaction = drain\n"),
                            ("fallback", f"probe_reaction = fallback\nfallback = 127.0.0.1:{web_port}\n")):
        for obfs in ("off", "http"):
            proc, port = start_server(server_bin, workdir, f"{reaction}-{obfs}", obfs, extra)
            procs.append(proc)
            genuine_use(port, first[obfs])
            modes.append((f"{reaction}, obfs {obfs}", port, obfs))
    targets = []
    for _, make in probes:
        for _, port, obfs in modes:
            targets.append((port, make(obfs)))
        targets.append((web_port, make("off")))
        targets.append((web_port, make("http")))
    results = run_probes(targets)
    for proc in procs:
        proc.send_signal(signal.SIGTERM)
        proc.wait()

    columns = [name for name, _, _ in modes] + ["web alone (off bytes)", "web alone (http bytes)"]
    print("| probe | " + " | ".join(columns) + " |")
    print("|---" * (len(columns) + 1) + "|")
    per_row = len(columns)
    for r, (name, _) in enumerate(probes):
        row = results[r * per_row:(r + 1) * per_row]
        print(f"| {name} | " + " | ".join(cell(x) for x in row) + " |")
    print(f"\n(window {WINDOW:.0f} s; logs in {workdir})")


if __name__ == "__main__":
    main()
