// Clients holding the PSK that try to make the server hold memory or run work
// without bound: payload piled behind a lookup that does not end, replies the
// client never reads, requests cycled to start lookups; and the block_private
// setting. A bystander tunnel is served throughout and the server ends with
// nothing leaked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/bystander.h"
#include "support/dns_server.h"
#include "support/server_process.h"
#include "support/sockets.h"
#include "support/targets.h"
#include "support/test_client.h"
#include "support/wait.h"

namespace {

using dk_test::answers_ping;
using dk_test::Bystander;
using dk_test::Bytes;
using dk_test::connect_request;
using dk_test::DnsMode;
using dk_test::DnsRecord;
using dk_test::DnsServer;
using dk_test::error_reply;
using dk_test::PatternStream;
using dk_test::ServerOptions;
using dk_test::ServerProcess;
using dk_test::TargetServer;
using dk_test::TunnelClient;

using clock = std::chrono::steady_clock;

constexpr uint8_t kConnect = 1;
constexpr uint8_t kConnectReuse = 5;

// Hands `wire` to the kernel without blocking for longer than `stall_ms` at a
// time. Returns false once the server has stopped taking bytes for that long.
bool send_or_stall(int fd, const Bytes& wire, int stall_ms) {
    size_t sent = 0;
    while (sent < wire.size()) {
        ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, stall_ms) != 1) return false;
    }
    return true;
}

// A loopback listener whose accept queue is full: connects to it stay in progress
// (their SYNs are dropped) until long after a test ends.
class StuckListener {
public:
    StuckListener() {
        fd_ = dk_test::bind_loopback(SOCK_STREAM, &port_, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int& filler : fillers_) {
            filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }
    }
    ~StuckListener() {
        for (int filler : fillers_) close(filler);
        if (fd_ >= 0) close(fd_);
    }
    StuckListener(const StuckListener&) = delete;
    StuckListener& operator=(const StuckListener&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    int fillers_[3] = {-1, -1, -1};
};

class HostilePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dns_.ok());
        ASSERT_TRUE(echo_.ok());
        dns_.set("local.test", DnsRecord{DnsMode::answer, {"127.0.0.1"}, {}});
    }

    void start(const std::string& extra_config = "") {
        ServerOptions options;
        options.nameserver = dns_.address();
        options.extra_config = extra_config;
        server_ = std::make_unique<ServerProcess>(options);
        ASSERT_TRUE(server_->start()) << server_->log();
        ASSERT_TRUE(bystander_.open(server_->port(), echo_.port())) << server_->log();
    }

    void TearDown() override {
        if (server_ == nullptr) return;
        EXPECT_TRUE(bystander_.exchange()) << server_->log();
        EXPECT_TRUE(bystander_.finish()) << server_->log();
        EXPECT_TRUE(answers_ping(server_->port())) << server_->log();
        EXPECT_TRUE(server_->leak_check()) << server_->log();
    }

    std::unique_ptr<TunnelClient> open(int rcvbuf = 0) {
        auto client = std::make_unique<TunnelClient>();
        if (rcvbuf > 0) {
            // Set before connecting, so that the window stays small from the start.
            client->connect(server_->port());
            setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        } else {
            EXPECT_TRUE(client->connect(server_->port()));
        }
        return client;
    }

    // Names the tests do not set get no answer at all: their lookups run for as
    // long as the resolver keeps trying.
    DnsServer dns_{DnsMode::silent};
    TargetServer echo_;
    Bystander bystander_;
    std::unique_ptr<ServerProcess> server_;
};

// A request to a name whose lookup does not end, then batches that each end in an
// end-of-stream chunk: the server keeps what it has read for the target but stops
// reading, so what it holds does not grow with what the client sends.
TEST_F(HostilePeerTest, PayloadBehindALookupThatDoesNotEndStaysBounded) {
    constexpr int kBatches = 200;
    constexpr size_t kBatch = 64 * 1024;
    ASSERT_NO_FATAL_FAILURE(start());
    const uint64_t rss_before = server_->rss_kib();
    auto client = open();
    PatternStream pattern(5);
    ASSERT_TRUE(client->send(connect_request(kConnect, "slow.test", echo_.port(), "", pattern.next(kBatch))));
    int batches = 0;
    for (; batches < kBatches; ++batches) {
        Bytes wire = client->seal(pattern.next(kBatch));
        Bytes eof = client->seal({});
        wire.insert(wire.end(), eof.begin(), eof.end());
        if (!send_or_stall(client->fd(), wire, 1000)) break;
    }
    EXPECT_LT(batches, kBatches) << "the server kept reading";
    // Each batch the server took logs its end of stream once.
    EXPECT_LE(server_->count_log("Receive eof while connecting"), 8u);
    EXPECT_LT(server_->rss_kib(), rss_before + 4 * 1024) << "KiB before: " << rss_before;
}

// The wire of a request without payload followed by the client's end of stream,
// preceded by another end of stream when `eof_first`: on a tunnel whose last request
// is still connecting, that first end of stream ends it at once (an end-of-stream
// chunk goes back and the tunnel returns to INIT), and the request starts anew.
Bytes request_cycle(TunnelClient& client, const Bytes& request, bool eof_first) {
    Bytes wire;
    if (eof_first) wire = client.seal({});
    Bytes sealed = client.seal(request);
    Bytes eof = client.seal({});
    wire.insert(wire.end(), sealed.begin(), sealed.end());
    wire.insert(wire.end(), eof.begin(), eof.end());
    return wire;
}

// A client that cycles requests on a reuse tunnel, each answered by an
// end-of-stream chunk, and never reads: the server stops taking requests once the
// answers it could not deliver reach the bound, instead of queueing them all.
TEST_F(HostilePeerTest, AnswersTheClientDoesNotReadStopNewRequests) {
    constexpr int kRounds = 300;
    constexpr int kPerRound = 1000;
    ASSERT_NO_FATAL_FAILURE(start());
    StuckListener stuck;
    ASSERT_TRUE(stuck.ok());
    const uint64_t rss_before = server_->rss_kib();
    auto client = open(4096);
    // Numeric: the lookup ends at once, and each request's connect, which cannot
    // complete, is let go by the next end of stream.
    const Bytes request = connect_request(kConnectReuse, "127.0.0.1", stuck.port());
    int rounds = 0;
    for (; rounds < kRounds; ++rounds) {
        Bytes wire;
        for (int i = 0; i < kPerRound; ++i) {
            Bytes cycle = request_cycle(*client, request, rounds > 0 || i > 0);
            wire.insert(wire.end(), cycle.begin(), cycle.end());
        }
        if (!send_or_stall(client->fd(), wire, 1000)) break;
    }
    EXPECT_LT(rounds, kRounds) << "the server kept taking requests";
#ifndef DK_SANITIZE_BUILD
    // AddressSanitizer keeps freed blocks in quarantine: its RSS says nothing here.
    EXPECT_LT(server_->rss_kib(), rss_before + 16 * 1024) << "KiB before: " << rss_before;
#else
    (void)rss_before;
#endif
}

// Requests cycled on one tunnel to names that are never answered, each in a read of
// its own: the tunnel waits for its one lookup in flight instead of starting one
// per request.
TEST_F(HostilePeerTest, CycledRequestsRunOneLookupAtATime) {
    constexpr int kRequests = 200;
    ASSERT_NO_FATAL_FAILURE(start());
    auto client = open();
    for (int i = 0; i < kRequests; ++i) {
        const Bytes request = connect_request(kConnectReuse, "n" + std::to_string(i) + ".test", 80);
        ASSERT_TRUE(send_or_stall(client->fd(), request_cycle(*client, request, i > 0), 2000));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(dk_test::wait_until([&] { return dns_.queries() >= 1; }, 5000)) << server_->log();
    // Long enough for a server that starts a lookup per request to have sent them all.
    ASSERT_FALSE(dk_test::wait_until([&] { return dns_.queries() > 2; }, 1500)) << dns_.queries();
    EXPECT_EQ(server_->count_log("CONNECT command from user"), 2u) << "the bystander's and the first";
}

// With block_private, targets on the server's own host are refused by the address
// actually reached: a loopback address given as such and a name that resolves to
// one. Without it they are served.
TEST_F(HostilePeerTest, BlockPrivateRefusesLoopbackTargetsByAddressAndName) {
    struct Case {
        const char* config;
        const char* host;
        bool refused;
    };
    const Case cases[] = {
        {"block_private = yes\n", "127.0.0.1", true},
        {"block_private = yes\n", "local.test", true},
        {"block_private = no\n", "127.0.0.1", false},
        {"", "local.test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.config) + c.host);
        ServerOptions options;
        options.nameserver = dns_.address();
        options.extra_config = c.config;
        ServerProcess server(options);
        ASSERT_TRUE(server.start()) << server.log();
        TunnelClient client;
        ASSERT_TRUE(client.connect(server.port()));
        const Bytes hello = dk_test::bytes_of("hello");
        ASSERT_TRUE(client.send(connect_request(kConnect, c.host, echo_.port(), "", hello)));
        if (c.refused) {
            EXPECT_EQ(client.recv_all_until_close(), error_reply(255, "permission denied"));
            EXPECT_TRUE(server.wait_for_log("<WARN> Blocked target: 127.0.0.1:" + std::to_string(echo_.port())))
                << server.log();
        } else {
            Bytes expected{0};
            expected.insert(expected.end(), hello.begin(), hello.end());
            EXPECT_EQ(client.recv_exact(expected.size()), expected);
            EXPECT_EQ(server.count_log("Blocked target"), 0u);
        }
        EXPECT_TRUE(server.leak_check()) << server.log();
    }
}

}  // namespace
