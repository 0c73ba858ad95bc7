// Loopback sockets for the tests: one bound to a port the kernel picks, and what
// the kernel holds for a connection on its way between two processes.
#pragma once
#include <cstdint>

namespace dk_test {

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM, optionally with SOCK_NONBLOCK)
// bound to a port the kernel picks on 127.0.0.1, or ::1 with `ipv6`; the port is
// stored in *port. A stream socket with `backlog` >= 0 listens as well. -1 on
// failure, with nothing left open.
int bind_loopback(int type, uint16_t* port, int backlog = -1, bool ipv6 = false);

// The local port of a bound socket (0 when unknown).
uint16_t local_port(int fd);

// Bytes sent on a TCP socket that the peer's kernel has not acknowledged yet: 0
// once everything is in its receive queue. -1 when unknown.
int unacknowledged(int fd);

// What the kernel holds for one established IPv4 TCP connection on this machine,
// from /proc/net/tcp: bytes not yet acknowledged by the peer (tx) and bytes not
// yet read by the application (rx).
struct TcpQueues {
    bool found = false;
    uint16_t remote_port = 0;
    uint64_t tx = 0;
    uint64_t rx = 0;
};

// The connection whose local port is `local_port` and, unless 0, whose remote
// port is `remote_port`.
TcpQueues tcp_queues(uint16_t local_port, uint16_t remote_port);

}  // namespace dk_test
