// Peers of drelk-client on loopback for the tests that start the real binaries: a
// TCP target of a fixed behaviour, and blocking helpers for a local connection.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "support/sockets.h"

namespace dk_test {

// A TCP target on loopback, in a thread of its own, that behaves one of three ways.
class TcpTarget {
public:
    enum Mode {
        kBanner,   // speaks first, then echoes until the end of stream, then closes
        kCollect,  // reads to the end of stream, then answers with the byte count and closes
        kSilent,   // closes at once without a byte
    };
    explicit TcpTarget(Mode mode) : mode_(mode) {
        fd_ = bind_loopback(SOCK_STREAM, &port_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~TcpTarget() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            if (mode_ == kBanner) send(c, "hello\n", 6, MSG_NOSIGNAL);
            size_t total = 0;
            char buffer[65536];
            for (int i = 0; mode_ != kSilent && i < 1000; ++i) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 5000) != 1) break;
                const ssize_t n = recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                total += static_cast<size_t>(n);
                if (mode_ == kBanner) send(c, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
            }
            if (mode_ == kCollect) {
                const std::string answer = "got " + std::to_string(total);
                send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            close(c);
        }
    }
    Mode mode_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline int connect_local(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything until the peer closes (bounded); "<timeout>" when it never does.
inline std::string read_to_end(int fd) {
    std::string out;
    char buffer[65536];
    for (int i = 0; i < 1000; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return out + "<timeout>";
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace dk_test
