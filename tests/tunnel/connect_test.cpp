// The connect path against the real binary: the lookup through the server's
// resolver (a test name server stands in for the system's), the connect to the
// first address, the payload kept meanwhile, and every failure's error reply.
// The fallback lookup (no c-ares channel) runs on an in-process tunnel.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "in_process.h"
#include "log/log.h"
#include "support/dns_server.h"
#include "support/server_process.h"
#include "support/targets.h"
#include "support/test_client.h"
#include "support/wait.h"

namespace {

using dk_test::Bytes;
using dk_test::bytes_of;
using dk_test::connect_request;
using dk_test::DnsMode;
using dk_test::DnsRecord;
using dk_test::DnsServer;
using dk_test::error_reply;
using dk_test::ServerOptions;
using dk_test::ServerProcess;
using dk_test::TargetMode;
using dk_test::TargetOptions;
using dk_test::TargetServer;
using dk_test::TunnelClient;
using dk_test::wait_until;

constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_AAAA = 28;

using dk_test::with_status;

class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dns_.ok()); }
    void TearDown() override {
        if (server_ != nullptr) {
            EXPECT_TRUE(server_->leak_check()) << server_->log();
        }
    }

    void start_server(bool ipv6 = false) {
        ServerOptions options;
        options.nameserver = dns_.address();
        options.ipv6 = ipv6;
        server_ = std::make_unique<ServerProcess>(options);
        ASSERT_TRUE(server_->start()) << server_->log();
    }

    std::unique_ptr<TunnelClient> open() {
        auto client = std::make_unique<TunnelClient>();
        EXPECT_TRUE(client->connect(server_->port()));
        return client;
    }

    DnsServer dns_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(ConnectTest, NamedTargetIsLookedUpConnectedAndEchoedWithOneStatusByte) {
    TargetServer echo;
    ASSERT_TRUE(echo.ok());
    dns_.set("echo.test", DnsRecord{DnsMode::answer, {"127.0.0.1"}, {}});
    start_server();

    auto client = open();
    Bytes first = bytes_of("first bytes, behind the header");
    ASSERT_TRUE(client->send(connect_request(1, "echo.test", echo.port(), "alice", first)));
    EXPECT_EQ(client->recv_exact(1 + first.size()), with_status(first));
    Bytes second = bytes_of("later bytes carry no status byte");
    ASSERT_TRUE(client->send(second));
    EXPECT_EQ(client->recv_exact(second.size()), second);

    // The echo target answers the end of stream with its own; without reuse that
    // ends the tunnel: the connection closes with no end-of-stream chunk.
    ASSERT_TRUE(client->send_eof());
    EXPECT_TRUE(client->wait_closed());
    EXPECT_FALSE(client->recv_eof(0));
    EXPECT_TRUE(echo.wait_closed(0));
    EXPECT_TRUE(echo.connection(0)->eof);

    EXPECT_EQ(dns_.queries_for("echo.test", TYPE_A), 1);
    EXPECT_EQ(dns_.queries_for("echo.test", TYPE_AAAA), 0) << "ipv6 is off: only IPv4 is asked for";
    EXPECT_TRUE(server_->wait_for_log("DNS completed: echo.test -> 127.0.0.1"));
    EXPECT_TRUE(server_->wait_for_log("Connected to echo.test:" + std::to_string(echo.port())));
    EXPECT_TRUE(server_->wait_for_log("shutdown completed"));
}

// Payload in the header's batch and a second batch while the lookup is still
// running are both kept, then written once connected, before anything is read.
TEST_F(ConnectTest, PayloadKeptWhileResolvingIsWrittenOnceConnected) {
    Bytes first = bytes_of("GET / HTTP/1.0\r\n");
    Bytes second = bytes_of("Host: slow.test\r\n\r\n");
    TargetOptions options;
    options.mode = TargetMode::answer_then_close;
    options.expect = first.size() + second.size();
    options.answer = bytes_of("HTTP/1.0 200 OK\r\n\r\nhello");
    TargetServer target(options);
    ASSERT_TRUE(target.ok());
    dns_.set("slow.test", DnsRecord{DnsMode::answer, {"127.0.0.1"}, {}, 300});
    start_server();

    auto client = open();
    ASSERT_TRUE(client->send(connect_request(1, "slow.test", target.port(), "", first)));
    ASSERT_TRUE(server_->wait_for_log("Start DNS lookup: slow.test"));
    ASSERT_TRUE(client->send(second));

    EXPECT_EQ(client->recv_exact(1 + options.answer.size()), with_status(options.answer));
    // The target ends first, without reuse: the data, then the connection closes.
    EXPECT_TRUE(client->wait_closed());
    EXPECT_FALSE(client->recv_eof(0));

    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    ASSERT_TRUE(target.wait_closed(0));
    std::lock_guard lock(target.connection(0)->mutex);
    EXPECT_EQ(target.connection(0)->data, expected);
}

TEST_F(ConnectTest, HeaderWithEndOfStreamShutsTargetWriteSideRightAfterConnecting) {
    TargetOptions options;
    options.mode = TargetMode::answer_then_close;
    options.answer_after_eof = true;
    options.answer = bytes_of("answer after your end of stream");
    TargetServer target(options);
    ASSERT_TRUE(target.ok());
    start_server();

    auto client = open();
    Bytes wire = client->seal(connect_request(1, "127.0.0.1", target.port()));
    Bytes eof = client->seal({});
    wire.insert(wire.end(), eof.begin(), eof.end());
    ASSERT_TRUE(client->send_raw(wire));

    EXPECT_EQ(client->recv_exact(1 + options.answer.size()), with_status(options.answer));
    EXPECT_TRUE(client->wait_closed());
    EXPECT_TRUE(server_->wait_for_log("ctx->client_eof_received_before_outgoing_connected: true"));
    EXPECT_EQ(target.connection(0)->received, 0u);
}

TEST_F(ConnectTest, FailedLookupsAnswerDnsFailed) {
    struct Case {
        const char* name;
        std::string host;
        DnsRecord record;
        const char* warning;  // nullptr: no "DNS error" line expected
    };
    const Case cases[] = {
        {"name that does not exist", "nowhere.test", DnsRecord{DnsMode::nxdomain, {}, {}}, nullptr},
        {"empty name", "", DnsRecord{DnsMode::nxdomain, {}, {}}, nullptr},
        {"IPv6 address only, ipv6 off", "six.test", DnsRecord{DnsMode::answer, {}, {"::1"}}, nullptr},
        // c-ares gives up on a failing server with a status of its own choosing.
        {"server failure", "broken.test", DnsRecord{DnsMode::servfail, {}, {}}, "<WARN> DNS error: "},
    };
    start_server();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dns_.set(c.host, c.record);
        auto client = open();
        ASSERT_TRUE(client->send(connect_request(1, c.host, 80)));
        EXPECT_EQ(client->recv_all_until_close(), error_reply(100, "DNS Failed"));
        EXPECT_TRUE(client->closed());
        if (c.warning != nullptr) {
            EXPECT_TRUE(server_->wait_for_log(c.warning)) << server_->log();
        }
        EXPECT_GE(dns_.queries_for(c.host, TYPE_A), 1);
    }
    EXPECT_EQ(server_->count_log("DNS error: "), 1u) << server_->log();
    EXPECT_EQ(dns_.queries_for("six.test", TYPE_AAAA), 0);
}

TEST_F(ConnectTest, Ipv6SettingLetsTheFirstAddressBeIpv6) {
    TargetOptions options;
    options.ipv6 = true;
    TargetServer echo(options);
    ASSERT_TRUE(echo.ok());
    dns_.set("six.test", DnsRecord{DnsMode::answer, {}, {"::1"}});
    start_server(/*ipv6=*/true);

    auto client = open();
    Bytes payload = bytes_of("over IPv6");
    ASSERT_TRUE(client->send(connect_request(1, "six.test", echo.port(), "", payload)));
    EXPECT_EQ(client->recv_exact(1 + payload.size()), with_status(payload));
    EXPECT_TRUE(server_->wait_for_log("DNS completed: six.test -> ::1"));
    EXPECT_EQ(dns_.queries_for("six.test", TYPE_AAAA), 1);
}

TEST_F(ConnectTest, RefusedConnectionIsReportedWithItsCode) {
    uint16_t port = dk_test::refused_port();
    ASSERT_NE(port, 0);
    start_server();

    auto client = open();
    ASSERT_TRUE(client->send(connect_request(5, "127.0.0.1", port)));
    EXPECT_EQ(client->recv_all_until_close(), error_reply(6, "connection refused"));
    EXPECT_TRUE(client->closed());
    EXPECT_TRUE(server_->wait_for_log("Outgoing connection connect error: 127.0.0.1 (connection refused)"));
    EXPECT_EQ(dns_.queries(), 0) << "a numeric host needs no name server";
}

// The client goes while its lookup is still out: the late answer finds the lookup
// detached and only frees; the leak check at the end holds it to that.
TEST_F(ConnectTest, TunnelClosedDuringLookupLeavesTheLateAnswerNothingToDo) {
    TargetServer echo;
    ASSERT_TRUE(echo.ok());
    dns_.set("late.test", DnsRecord{DnsMode::answer, {"127.0.0.1"}, {}, 300});
    dns_.set("quick.test", DnsRecord{DnsMode::answer, {"127.0.0.1"}, {}});
    start_server();

    {
        auto client = open();
        ASSERT_TRUE(client->send(connect_request(1, "late.test", echo.port())));
        ASSERT_TRUE(server_->wait_for_log("Start DNS lookup: late.test"));
    }
    ASSERT_TRUE(server_->wait_for_log("dk_server_tunnel_close_all"));
    // A lookup issued after the late answer left is answered after it was read.
    ASSERT_TRUE(wait_until([&] { return dns_.answered() >= 1; }));
    auto later = open();
    Bytes payload = bytes_of("after");
    ASSERT_TRUE(later->send(connect_request(1, "quick.test", echo.port(), "", payload)));
    EXPECT_EQ(later->recv_exact(1 + payload.size()), with_status(payload));
    EXPECT_EQ(server_->count_log("ares_resolver completed"), 1u) << server_->log();
    EXPECT_EQ(echo.accepted(), 1);
}

// The client goes while the connect is still pending: the connect completes as
// cancelled and only frees its request.
TEST_F(ConnectTest, TunnelClosedDuringConnectLeavesTheConnectNothingToDo) {
    dk_test::StalledPort stalled;
    ASSERT_TRUE(stalled.ok());
    start_server();
    {
        auto client = open();
        ASSERT_TRUE(client->send(connect_request(1, "127.0.0.1", stalled.port())));
        ASSERT_TRUE(server_->wait_for_log("Start outgoing socket"));
    }
    ASSERT_TRUE(server_->wait_for_log("cleanup"));
    EXPECT_EQ(server_->count_log("Connected to"), 0u);
    EXPECT_EQ(server_->count_log("connect error"), 0u);
}

// Without a c-ares channel (an in-process tunnel has none), the lookup runs on
// libuv's thread pool; a numeric host keeps it off any name server.
class FallbackLookup : public dk_test::InProcessTunnel {};

TEST_F(FallbackLookup, ConnectsThroughTheThreadPoolLookup) {
    TargetServer echo;
    ASSERT_TRUE(echo.ok());
    Bytes payload = bytes_of("through the thread pool");
    ASSERT_TRUE(client_.send(connect_request(1, "127.0.0.1", echo.port(), "", payload)));

    dk_log_set_mask(dk_log_mask_from_name("verbose"));
    testing::internal::CaptureStderr();
    bool connected = run_until([&] { return tunnel_->stage == DK_SERVER_TUNNEL_STAGE_CONNECTED; });
    std::string log = testing::internal::GetCapturedStderr();
    dk_log_set_mask(DK_LOG_DEFAULT_MASK);
    ASSERT_TRUE(connected) << log;
    EXPECT_NE(log.find("resolver completed"), std::string::npos) << log;
    EXPECT_EQ(log.find("ares_"), std::string::npos) << log;

    // The reply is handed to the kernel as soon as it is sent.
    ASSERT_TRUE(run_until([&] { return tunnel_->reply_sent; }));
    EXPECT_EQ(client_.recv_exact(1 + payload.size()), with_status(payload));
}

}  // namespace
