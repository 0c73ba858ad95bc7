// The relay against the real binary: how the target's end or failure reaches the
// client, flow control in both directions (measured in bytes held back, not in
// time), bulk transfer and many tunnels at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <string>
#include <vector>

#include "support/dns_server.h"
#include "support/server_process.h"
#include "support/targets.h"
#include "support/test_client.h"
#include "support/transfer.h"
#include "support/wait.h"

namespace {

using dk_test::Bytes;
using dk_test::bytes_of;
using dk_test::connect_request;
using dk_test::DnsServer;
using dk_test::error_reply;
using dk_test::pattern_hash;
using dk_test::PatternSender;
using dk_test::PatternStream;
using dk_test::receive_hash;
using dk_test::ServerOptions;
using dk_test::ServerProcess;
using dk_test::settled;
using dk_test::TargetMode;
using dk_test::TargetOptions;
using dk_test::TargetServer;
using dk_test::TunnelClient;

constexpr uint64_t MiB = 1024 * 1024;
#ifdef DK_SANITIZE_BUILD
constexpr uint64_t kVolume = 16 * MiB;
#else
constexpr uint64_t kVolume = 64 * MiB;
#endif

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dns_.ok());
        ServerOptions options;
        // Numeric hosts need no name server; this one only keeps anything that
        // slipped through on this machine.
        options.nameserver = dns_.address();
        server_ = std::make_unique<ServerProcess>(options);
        ASSERT_TRUE(server_->start()) << server_->log();
    }
    void TearDown() override {
        EXPECT_TRUE(server_->leak_check()) << server_->log();
        EXPECT_EQ(dns_.queries(), 0);
    }

    std::unique_ptr<TunnelClient> open(int rcvbuf = 0) {
        auto client = std::make_unique<TunnelClient>();
        EXPECT_TRUE(client->connect(server_->port()));
        if (rcvbuf > 0) setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        // A server that never reads again fails a send instead of hanging the test.
        timeval limit{60, 0};
        setsockopt(client->fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        return client;
    }

    DnsServer dns_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(RelayTest, TargetEndingBeforeAnsweringIsReportedToTheClient) {
    struct Case {
        const char* name;
        TargetMode mode;
        uint8_t command;
        Bytes reply;
    };
    const Case cases[] = {
        {"closed, no reuse", TargetMode::close_without_answer, 1, error_reply(255, "end of file")},
        {"closed, reuse", TargetMode::close_without_answer, 5, error_reply(101, "Remote EOF")},
        {"reset, no reuse", TargetMode::reset, 1, error_reply(4, "connection reset by peer")},
        {"reset, reuse", TargetMode::reset, 5, error_reply(4, "connection reset by peer")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TargetOptions options;
        options.mode = c.mode;
        TargetServer target(options);
        ASSERT_TRUE(target.ok());
        auto client = open();
        ASSERT_TRUE(client->send(connect_request(c.command, "127.0.0.1", target.port())));
        EXPECT_EQ(client->recv_all_until_close(), c.reply);
        EXPECT_TRUE(client->closed());
    }
    // A reset read from the target is an everyday event, not worth a warning. (One
    // that arrives before the connect completes fails the connect, which warns.)
    EXPECT_EQ(server_->count_log("<WARN> Outgoing socket read error"), 0u) << server_->log();
}

TEST_F(RelayTest, TargetEndingAfterAnsweringWithoutReuseClosesTheConnection) {
    TargetOptions options;
    options.mode = TargetMode::answer_then_close;
    options.expect = 5;
    options.answer = bytes_of("the answer");
    TargetServer target(options);
    ASSERT_TRUE(target.ok());

    auto client = open();
    ASSERT_TRUE(client->send(connect_request(1, "127.0.0.1", target.port(), "", bytes_of("query"))));
    Bytes expected{0};
    expected.insert(expected.end(), options.answer.begin(), options.answer.end());
    EXPECT_EQ(client->recv_exact(expected.size()), expected);
    EXPECT_TRUE(client->wait_closed());
    EXPECT_FALSE(client->recv_eof(0)) << "no end-of-stream chunk without reuse";
}

// A target that stops reading makes the server stop reading from the client:
// what the client can push is bounded by socket buffers, far below what it tries.
TEST_F(RelayTest, TargetThatStopsReadingHoldsTheClientBack) {
    constexpr uint64_t kAttempt = 64 * MiB;
    constexpr uint64_t kBound = 32 * MiB;
    TargetOptions options;
    options.mode = TargetMode::sink;
    options.paused = true;
    options.keep_limit = 0;
    TargetServer sink(options);
    ASSERT_TRUE(sink.ok());

    auto client = open();
    ASSERT_TRUE(client->send(connect_request(1, "127.0.0.1", sink.port())));
    {
        PatternSender sender(*client, 7, kAttempt, /*eof_after=*/true);
        uint64_t held = settled([&] { return sender.sent.load(); });
        EXPECT_FALSE(sender.done);
        EXPECT_LT(held, kBound);

        // Once the target reads again, everything arrives, in order.
        sink.set_paused(false);
        ASSERT_TRUE(sink.wait_closed(0, 120000));
    }
    EXPECT_EQ(sink.received(), kAttempt);
    EXPECT_EQ(sink.connection(0)->hash, pattern_hash(7, kAttempt));
}

// A client that stops reading makes the server stop reading from the target.
TEST_F(RelayTest, ClientThatStopsReadingHoldsTheTargetBack) {
    constexpr uint64_t kAttempt = 64 * MiB;
    constexpr uint64_t kBound = 32 * MiB;
    TargetOptions options;
    options.mode = TargetMode::source;
    options.source_bytes = kAttempt;
    options.seed = 11;
    TargetServer source(options);
    ASSERT_TRUE(source.ok());

    auto client = open(64 * 1024);
    ASSERT_TRUE(client->send(connect_request(1, "127.0.0.1", source.port())));
    ASSERT_TRUE(source.wait_accepted(1));
    uint64_t held = settled([&] { return source.sent(); });
    EXPECT_LT(held, kBound);

    ASSERT_EQ(client->recv_exact(1), Bytes{0});
    uint64_t received = 0;
    std::string hash = receive_hash(*client, kAttempt, &received, 120000);
    EXPECT_EQ(received, kAttempt);
    EXPECT_EQ(hash, pattern_hash(11, kAttempt));
    EXPECT_TRUE(client->wait_closed());
}

TEST_F(RelayTest, BulkTransferBothWaysThroughOneTunnel) {
    TargetServer echo;
    ASSERT_TRUE(echo.ok());
    auto client = open();
    ASSERT_TRUE(client->send(connect_request(1, "127.0.0.1", echo.port())));

    uint64_t received = 0;
    std::string hash;
    {
        PatternSender sender(*client, 3, kVolume, /*eof_after=*/true);
        ASSERT_EQ(client->recv_exact(1), Bytes{0});
        hash = receive_hash(*client, kVolume, &received, 60000);
    }
    EXPECT_EQ(received, kVolume);
    EXPECT_EQ(hash, pattern_hash(3, kVolume));
    EXPECT_TRUE(client->wait_closed());
    EXPECT_EQ(echo.received(), kVolume);
}

TEST_F(RelayTest, TwoHundredTunnelsEchoTheirOwnData) {
    constexpr int kTunnels = 200;
    TargetServer echo;
    ASSERT_TRUE(echo.ok());
    std::vector<std::unique_ptr<TunnelClient>> clients;
    std::vector<Bytes> payloads;
    for (int i = 0; i < kTunnels; ++i) {
        clients.push_back(open());
        payloads.push_back(PatternStream(100 + i).next(1000 + 97 * i));
        ASSERT_TRUE(clients.back()->send(connect_request(1, "127.0.0.1", echo.port(), "", payloads.back())));
    }
    for (int i = 0; i < kTunnels; ++i) {
        SCOPED_TRACE(i);
        Bytes expected{0};
        expected.insert(expected.end(), payloads[i].begin(), payloads[i].end());
        EXPECT_EQ(clients[i]->recv_exact(expected.size(), 30000), expected);
        ASSERT_TRUE(clients[i]->send_eof());
    }
    for (auto& client : clients) EXPECT_TRUE(client->wait_closed(30000));
    EXPECT_EQ(echo.accepted(), kTunnels);
}

}  // namespace
