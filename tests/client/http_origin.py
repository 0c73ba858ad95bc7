#!/usr/bin/env python3
"""A loopback HTTP/1.1 origin for the HTTP proxy port's tests.

Prints "origin listening on PORT" once bound, and "accepted N" for every new
connection. Paths:
  /text         a fixed text body with Content-Length
  /chunked      the same text as three chunks (Transfer-Encoding: chunked)
  /close        the same text delimited by the connection's close (HTTP/1.0 style)
  /headers      the request line and header fields as received, as the body
  /slow         the text after one second
  /big?mib=N    N MiB with Content-Length, printing "big sent K" after each MiB
  POST /echo    the request body (Content-Length or chunked) back with Content-Length
  /raw/NAME     the bytes of RAW[NAME] as they are, then the close: answers that a
                misbehaving origin sends (a second response smuggled behind a
                bodiless one, framing named by Connection, broken syntax)
"""
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TEXT = b"".join(b"line %d of the origin's text\n" % i for i in range(200))


# A whole response that must never reach the application: bytes sent where no
# body may be.
SMUGGLED = b"HTTP/1.1 200 OK\r\nX-Smuggled: yes\r\nContent-Length: 8\r\n\r\nsmuggled"
SMUGGLED_LENGTH = b"%d" % len(SMUGGLED)

# Lists are written piece by piece, a fifth of a second apart, so that the
# application has taken the first piece for a whole response before the next comes.
RAW = {
    "204-with-length": [b"HTTP/1.1 204 No Content\r\nContent-Length: " + SMUGGLED_LENGTH + b"\r\n\r\n", SMUGGLED],
    "304-with-length": [b"HTTP/1.1 304 Not Modified\r\nContent-Length: " + SMUGGLED_LENGTH + b"\r\n\r\n",
                        SMUGGLED],
    "204-chunked": [b"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n",
                    b"%x\r\n" % len(SMUGGLED) + SMUGGLED + b"\r\n0\r\n\r\n"],
    # Answers HEAD with a body all the same.
    "head-with-body": [b"HTTP/1.1 200 OK\r\nContent-Length: " + SMUGGLED_LENGTH + b"\r\n\r\n", SMUGGLED],
    "100-with-length": b"HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\n"
                       b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    "connection-names-te": b"HTTP/1.1 200 OK\r\nConnection: Transfer-Encoding\r\n"
                           b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "connection-names-length": b"HTTP/1.1 200 OK\r\nConnection: Content-Length\r\nContent-Length: 5\r\n\r\nhello",
    "status-999": b"HTTP/1.1 999 Odd\r\nContent-Length: 5\r\n\r\nhello",
    "status-0200": b"HTTP/1.1 0200 OK\r\nContent-Length: 5\r\n\r\nhello",
    "nul-in-reason": b"HTTP/1.1 200 O\x00K\r\nContent-Length: 5\r\n\r\nhello",
    "blank-before-colon": b"HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello",
    "folded-first-field": b"HTTP/1.1 200 OK\r\n X-Folded: 1\r\nContent-Length: 5\r\n\r\nhello",
    "version-2": b"HTTP/2.0 200 OK\r\nContent-Length: 5\r\n\r\nhello",
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_text(self, body, status=200):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path = self.path.split("?")[0]
        if path.startswith("/raw/") and path[5:] in RAW:
            self.close_connection = True
            raw = RAW[path[5:]]
            for i, piece in enumerate(raw if isinstance(raw, list) else [raw]):
                if i > 0:
                    time.sleep(0.2)
                self.wfile.write(piece)
                self.wfile.flush()
        elif path == "/text":
            self.send_text(TEXT)
        elif path == "/slow":
            time.sleep(1)
            self.send_text(TEXT)
        elif path == "/big":
            mib = int(self.path.split("mib=")[1])
            self.send_response(200)
            self.send_header("Content-Length", str(mib << 20))
            self.end_headers()
            block = b"b" * (1 << 20)
            for sent in range(1, mib + 1):
                self.wfile.write(block)
                print("big sent %d" % sent, flush=True)
        elif path == "/headers":
            self.send_text((self.requestline + "\n" + str(self.headers)).encode())
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            third = len(TEXT) // 3
            for piece in (TEXT[:third], TEXT[third:2 * third], TEXT[2 * third:]):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\nX-Trailer: dropped\r\n\r\n")
        elif path == "/close":
            self.close_connection = True
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(TEXT)
        else:
            self.send_text(b"no such page\n", 404)

    def do_POST(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            for _ in range(100000):
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        else:
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_text(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    accepted = 0
    lock = threading.Lock()

    def get_request(self):
        request = super().get_request()
        with self.lock:
            Server.accepted += 1
            print("accepted %d" % Server.accepted, flush=True)
        return request


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print("origin listening on %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
