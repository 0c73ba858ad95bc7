// The reuse cycle against the real binary: a request with command 5 ends when both
// directions have ended, whichever ends first, and the tunnel then serves the next
// request on the same encrypted stream with a status byte of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>

#include "support/dns_server.h"
#include "support/server_process.h"
#include "support/sockets.h"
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
using dk_test::ServerOptions;
using dk_test::ServerProcess;
using dk_test::TargetMode;
using dk_test::TargetOptions;
using dk_test::TargetServer;
using dk_test::TunnelClient;
using dk_test::unacknowledged;
using dk_test::wait_until;

using dk_test::with_status;

TargetOptions answering(const Bytes& answer, size_t expect) {
    TargetOptions options;
    options.mode = TargetMode::answer_then_close;
    options.answer = answer;
    options.expect = expect;
    return options;
}

// The state letter of /proc/<pid>/stat (R, S, T, ...), or 0.
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.rfind(')');
    return at != std::string::npos && at + 2 < text.size() ? text[at + 2] : 0;
}

// Asleep in its loop's poll: no event is half handled. Where the kernel hides the
// wait channel, being asleep has to do.
bool waiting_in_poll(pid_t pid) {
    if (process_state(pid) != 'S') return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::string channel;
    in >> channel;
    return channel.empty() || channel == "0" || channel.find("ep_poll") != std::string::npos ||
           channel.find("epoll") != std::string::npos;
}

// TCP_ESTABLISHED, TCP_FIN_WAIT2, ... (0 when unknown).
uint8_t tcp_state(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_state : 0;
}

// Whether `needles` occur in `log`, from `from` on, in this order.
bool in_order(const std::string& log, size_t from, std::initializer_list<const char*> needles) {
    for (const char* needle : needles) {
        from = log.find(needle, from);
        if (from == std::string::npos) return false;
    }
    return true;
}

// A target driven step by step from the test's own thread: it answers when told
// and ends its stream when told.
class ScriptedTarget {
public:
    ScriptedTarget() { listen_fd_ = dk_test::bind_loopback(SOCK_STREAM, &port_, 1); }
    ~ScriptedTarget() {
        if (fd_ >= 0) close(fd_);
        if (listen_fd_ >= 0) close(listen_fd_);
    }
    ScriptedTarget(const ScriptedTarget&) = delete;
    ScriptedTarget& operator=(const ScriptedTarget&) = delete;

    uint16_t port() const { return port_; }

    bool accept_and_send(const Bytes& answer) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        fd_ = accept(listen_fd_, nullptr, nullptr);
        if (fd_ < 0) return false;
        return ::send(fd_, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
    }

    // Shuts the write side and waits until the peer's kernel has acknowledged the FIN.
    bool end_stream() {
        return ::shutdown(fd_, SHUT_WR) == 0 && wait_until([&] { return tcp_state(fd_) == TCP_FIN_WAIT2; });
    }

private:
    int listen_fd_ = -1;
    int fd_ = -1;
    uint16_t port_ = 0;
};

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
    wait_until([&] { return dns_.answered() >= 1; });
    Bytes payload = bytes_of("next request");
    ASSERT_TRUE(client_.send(connect_request(5, "quick.test", echo.port(), "", payload)));
    ASSERT_TRUE(client_.send_eof());
    EXPECT_EQ(client_.recv_exact(1 + payload.size()), with_status(payload));
    EXPECT_TRUE(client_.recv_eof());
    EXPECT_EQ(echo.accepted(), 1);
    EXPECT_EQ(server_->count_log("ares_resolver completed"), 1u) << server_->log();
}

// The client ends a request with a batch and its end-of-stream chunk in one read,
// and the target ends its stream in the same turn of the server's loop, before the
// batch's write has completed: closing the target side drops that completion, which
// is what resumes reading from the client once a batch is written. The tunnel, back
// in INIT, must read the next request all the same (it used to wait there until the
// idle timeout). The server is stopped while both arrive, so that its next poll
// reports them together, the client's first. A write held up by full socket buffers
// would leave the same gap, but on loopback the kernel takes a whole batch at once.
TEST_F(ReuseTest, TargetEndingBehindTheClientsLastBatchStillReadsTheNextRequest) {
    const Bytes answer = bytes_of("hello");
    const Bytes payload(8 * 1024, 0x5a);
    constexpr int kAttempts = 5;
    bool reached = false;
    for (int attempt = 0; attempt < kAttempts && !reached && !HasFailure(); ++attempt) {
        SCOPED_TRACE(attempt);
        TunnelClient client;
        ScriptedTarget target;
        ASSERT_NE(target.port(), 0);
        ASSERT_TRUE(client.connect(server_->port()));
        const size_t from = server_->log().size();

        ASSERT_TRUE(client.send(connect_request(5, "127.0.0.1", target.port())));
        ASSERT_TRUE(target.accept_and_send(answer));
        ASSERT_EQ(client.recv_exact(1 + answer.size()), with_status(answer));
        ASSERT_TRUE(wait_until([&] { return waiting_in_poll(server_->pid()); }));

        ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
        bool arrived = wait_until([&] { return process_state(server_->pid()) == 'T'; });
        if (arrived) {
            Bytes wire = client.seal(payload);
            Bytes eof = client.seal({});
            wire.insert(wire.end(), eof.begin(), eof.end());
            arrived = client.send_raw(wire) && wait_until([&] { return unacknowledged(client.fd()) == 0; }) &&
                      target.end_stream();
        }
        kill(server_->pid(), SIGCONT);
        ASSERT_TRUE(arrived);

        EXPECT_TRUE(client.recv_eof());
        // Both ends seen, whichever order they were taken in: the target side is closed.
        ASSERT_TRUE(
            wait_until([&] { return server_->log().find("Close outgoing connection", from) != std::string::npos; }));
        const std::string log = server_->log();
        reached = in_order(log, from,
                           {"Shutdown outgoing connection", "Send shutdown req", "Outgoing socket read EOF",
                            "Close outgoing connection"});
        if (!reached) continue;

        ASSERT_TRUE(client.send(dk_test::ping_request()));
        EXPECT_EQ(client.recv_all_until_close(3000), Bytes{1}) << log.substr(from);
    }
    EXPECT_TRUE(reached) << "the target's end never came behind the client's in " << kAttempts << " attempts\n"
                         << server_->log();
}

}  // namespace
