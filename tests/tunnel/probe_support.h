// Helpers shared by the probe-reaction tests: the settings a test server gets,
// and probes sent on raw loopback connections.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/server_process.h"
#include "support/sockets.h"
#include "support/targets.h"
#include "support/test_client.h"
#include "support/wait.h"
#include "tunnel/probe_internal.h"

namespace dk_probe_test {

using dk_test::Bytes;
using dk_test::bytes_of;
using dk_test::connect_request;
using dk_test::local_port;
using dk_test::PatternStream;
using dk_test::ServerOptions;
using dk_test::ServerProcess;
using dk_test::settled;
using dk_test::TargetMode;
using dk_test::TargetOptions;
using dk_test::TargetServer;
using dk_test::tcp_queues;
using dk_test::TcpQueues;
using dk_test::TunnelClient;
using dk_test::wait_until;

using clock = std::chrono::steady_clock;

// Pseudo-random bytes, the same for the same seed.
inline Bytes random_bytes(size_t length, uint64_t seed) { return PatternStream(seed).next(length); }

inline ServerOptions options_for(const std::string& obfs, const std::string& reaction_config) {
    ServerOptions options;
    options.obfs = obfs;
    options.extra_config = reaction_config;
    return options;
}

inline std::string fallback_config(uint16_t port) {
    return "probe_reaction = fallback\nfallback = 127.0.0.1:" + std::to_string(port) + "\n";
}

// Sends `bytes` on a fresh loopback connection to `port`; -1 on failure.
inline int send_probe(uint16_t port, const Bytes& bytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Whether the peer ended the connection (FIN or RST) within `timeout_ms`.
inline bool peer_ended(int fd, int timeout_ms) {
    return wait_until(
        [&] {
            uint8_t byte;
            const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        },
        timeout_ms);
}

}  // namespace dk_probe_test
