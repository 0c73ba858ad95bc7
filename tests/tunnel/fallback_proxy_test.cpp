// The fallback relay's bound and the PROXY header it sends: a flood of probes
// against a fallback that never answers holds at most probe_fallback_max relays,
// and with fallback_proxy_protocol the fallback learns the prober's own address.
#include "probe_support.h"
#include "proxy/proxy_protocol.h"
#include "support/bystander.h"

namespace {

using namespace dk_probe_test;

size_t open_descriptors(pid_t pid) {
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// Connects to `host` (numeric, either family) and sends `bytes`; -1 on failure.
int send_probe_to(const char* host, uint16_t port, const Bytes& bytes) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return -1;
    }
    const int fd = socket(address.ss_family, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

std::string endpoint_text(const sockaddr_storage& address) {
    char buffer[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer);
        return std::string(buffer) + " " + std::to_string(ntohs(v4->sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer);
        return std::string(buffer) + " " + std::to_string(ntohs(v6->sin6_port));
    }
    return "none";
}

// 300 probes against a fallback that accepts and never reads or answers: the
// relays stop at probe_fallback_max, the rest drain up to probe_drain_max and are
// closed beyond it, so the server's descriptors stay bounded, and a genuine
// client is still served.
TEST(FallbackProxyTest, RelaysToAFallbackThatNeverAnswersAreBounded) {
    constexpr int kProbes = 300;
    constexpr size_t kFallbackMax = 16;
    constexpr size_t kDrainMax = 16;
    TargetOptions options;
    options.mode = TargetMode::sink;
    options.paused = true;
    options.keep_limit = 0;
    TargetServer silent(options);
    ASSERT_TRUE(silent.ok());
    ServerProcess server(options_for("off", fallback_config(silent.port()) + "probe_fallback_max = 16\n" +
                                                "probe_drain_max = 16\n"));
    ASSERT_TRUE(server.start()) << server.log();
    const size_t baseline = open_descriptors(server.pid());
    ASSERT_GT(baseline, 0u);

    std::vector<int> fds;
    for (int i = 0; i < kProbes; ++i) {
        const int fd = send_probe(server.port(), random_bytes(64, 100 + static_cast<uint64_t>(i)));
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    ASSERT_TRUE(server.wait_for_log("Handing over to the fallback", 20000, kProbes)) << server.log();
    ASSERT_TRUE(silent.wait_accepted(static_cast<int>(kFallbackMax)));
    // Every relay and drain is in place once the last probe was handed over.
    const size_t held = open_descriptors(server.pid());
    // Two per relay (prober and fallback) and a drained prober each; a few spare
    // for the resolver and the log.
    EXPECT_LE(held, baseline + 2 * kFallbackMax + kDrainMax + 4) << "baseline " << baseline;
    EXPECT_EQ(silent.accepted(), static_cast<int>(kFallbackMax));
    EXPECT_EQ(server.count_log("Fallback limit of 16 reached, draining"), kProbes - kFallbackMax);
    // Drains end at their deadline, so on a slow machine more than kDrainMax may
    // have drained in turn; every failure past the relays drained or was closed.
    EXPECT_EQ(server.count_log("Drain limit of 16 reached, closing") +
                  server.count_log("Draining until the handshake deadline"),
              kProbes - kFallbackMax);
    EXPECT_TRUE(dk_test::answers_ping(server.port()));
    for (int fd : fds) close(fd);
    EXPECT_TRUE(server.leak_check());
}

// The fallback gets a PROXY header naming the prober's own address and port and
// the address it reached, then every byte the prober sent, unchanged.
TEST(FallbackProxyTest, FallbackLearnsTheProbersAddressFromAProxyHeader) {
    struct Case {
        const char* name;
        const char* version;
        dk_proxy_version parse_as;
        const char* listen_host;
    };
    static constexpr Case kCases[] = {
        {"v1 over IPv4", "v1", DK_PROXY_V1, "127.0.0.1"},
        {"v2 over IPv4", "v2", DK_PROXY_V2, "127.0.0.1"},
        {"v1 over IPv6", "v1", DK_PROXY_V1, "::1"},
        {"v2 over IPv6", "v2", DK_PROXY_V2, "::1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TargetOptions target;
        target.mode = TargetMode::sink;
        TargetServer recorder(target);
        ASSERT_TRUE(recorder.ok());
        ServerOptions options = options_for(
            "off", fallback_config(recorder.port()) + "fallback_proxy_protocol = " + c.version + "\n");
        options.listen_host = c.listen_host;
        ServerProcess server(options);
        ASSERT_TRUE(server.start()) << server.log();
        EXPECT_EQ(server.count_log("Fallback connections start with a PROXY"), 1u);

        const Bytes probe = random_bytes(64, 7);
        const int fd = send_probe_to(c.listen_host, server.port(), probe);
        ASSERT_GE(fd, 0);
        sockaddr_storage prober{};
        socklen_t length = sizeof prober;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&prober), &length), 0);
        sockaddr_storage reached{};
        length = sizeof reached;
        ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&reached), &length), 0);

        ASSERT_TRUE(recorder.wait_accepted(1));
        auto connection = recorder.connection(0);
        ASSERT_TRUE(wait_until([&] { return connection->received.load() >= probe.size() + 16; }));
        ASSERT_TRUE(wait_until([&] {
            dk_proxy_header header{};
            const char* why = "";
            std::lock_guard lock(connection->mutex);
            const int n = dk_proxy_parse(connection->data.data(), connection->data.size(), c.parse_as, &header, &why);
            return n > 0 && connection->data.size() == static_cast<size_t>(n) + probe.size();
        }));
        std::lock_guard lock(connection->mutex);
        dk_proxy_header header{};
        const char* why = "";
        const int n = dk_proxy_parse(connection->data.data(), connection->data.size(), c.parse_as, &header, &why);
        ASSERT_GT(n, 0) << why;
        ASSERT_TRUE(header.has_addresses);
        EXPECT_EQ(endpoint_text(header.source), endpoint_text(prober));
        EXPECT_EQ(endpoint_text(header.destination), endpoint_text(reached));
        EXPECT_EQ(Bytes(connection->data.begin() + n, connection->data.end()), probe);
        close(fd);
        EXPECT_TRUE(server.leak_check());
    }
}

}  // namespace
