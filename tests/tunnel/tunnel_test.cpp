#include "tunnel/tunnel.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "in_process.h"
#include "log/log.h"
#include "support/server_process.h"
#include "support/sockets.h"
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

// One rule after every write, in each direction: a write the socket takes at once
// does what the completion of a queued one does. The tunnel re-arms its idle timer
// (it starts with the 10 s handshake timer), the side the write was for reads again,
// and a tunnel back in INIT takes its next request.
struct AfterWriteCase {
    const char* name;
    bool to_target;      // a write to the target (else to the client)
    bool queued;         // more than the socket takes at once
    bool connected;      // a target connection in CONNECTED (else the tunnel is in INIT)
    bool client_reads;   // expected: the client, paused before, is read again
    bool target_reads;   // expected: the target, not read before, is read
};

void PrintTo(const AfterWriteCase& c, std::ostream* os) { *os << c.name; }

class AfterWrite : public InProcessTunnel, public testing::WithParamInterface<AfterWriteCase> {
protected:
    void SetUp() override {
        InProcessTunnel::SetUp();
        if (HasFatalFailure() || !GetParam().connected) return;
        // The target: a loopback connection whose far end this test holds.
        uint16_t port = 0;
        int listener = dk_test::bind_loopback(SOCK_STREAM, &port, 1);
        ASSERT_GE(listener, 0);
        int near_end = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(near_end, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        far_end_ = accept(listener, nullptr, nullptr);
        close(listener);
        ASSERT_GE(far_end_, 0);
        auto* outgoing = new uv_tcp_t{};
        ASSERT_EQ(uv_tcp_init(&loop_, outgoing), 0);
        ASSERT_EQ(uv_tcp_open(outgoing, near_end), 0);
        outgoing->data = tunnel_;
        tunnel_->outgoing = outgoing;
        dk_server_tunnel_set_stage(tunnel_, DK_SERVER_TUNNEL_STAGE_CONNECTING);
        dk_server_tunnel_set_stage(tunnel_, DK_SERVER_TUNNEL_STAGE_CONNECTED);
        for (auto stage : {DK_OUTGOING_STAGE_RESOLVING, DK_OUTGOING_STAGE_CONNECTING, DK_OUTGOING_STAGE_CONNECTED}) {
            dk_server_tunnel_set_outgoing_stage(tunnel_, stage);
        }
    }
    void TearDown() override {
        InProcessTunnel::TearDown();
        if (far_end_ >= 0) close(far_end_);
    }
    bool target_reading() const {
        return tunnel_->outgoing != nullptr && uv_is_active(reinterpret_cast<uv_handle_t*>(tunnel_->outgoing));
    }
    int far_end_ = -1;
};

TEST_P(AfterWrite, WriteTakenAtOnceDoesWhatItsCompletionDoes) {
    const AfterWriteCase& c = GetParam();
    constexpr size_t kBig = 32 << 20;  // far more than the socket buffers hold
    const size_t size = c.queued ? kBig : 100;
    Bytes bytes(size, 0x42);
    dk_server_tunnel_pause_client(tunnel_);
    ASSERT_FALSE(target_reading());

    // The far end of a queued write reads it all, so that its completion comes.
    std::thread reader;
    if (c.to_target) {
        auto* copy = static_cast<uint8_t*>(std::malloc(size));
        std::memcpy(copy, bytes.data(), size);
        ASSERT_TRUE(dk_server_tunnel_write_outgoing(tunnel_, copy, size));
        EXPECT_EQ(tunnel_->outgoing_write != nullptr, c.queued);
        reader = std::thread([&] {
            std::vector<uint8_t> sink(64 * 1024);
            size_t got = 0;
            while (got < size) {
                const ssize_t n = recv(far_end_, sink.data(), sink.size(), 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
        });
    } else {
        ASSERT_NE(dk_server_tunnel_send_to_client(tunnel_, bytes.data(), size), nullptr);
        EXPECT_EQ(tunnel_->incoming_write != nullptr, c.queued);
        reader = std::thread([&] { (void)client_.recv_exact(size, 20000); });
    }
    run_until([&] { return tunnel_->incoming_write == nullptr && tunnel_->outgoing_write == nullptr; }, 20000);
    reader.join();

    EXPECT_GT(uv_timer_get_due_in(tunnel_->timer), 10000u);
    EXPECT_EQ(tunnel_->incoming_reading, c.client_reads);
    EXPECT_EQ(target_reading(), c.target_reads);
}

INSTANTIATE_TEST_SUITE_P(
    SendPath, AfterWrite,
    testing::Values(
        // To the client in INIT: the next request is read (a batch still being written
        // to a target that then closed had paused the client).
        AfterWriteCase{"ClientAtOnceInInit", false, false, false, true, false},
        AfterWriteCase{"ClientQueuedInInit", false, true, false, true, false},
        // To the client while relaying: the target, paused by its last read, reads again.
        AfterWriteCase{"ClientAtOnceConnected", false, false, true, false, true},
        AfterWriteCase{"ClientQueuedConnected", false, true, true, false, true},
        // To the target: the client, paused by the batch, reads again.
        AfterWriteCase{"TargetAtOnce", true, false, true, true, false},
        AfterWriteCase{"TargetQueued", true, true, true, true, false}),
    [](const testing::TestParamInfo<AfterWriteCase>& info) { return std::string(info.param.name); });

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
