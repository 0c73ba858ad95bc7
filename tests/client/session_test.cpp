// A session as an application sees it through the real binaries: a SOCKS5 client
// that sends its greeting, request and first bytes in one write, on fresh and on kept
// tunnels, gets every later byte and its end of stream carried too.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client_process.h"
#include "local_peers.h"
#include "support/server_process.h"

namespace dk_test {
namespace {

bool read_exact(int fd, char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        const ssize_t r = recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

TEST(ClientSession, FirstBytesWithTheRequestThenMore) {
    ServerProcess server(ServerOptions{});
    ASSERT_TRUE(server.start()) << server.log();
    TcpTarget collect(TcpTarget::kCollect);
    ClientOptions options;
    options.server = "127.0.0.1:" + std::to_string(server.port());
    ClientProcess client(options);
    ASSERT_TRUE(client.start()) << client.log();

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round == 0 ? "fresh tunnel" : "kept tunnel");
        const int fd = connect_local(client.socks_port());
        ASSERT_GE(fd, 0);
        // Greeting, CONNECT 127.0.0.1:<port>, and the application's first bytes.
        std::string first = {5,
                             1,
                             0,
                             5,
                             1,
                             0,
                             1,
                             127,
                             0,
                             0,
                             1,
                             static_cast<char>(collect.port() >> 8),
                             static_cast<char>(collect.port() & 0xff)};
        first += "early";
        ASSERT_EQ(send(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
        char replies[2 + 10];
        ASSERT_TRUE(read_exact(fd, replies, sizeof replies)) << client.log();
        EXPECT_EQ(replies[1], 0);  // no authentication
        EXPECT_EQ(replies[3], 0);  // succeeded
        ASSERT_EQ(send(fd, "later", 5, 0), 5);
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(read_to_end(fd), "got 10") << client.log();
        close(fd);
        ASSERT_TRUE(client.wait_for_log("Session closed", 5000, static_cast<size_t>(round + 1))) << client.log();
    }
    EXPECT_GE(client.count_log("(reused)"), 1u) << client.log();
    EXPECT_TRUE(client.leak_check()) << client.log();
}

}  // namespace
}  // namespace dk_test
