// The idle pool: how many tunnels it keeps, which it lends, and when it lets one go
// (expiry, the server dropping it). Real tunnels to a loopback socket that accepts
// only when a test wants to end a connection from the server's side.
#include "client/pool.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "client/io.h"
#include "client/tunnel.h"
#include "support/sockets.h"

namespace {

class ClientPool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_EQ(uv_loop_init(&loop_), 0);
        listen_fd_ = dk_test::bind_loopback(SOCK_STREAM, &port_, 16);
        ASSERT_GE(listen_fd_, 0);
        ASSERT_EQ(dk_client_parse_address("127.0.0.1", port_, &server_), 0);
    }
    void TearDown() override {
        dk_client_pool_free(pool_);
        uv_run(&loop_, UV_RUN_DEFAULT);  // close callbacks
        EXPECT_EQ(uv_loop_close(&loop_), 0);
        for (int fd : accepted_) close(fd);
        close(listen_fd_);
    }

    dk_client_tunnel* open() {
        const dk_client_tunnel_settings settings = {reinterpret_cast<sockaddr*>(&server_), "h", "pool-psk", false};
        dk_client_tunnel* tunnel = dk_client_tunnel_open(&loop_, &settings);
        EXPECT_NE(tunnel, nullptr);
        return tunnel;
    }
    // Runs the loop until `done` (bounded in turns and time).
    template <class Done>
    bool run_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int i = 0; i < 100000 && !done(); ++i) {
            if (std::chrono::steady_clock::now() > deadline) break;
            uv_run(&loop_, UV_RUN_NOWAIT);
            pollfd p{uv_backend_fd(&loop_), POLLIN, 0};
            poll(&p, 1, 10);
        }
        return done();
    }
    // Takes the oldest pending connection on the server's side and ends it.
    void server_closes_one() {
        pollfd p{listen_fd_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        const int fd = accept(listen_fd_, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        close(fd);
    }

    uv_loop_t loop_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    sockaddr_storage server_{};
    std::vector<int> accepted_;
    dk_client_pool* pool_ = nullptr;
};

TEST_F(ClientPool, KeepsAtMostItsBoundAndLendsTheNewestFirst) {
    pool_ = dk_client_pool_new(&loop_, 2, 60000);
    dk_client_tunnel* tunnels[3] = {open(), open(), open()};
    for (auto* tunnel : tunnels) dk_client_pool_put(pool_, tunnel);
    EXPECT_EQ(dk_client_pool_size(pool_), 2u);  // the third was closed
    EXPECT_EQ(dk_client_pool_take(pool_), tunnels[1]);
    EXPECT_EQ(dk_client_pool_take(pool_), tunnels[0]);
    EXPECT_EQ(dk_client_pool_take(pool_), nullptr);
    dk_client_tunnel_close(tunnels[0]);
    dk_client_tunnel_close(tunnels[1]);
}

TEST_F(ClientPool, IdleTunnelsExpire) {
    pool_ = dk_client_pool_new(&loop_, 4, 1);
    dk_client_pool_put(pool_, open());
    dk_client_pool_put(pool_, open());
    EXPECT_TRUE(run_until([&] { return dk_client_pool_size(pool_) == 0; }));
    EXPECT_EQ(dk_client_pool_take(pool_), nullptr);
}

// While the pool is in use, a parked tunnel outlives the quiet-time limit (up to
// the busy limit); once the pool goes quiet, it goes. The assertion about the busy
// spell holds only if the loop never stalled for the quiet-time limit between two
// uses: a machine too busy for that skips instead of failing.
TEST_F(ClientPool, IdleTunnelsStayWhileThePoolIsInUse) {
    constexpr uint64_t kQuietMs = 200;
    pool_ = dk_client_pool_new(&loop_, 4, kQuietMs, 600000);
    dk_client_pool_put(pool_, open());  // kept aside the whole time
    dk_client_pool_put(pool_, open());  // lent and taken back, over and over
    uv_update_time(&loop_);
    const uint64_t start = uv_now(&loop_);
    uint64_t last_use = start;
    uint64_t longest_gap = 0;
    const bool busy_spell = run_until([&] {
        const uint64_t now = uv_now(&loop_);
        longest_gap = std::max(longest_gap, now - last_use);
        last_use = now;
        dk_client_tunnel* lent = dk_client_pool_take(pool_);
        if (lent != nullptr) dk_client_pool_put(pool_, lent);
        return now - start >= 3 * kQuietMs || dk_client_pool_size(pool_) < 2;
    });
    ASSERT_TRUE(busy_spell);
    if (longest_gap >= kQuietMs) GTEST_SKIP() << "the loop stalled " << longest_gap << " ms between two uses";
    EXPECT_EQ(dk_client_pool_size(pool_), 2u);
    // Quiet now: both go.
    EXPECT_TRUE(run_until([&] { return dk_client_pool_size(pool_) == 0; }));
}

TEST_F(ClientPool, ATunnelTheServerDropsLeavesThePool) {
    pool_ = dk_client_pool_new(&loop_, 4, 60000);
    dk_client_tunnel* first = open();
    dk_client_tunnel* second = open();
    dk_client_pool_put(pool_, first);
    dk_client_pool_put(pool_, second);
    server_closes_one();  // the first tunnel's connection
    ASSERT_TRUE(run_until([&] { return dk_client_pool_size(pool_) == 1; }));
    dk_client_tunnel* left = dk_client_pool_take(pool_);
    EXPECT_EQ(left, second);
    dk_client_tunnel_close(left);
}

// The server's end of stream (or a reset, or a stray byte) already in the socket
// but not yet read through the loop: the pool does not lend that tunnel, since a
// request written into it could not be known to have been ignored.
TEST_F(ClientPool, ATunnelEndedBeforeTheLoopReadItIsNotLent) {
    enum Way { kClose, kReset, kByte };
    static constexpr struct {
        const char* name;
        Way way;
    } kCases[] = {{"end of stream", kClose}, {"reset", kReset}, {"a byte on an idle tunnel", kByte}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        pool_ = dk_client_pool_new(&loop_, 4, 60000);
        dk_client_tunnel* older = open();
        dk_client_tunnel* newer = open();
        dk_client_pool_put(pool_, older);
        dk_client_pool_put(pool_, newer);
        int server_side[2];
        for (int& fd : server_side) {
            pollfd p{listen_fd_, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1);
            fd = accept(listen_fd_, nullptr, nullptr);
            ASSERT_GE(fd, 0);
        }
        // Both connections are up: the loop reports the connects (and nothing else yet).
        for (int i = 0; i < 10; ++i) {
            uv_run(&loop_, UV_RUN_NOWAIT);
            pollfd p{uv_backend_fd(&loop_), POLLIN, 0};
            poll(&p, 1, 10);
        }
        if (c.way == kReset) {
            const linger abort_now{1, 0};
            setsockopt(server_side[1], SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
        }
        if (c.way == kByte) {
            ASSERT_EQ(send(server_side[1], "x", 1, MSG_NOSIGNAL), 1);
        } else {
            close(server_side[1]);
            server_side[1] = -1;
        }
        // Arrived in the newer tunnel's socket; the loop has not run since.
        for (int i = 0; i < 500 && dk_client_tunnel_idle_open(newer); ++i) poll(nullptr, 0, 10);
        ASSERT_FALSE(dk_client_tunnel_idle_open(newer));
        EXPECT_TRUE(dk_client_tunnel_idle_open(older));
        ASSERT_EQ(dk_client_pool_size(pool_), 2u);
        dk_client_tunnel* lent = dk_client_pool_take(pool_);
        EXPECT_EQ(lent, older);
        EXPECT_EQ(dk_client_pool_size(pool_), 0u);
        if (lent != nullptr) dk_client_tunnel_close(lent);
        dk_client_pool_free(pool_);
        pool_ = nullptr;
        for (int fd : server_side) {
            if (fd >= 0) close(fd);
        }
    }
}

}  // namespace
