// The listener of the real server: address forms, start-up failures, accepting
// both families on the unspecified IPv6 address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/server_process.h"
#include "support/sockets.h"
#include "support/test_client.h"

namespace {

using dk_test::Bytes;
using dk_test::ServerProcess;
using dk_test::TunnelClient;

// A loopback port held by a listener of the test's own for as long as it lives.
class HeldPort {
public:
    HeldPort() { fd_ = dk_test::bind_loopback(SOCK_STREAM, &port_, 1); }
    ~HeldPort() {
        if (fd_ >= 0) close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

TEST(Listener, UnspecifiedIpv6AddressAcceptsBothFamilies) {
    dk_test::ServerOptions options;
    options.listen_host = "::";
    // The free port is picked on 127.0.0.1 only; another test's socket on that port
    // of ::1 or another address can take it from the wildcard before the server
    // binds. Such a collision is the machine's, not the listener's: try another port.
    std::unique_ptr<ServerProcess> started;
    for (int attempt = 0; attempt < 5 && started == nullptr; ++attempt) {
        auto server = std::make_unique<ServerProcess>(options);
        if (server->start()) {
            started = std::move(server);
        } else {
            ASSERT_NE(server->log().find("address already in use"), std::string::npos) << server->log();
        }
    }
    ASSERT_NE(started, nullptr);
    ServerProcess& server = *started;
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        TunnelClient client;
        ASSERT_TRUE(client.connect(server.port(), host));
        ASSERT_TRUE(client.send(dk_test::ping_request()));
        EXPECT_EQ(client.recv_all_until_close(5000), Bytes{1});
    }
    // An IPv4 client shows up in its mapped form on the IPv6 socket.
    EXPECT_TRUE(server.wait_for_log("[server_tunnel-1] <INFO> New connection from: ::ffff:127.0.0.1")) << server.log();
    EXPECT_TRUE(server.wait_for_log("[server_tunnel-2] <INFO> New connection from: ::1")) << server.log();
}

// Each failure ends start-up with its own line and exit status 1.
TEST(Listener, StartUpFailuresExitWithStatusOne) {
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    const std::string port = std::to_string(dk_test::free_tcp_port());
    const struct {
        const char* name;
        std::string listen;
        std::string expected;
        std::string absent;
    } kCases[] = {
        // The bind succeeds (the library holds the error back); listening fails.
        {"port taken by another listener", "127.0.0.1:" + std::to_string(held.port()),
         "<ERR> Listen error address already in use", "Bind error"},
        {"host name", "localhost:" + port, "<ERR> Invalid listen address invalid argument", "Bind error"},
        {"bracketed IPv6 address", "[::1]:" + port, "<ERR> Invalid listen address invalid argument", "Bind error"},
        {"address of no local interface", "192.0.2.1:" + port, "<ERR> Bind error address not available",
         "Listen error"},
    };

    char dir_template[] = "/tmp/dk_listener_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string config = dir + "/drelk-server.conf";
        std::ofstream(config, std::ios::trunc)
            << "[drelk-server]\nlisten = " << c.listen << "\npsk = test-psk-0123456789\n";
        dk_test::RunResult result = dk_test::run_binary({"-c", config}, dir);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("[server_main] " + c.expected), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find(c.absent), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("TCP Fast Open enabled"), std::string::npos) << result.err;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
