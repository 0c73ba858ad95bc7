#include "tunnel/tunnel.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "in_process.h"
#include "log/log.h"
#include "support/server_process.h"
#include "support/test_client.h"
#include "tunnel/tunnel_internal.h"

namespace {

using dk_test::Bytes;
using dk_test::InProcessTunnel;
using dk_test::ServerProcess;
using dk_test::TunnelClient;

class SendPath : public InProcessTunnel {
protected:
    void SetUp() override {
        dk_log_set_mask(dk_log_mask_from_name("verbose"));
        InProcessTunnel::SetUp();
    }
    void TearDown() override {
        InProcessTunnel::TearDown();
        dk_log_set_mask(DK_LOG_DEFAULT_MASK);
    }
};

// Two writes in flight: the older one only frees its bytes when it completes, the
// tracked one decides (here: a final reply, which closes the tunnel). Everything
// reaches the client in order, the end-of-stream chunk included.
TEST_F(SendPath, EveryWriteArrivesInOrderAndOnlyTheLatestDecides) {
    constexpr size_t kBig = 32 << 20;  // far more than the socket buffers hold
    Bytes big(kBig);
    for (size_t i = 0; i < kBig; ++i) big[i] = static_cast<uint8_t>(i * 7);

    ASSERT_NE(dk_server_tunnel_send_to_client(tunnel_, big.data(), big.size()), nullptr);
    dk_write_request* eof_write = dk_server_tunnel_send_to_client(tunnel_, nullptr, 0);
    ASSERT_NE(eof_write, nullptr);
    EXPECT_EQ(tunnel_->incoming_write, eof_write);
    static constexpr uint8_t kFinal = 1;
    ASSERT_TRUE(abort_connection_with_data(tunnel_, &kFinal, 1));
    EXPECT_TRUE(tunnel_->aborted);

    Bytes received, tail;
    bool eof = false, closed = false;
    std::thread reader([&] {
        received = client_.recv_exact(kBig, 20000);
        eof = client_.recv_eof(5000);
        tail = client_.recv_exact(1, 5000);
        closed = client_.wait_closed(5000);
    });
    bool torn_down = run_until([&] { return !tunnel_alive(); }, 20000);
    reader.join();

    EXPECT_TRUE(torn_down);
    EXPECT_EQ(received, big);
    EXPECT_TRUE(eof);
    EXPECT_EQ(tail, Bytes{1});
    EXPECT_TRUE(closed);
}

// A failed write to the client ends the tunnel with a warning naming the error...
TEST_F(SendPath, FailedWriteEndsTunnelWithWarning) {
    client_.reset();
    testing::internal::CaptureStderr();
    static constexpr uint8_t kData[] = {'x'};
    ASSERT_NE(dk_server_tunnel_send_to_client(tunnel_, kData, 1), nullptr);
    bool torn_down = run_until([&] { return !tunnel_alive(); });
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(torn_down);
    EXPECT_NE(log.find("Incoming socket write error: "), std::string::npos) << log;
    // No target connection: the descriptor shown is -1.
    EXPECT_NE(log.find(", outgoing_socket: -1"), std::string::npos) << log;
    EXPECT_EQ(log.find("ctx->aborted: true"), std::string::npos) << log;
}

// ...but a final reply ends the tunnel whatever its write did, without that warning.
TEST_F(SendPath, FailedFinalReplyEndsTunnelWithoutWriteWarning) {
    client_.reset();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(abort_connection_with_network_error(tunnel_, 100, "DNS Failed"));
    bool torn_down = run_until([&] { return !tunnel_alive(); });
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(torn_down);
    EXPECT_NE(log.find("abort_connection_with_network_error: DNS Failed"), std::string::npos) << log;
    EXPECT_NE(log.find("ctx->aborted: true"), std::string::npos) << log;
    EXPECT_EQ(log.find("Incoming socket write error"), std::string::npos) << log;
}

// Error replies: status 2, the code, the text's length and the text; no text sends
// "Unknown error" and logs "N/A".
TEST_F(SendPath, ErrorReplyCarriesCodeAndText) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(abort_connection_with_network_error(tunnel_, 6, nullptr));
    Bytes reply;
    std::thread reader([&] { reply = client_.recv_all_until_close(5000); });
    run_until([&] { return !tunnel_alive(); });
    reader.join();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply, dk_test::error_reply(6, "Unknown error"));
    EXPECT_EQ(reply.size(), 16u);
    EXPECT_NE(log.find("abort_connection_with_network_error: N/A"), std::string::npos) << log;
}

// Against the real server from here on.

TEST(TunnelServer, PingIsAnsweredWithOneThenClosedAndIdsCountFromOne) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        TunnelClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send(dk_test::ping_request()));
        EXPECT_EQ(client.recv_all_until_close(5000), Bytes{1});
        EXPECT_TRUE(client.closed());
        const std::string tag = "[server_tunnel-" + std::to_string(i) + "] ";
        EXPECT_TRUE(server.wait_for_log(tag + "<INFO> New connection from: 127.0.0.1")) << server.log();
        EXPECT_TRUE(server.wait_for_log(tag + "<VERBOSE> DK_COMMAND_PING")) << server.log();
        EXPECT_TRUE(server.wait_for_log(tag + "<VERBOSE> ctx->aborted: true")) << server.log();
        EXPECT_TRUE(server.wait_for_log(tag + "<VERBOSE> cleanup")) << server.log();
    }
    EXPECT_EQ(server.count_log("[server_tunnel-0]"), 0u);
    EXPECT_TRUE(server.leak_check()) << server.log();
}

// Only decrypted data moves the timer off the handshake time: a silent client and
// one that sends only its salt are both closed after 10 s.
TEST(TunnelServer, ClientsWithoutDecryptableDataTimeOutAfterTenSeconds) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    TunnelClient silent, salt_only;
    ASSERT_TRUE(silent.connect(server.port()));
    ASSERT_TRUE(salt_only.connect(server.port()));
    Bytes wire = salt_only.seal(dk_test::ping_request());
    ASSERT_TRUE(salt_only.send_raw({wire.data(), DK_SALT_SIZE + 5}));

    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(silent.wait_closed(8000));
    EXPECT_TRUE(silent.wait_closed(6000));
    EXPECT_TRUE(salt_only.wait_closed(2000));
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::seconds(9));
    EXPECT_TRUE(server.wait_for_log("<INFO> Connection timeout before handshake", 2000, 2)) << server.log();
    EXPECT_EQ(server.count_log("Connection timeout before handshake"), 2u);
    EXPECT_TRUE(silent.raw_received().empty());
    EXPECT_TRUE(salt_only.raw_received().empty());
    EXPECT_TRUE(server.leak_check()) << server.log();
}

// Many tunnels open at once, each answered on its own.
TEST(TunnelServer, FiveHundredConcurrentPingsAreAllAnswered) {
    constexpr int kClients = 500;
    dk_test::ServerOptions options;
    options.args = {"-l", "info"};
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();

    std::vector<std::unique_ptr<TunnelClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TunnelClient>());
        ASSERT_TRUE(clients.back()->connect(server.port())) << i;
    }
    // All open at the same time before anything is asked.
    ASSERT_TRUE(server.wait_for_log("New connection from: ", 20000, kClients)) << server.count_log("New connection");
    for (auto& client : clients) ASSERT_TRUE(client->send(dk_test::ping_request()));

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int answered = 0;
    for (auto& client : clients) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (client->recv_all_until_close(static_cast<int>(left.count())) == Bytes{1} && client->closed()) ++answered;
    }
    EXPECT_EQ(answered, kClients);
    EXPECT_TRUE(server.leak_check()) << server.log().substr(0, 4000);
}

}  // namespace
