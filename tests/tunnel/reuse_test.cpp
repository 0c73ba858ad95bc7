// The reuse cycle against the real binary: a request with command 5 ends when both
// directions have ended, whichever ends first, and the tunnel then serves the next
// request on the same encrypted stream with a status byte of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/dns_server.h"
#include "support/server_process.h"
#include "support/targets.h"
#include "support/test_client.h"

namespace {

using dk_test::Bytes;
using dk_test::bytes_of;
using dk_test::connect_request;
using dk_test::DnsMode;
using dk_test::DnsRecord;
using dk_test::DnsServer;
using dk_test::ServerOptions;
using dk_test::ServerProcess;
using dk_test::TargetMode;
using dk_test::TargetOptions;
using dk_test::TargetServer;
using dk_test::TunnelClient;

Bytes with_status(const Bytes& data) {
    Bytes out{0};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TargetOptions answering(const Bytes& answer, size_t expect) {
    TargetOptions options;
    options.mode = TargetMode::answer_then_close;
    options.answer = answer;
    options.expect = expect;
    return options;
}

class ReuseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dns_.ok());
        ServerOptions options;
        options.nameserver = dns_.address();
        server_ = std::make_unique<ServerProcess>(options);
        ASSERT_TRUE(server_->start()) << server_->log();
        ASSERT_TRUE(client_.connect(server_->port()));
    }
    void TearDown() override { EXPECT_TRUE(server_->leak_check()) << server_->log(); }

    // One request whose client ends first: payload and end of stream at once; the
    // echo target answers the end of stream with its own after echoing.
    void echo_round(uint16_t port, const Bytes& payload) {
        ASSERT_TRUE(client_.send(connect_request(5, "127.0.0.1", port, "", payload)));
        ASSERT_TRUE(client_.send_eof());
        EXPECT_EQ(client_.recv_exact(1 + payload.size()), with_status(payload));
        EXPECT_TRUE(client_.recv_eof());
    }

    // One request whose target ends first: the client receives the answer and the
    // end-of-stream chunk, then sends its own.
    void answer_round(uint16_t port, const Bytes& query, const Bytes& answer) {
        ASSERT_TRUE(client_.send(connect_request(5, "127.0.0.1", port, "", query)));
        EXPECT_EQ(client_.recv_exact(1 + answer.size()), with_status(answer));
        EXPECT_TRUE(client_.recv_eof());
        ASSERT_TRUE(client_.send_eof());
    }

    DnsServer dns_;
    std::unique_ptr<ServerProcess> server_;
    TunnelClient client_;
};

TEST_F(ReuseTest, ClientEndingFirstReturnsTheTunnelToInitOnceTheTargetEnds) {
    TargetServer echo;
    ASSERT_TRUE(echo.ok());
    echo_round(echo.port(), bytes_of("first request"));
    echo_round(echo.port(), bytes_of("second request, same stream"));
    EXPECT_TRUE(echo.wait_closed(1));
    EXPECT_EQ(server_->count_log("CONNECT command from user"), 2u);
    EXPECT_EQ(server_->count_log("Duplicated salt"), 0u);

    // Back in INIT, a ping is answered and ends the tunnel.
    ASSERT_TRUE(client_.send(dk_test::ping_request()));
    EXPECT_EQ(client_.recv_all_until_close(), Bytes{1});
}

TEST_F(ReuseTest, TargetEndingFirstLeavesItHalfOpenUntilTheClientEnds) {
    Bytes query = bytes_of("ping?");
    Bytes answer = bytes_of("pong!");
    TargetServer target(answering(answer, query.size()));
    ASSERT_TRUE(target.ok());

    ASSERT_TRUE(client_.send(connect_request(5, "127.0.0.1", target.port(), "", query)));
    EXPECT_EQ(client_.recv_exact(1 + answer.size()), with_status(answer));
    EXPECT_TRUE(client_.recv_eof());
    // Only the target's direction has ended: the server keeps its side open.
    EXPECT_FALSE(target.wait_closed(0, 200));
    ASSERT_TRUE(server_->wait_for_log("Change stage to read closed"));

    ASSERT_TRUE(client_.send_eof());
    EXPECT_TRUE(target.wait_closed(0));
    EXPECT_TRUE(target.connection(0)->eof);
    EXPECT_TRUE(server_->wait_for_log("Outgoing socket already read closed, full close now"));

    answer_round(target.port(), query, answer);
    EXPECT_EQ(target.accepted(), 2);
}

TEST_F(ReuseTest, FiftyRequestsInARowOnOneTunnel) {
    TargetServer echo;
    Bytes answer = bytes_of("answered");
    TargetServer answerer(answering(answer, 1));
    ASSERT_TRUE(echo.ok());
    ASSERT_TRUE(answerer.ok());
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        std::string text = "request " + std::to_string(i);
        if (i % 2 == 0) {
            echo_round(echo.port(), bytes_of(text));
        } else {
            answer_round(answerer.port(), bytes_of(text), answer);
        }
        if (HasFailure()) break;
    }
    EXPECT_EQ(echo.accepted() + answerer.accepted(), 50);
    EXPECT_EQ(server_->count_log("New connection from"), 1u);
    EXPECT_EQ(server_->count_log("CONNECT command from user"), 50u);
}

// The client's end of stream while the lookup still runs, with nothing kept: it is
// answered with an end of stream at once and the tunnel (even one without reuse)
// waits in INIT for its next request. The late answer finds the lookup detached.
TEST_F(ReuseTest, EndOfStreamWhileResolvingEndsTheRequestOnly) {
    TargetServer echo;
    ASSERT_TRUE(echo.ok());
    dns_.set("slow.test", DnsRecord{DnsMode::answer, {"127.0.0.1"}, {}, 300});
    dns_.set("quick.test", DnsRecord{DnsMode::answer, {"127.0.0.1"}, {}});

    ASSERT_TRUE(client_.send(connect_request(1, "slow.test", echo.port())));
    ASSERT_TRUE(server_->wait_for_log("Start DNS lookup: slow.test"));
    ASSERT_TRUE(client_.send_eof());
    EXPECT_TRUE(client_.recv_eof());
    EXPECT_EQ(dns_.answered(), 0);
    EXPECT_TRUE(server_->wait_for_log("No queue data, abort now"));

    // The next request, once the late answer has left the name server, is looked
    // up on the same channel and so answered after it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (dns_.answered() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Bytes payload = bytes_of("next request");
    ASSERT_TRUE(client_.send(connect_request(5, "quick.test", echo.port(), "", payload)));
    ASSERT_TRUE(client_.send_eof());
    EXPECT_EQ(client_.recv_exact(1 + payload.size()), with_status(payload));
    EXPECT_TRUE(client_.recv_eof());
    EXPECT_EQ(echo.accepted(), 1);
    EXPECT_EQ(server_->count_log("ares_resolver completed"), 1u) << server_->log();
}

}  // namespace
