/*
 * Loopback socket helpers for the tests. bind_loopback asks the kernel for a port and reads it
 * back through local_port. unacknowledged and tcp_queues report what the kernel still holds for a
 * connection, one through an ioctl on the socket and the other by scanning the text of
 * /proc/net/tcp.
 */
#include "support/sockets.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace dk_test {

int bind_loopback(int type, uint16_t* port, int backlog, bool ipv6) {
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, type, 0);
    if (fd < 0) return -1;
    // The zero-filled storage leaves the port at 0, so bind lets the kernel choose one.
    sockaddr_storage storage{};
    socklen_t length;
    if (ipv6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        length = sizeof *address;
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *address;
    }
    // A port that reads back as 0 counts as a failed bind as well.
    const uint16_t bound = bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 ? local_port(fd) : 0;
    // On any failure the socket is closed and *port is left untouched.
    if (bound == 0 || (backlog >= 0 && listen(fd, backlog) != 0)) {
        close(fd);
        return -1;
    }
    *port = bound;
    return fd;
}

uint16_t local_port(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return 0;
}

int unacknowledged(int fd) {
    int queued = -1;
    // SIOCOUTQ on a TCP socket reports send-queue bytes the peer has not acknowledged. Failure of
    // the ioctl gives -1.
    return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

TcpQueues tcp_queues(uint16_t local_port, uint16_t remote_port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        unsigned local = 0, remote = 0, state = 0;
        unsigned long long tx = 0, rx = 0;
        // The format skips the slot number and both hex addresses, and reads the local port,
        // remote port, state and the tx:rx queue pair, all in hex. Only /proc/net/tcp is read, so
        // IPv6 connections are never found.
        if (std::sscanf(line.c_str(), " %*d: %*8x:%4x %*8x:%4x %2x %llx:%llx", &local, &remote, &state, &tx, &rx) != 5)
            continue;
        constexpr unsigned kEstablished = 1;
        if (state != kEstablished || local != local_port || (remote_port != 0 && remote != remote_port)) continue;
        // The first matching line wins. With remote_port 0, several connections on the same local
        // port leave the choice to the table's order.
        return TcpQueues{true, static_cast<uint16_t>(remote), tx, rx};
    }
    return {};
}

}  // namespace dk_test
