/*
 * Implements the test-side UDP peer and the frame helpers the UDP tests share. A peer is a
 * loopback datagram socket; recv and quiet both poll first, so a missing datagram turns into false
 * after a timeout rather than a hang. The reply builders make the exact bytes the server should
 * send the client. open_udp and send_batch drive a TunnelClient.
 */
#include "udp/udp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include "support/sockets.h"

namespace dk_test {

// bind_loopback fills port_ through the pointer; a negative fd marks failure, which ok() reports.
UdpPeer::UdpPeer(int family) { fd_ = bind_loopback(SOCK_DGRAM, &port_, -1, family == AF_INET6); }

UdpPeer::~UdpPeer() {
    if (fd_ >= 0) ::close(fd_);
}

bool UdpPeer::recv(Bytes& payload, sockaddr_storage* from, int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    // 65536 bytes holds any UDP payload, so recvfrom never truncates; the buffer shrinks to the
    // real count afterwards, and 0 is a valid empty datagram.
    payload.resize(65536);
    sockaddr_storage source{};
    socklen_t length = sizeof source;
    ssize_t n = recvfrom(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
    if (n < 0) return false;
    payload.resize(static_cast<size_t>(n));
    if (from != nullptr) *from = source;
    return true;
}

bool UdpPeer::quiet(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 0;
}

bool UdpPeer::send_to(const sockaddr_storage& to, std::span<const uint8_t> payload) {
    // sendto needs the address length of the family actually stored, not sizeof(sockaddr_storage).
    socklen_t length = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), length) ==
           static_cast<ssize_t>(payload.size());
}

uint16_t port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

namespace {

// Layout is type byte, raw address, port big-endian, payload; port 5000 gives bytes 0x13 0x88.
Bytes reply(uint8_t type, std::span<const uint8_t> address, uint16_t port, std::span<const uint8_t> payload) {
    Bytes out{type};
    out.insert(out.end(), address.begin(), address.end());
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port & 0xff));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace

Bytes reply_v4(uint16_t port, std::span<const uint8_t> payload) { return reply(4, kLoopback4, port, payload); }
Bytes reply_v6(uint16_t port, std::span<const uint8_t> payload) { return reply(6, kLoopback6, port, payload); }

bool open_udp(TunnelClient& client, const ServerProcess& server) {
    // Success requires exactly the one-byte reply 0 after the UDP request.
    return client.connect(server.port()) && client.send(udp_request()) && client.recv_exact(1) == Bytes{0};
}

bool send_batch(TunnelClient& client, std::initializer_list<Bytes> frames) {
    Bytes wire;
    for (const Bytes& frame : frames) {
        // Each frame is sealed on its own, then all go in one write.
        Bytes sealed = client.seal(frame);
        wire.insert(wire.end(), sealed.begin(), sealed.end());
    }
    return client.send_raw(wire);
}

bool answers_ping(const ServerProcess& server) {
    TunnelClient client;
    return client.connect(server.port()) && client.send(ping_request()) && client.recv_exact(1) == Bytes{1};
}

}  // namespace dk_test
