// Test side of a UDP association: a plain loopback UDP socket standing for the
// peers a client talks to, and helpers to open an association and build frames.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <initializer_list>
#include <span>

#include "support/server_process.h"
#include "support/test_client.h"

namespace dk_test {

inline constexpr uint8_t kLoopback4[4] = {127, 0, 0, 1};
inline constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A UDP socket bound to port 0 of 127.0.0.1 (AF_INET) or ::1 (AF_INET6).
class UdpPeer {
public:
    explicit UdpPeer(int family = AF_INET);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    // One datagram (waiting at most timeout_ms); false on timeout.
    bool recv(Bytes& payload, sockaddr_storage* from = nullptr, int timeout_ms = 5000);
    // True when no datagram arrives within timeout_ms.
    bool quiet(int timeout_ms = 300);
    bool send_to(const sockaddr_storage& to, std::span<const uint8_t> payload);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Port of an IPv4 or IPv6 socket address, host byte order.
uint16_t port_of(const sockaddr_storage& address);

// The server-to-client frame for a datagram from 127.0.0.1 or ::1.
Bytes reply_v4(uint16_t port, std::span<const uint8_t> payload);
Bytes reply_v6(uint16_t port, std::span<const uint8_t> payload);

// Connects, asks for a UDP association and reads its one-byte reply 0.
bool open_udp(TunnelClient& client, const ServerProcess& server);

// Wire bytes of several frames sealed back to back, sent in one write so that
// the server decrypts them as one batch.
bool send_batch(TunnelClient& client, std::initializer_list<Bytes> frames);

// The server can still serve a new connection: a ping is answered with 1.
bool answers_ping(const ServerProcess& server);

}  // namespace dk_test
