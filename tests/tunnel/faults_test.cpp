// Faults against the real binary: peers that reset or stall in the middle of a
// transfer, a name server that never answers, a connection flood past the
// open-file limit, and clients that vanish while the server writes to them. In
// every test a bystander tunnel, opened before the fault, keeps being served
// through it and after it, and the server ends with nothing leaked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/bystander.h"
#include "support/dns_server.h"
#include "support/server_process.h"
#include "support/sockets.h"
#include "support/targets.h"
#include "support/test_client.h"
#include "support/transfer.h"
#include "support/wait.h"

namespace {

using dk_test::answers_ping;
using dk_test::Bystander;
using dk_test::Bytes;
using dk_test::bytes_of;
using dk_test::connect_request;
using dk_test::DnsMode;
using dk_test::DnsServer;
using dk_test::error_reply;
using dk_test::local_port;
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
using dk_test::tcp_queues;
using dk_test::TcpQueues;
using dk_test::TunnelClient;
using dk_test::wait_until;

using clock = std::chrono::steady_clock;

constexpr uint64_t MiB = 1024 * 1024;
#ifdef DK_SANITIZE_BUILD
constexpr uint64_t kOffered = 32 * MiB;
#else
constexpr uint64_t kOffered = 64 * MiB;
#endif
// One read on a tunnel's sockets: four times the 64 KiB libuv suggests.
constexpr uint64_t kReadSize = 256 * 1024;
// A whole chunk on the wire: sealed header, payload, payload tag.
constexpr uint64_t kChunkPayload = DK_MAX_CHUNK_PAYLOAD;
constexpr uint64_t kChunkWire = DK_SEALED_HEADER_SIZE + kChunkPayload + DK_TAG_SIZE;
// Kernel receive and send buffers asked for on the test's side of a stalled path.
constexpr int kSmallBuffer = 64 * 1024;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Wire bytes of `plaintext` bytes sent in whole chunks (the last one may be short).
uint64_t wire_of(uint64_t plaintext) {
    const uint64_t rest = plaintext % kChunkPayload;
    return plaintext / kChunkPayload * kChunkWire + (rest != 0 ? rest + kChunkWire - kChunkPayload : 0);
}

// A target for one connection that streams until told to reset it (SO_LINGER 0):
// it either sends PatternStream bytes or reads and discards. Bounded by its own
// deadline; stopped and joined by its destructor.
class ResettingTarget {
public:
    explicit ResettingTarget(bool sending) {
        listen_fd_ = dk_test::bind_loopback(SOCK_STREAM | SOCK_NONBLOCK, &port_, 4);
        if (listen_fd_ >= 0) thread_ = std::thread([this, sending] { run(sending); });
    }
    ~ResettingTarget() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) close(listen_fd_);
    }
    ResettingTarget(const ResettingTarget&) = delete;
    ResettingTarget& operator=(const ResettingTarget&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    uint16_t port() const { return port_; }
    void reset() { reset_ = true; }
    bool wait_moved(uint64_t bytes, int timeout_ms = 10000) const {
        return wait_until([&] { return moved.load() >= bytes; }, timeout_ms);
    }
    bool wait_reset(int timeout_ms = 5000) const {
        return wait_until([&] { return done.load(); }, timeout_ms);
    }

    std::atomic<uint64_t> moved{0};  // bytes sent or received
    std::atomic<bool> done{false};   // the reset has gone out

private:
    void run(bool sending) {
        const auto deadline = clock::now() + std::chrono::seconds(60);
        int fd = -1;
        while (fd < 0 && !stop_ && clock::now() < deadline) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK);
        }
        if (fd < 0) return;
        std::vector<uint8_t> buffer(64 * 1024);
        PatternStream pattern(21);
        pattern.fill(buffer.data(), buffer.size());
        while (!reset_ && !stop_ && clock::now() < deadline) {
            ssize_t n = sending ? ::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL)
                                : ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                moved += static_cast<uint64_t>(n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
            pollfd p{fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
            poll(&p, 1, 50);
        }
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
        done = true;
    }

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> reset_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A loopback UDP socket that floods one destination from a thread of its own
// until stopped or its count is spent.
class UdpFlood {
public:
    UdpFlood() { fd_ = dk_test::bind_loopback(SOCK_DGRAM, &port_); }
    ~UdpFlood() {
        stop();
        if (fd_ >= 0) close(fd_);
    }
    UdpFlood(const UdpFlood&) = delete;
    UdpFlood& operator=(const UdpFlood&) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }

    // Waits (bounded) for the first datagram and returns its source.
    bool learn_source(sockaddr_in* source) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        uint8_t buffer[2048];
        socklen_t length = sizeof *source;
        return recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(source), &length) >= 0;
    }
    void start(const sockaddr_in& to, int count, size_t size) {
        thread_ = std::thread([this, to, count, size] {
            Bytes payload = PatternStream(9).next(size);
            for (int i = 0; i < count && !stop_; ++i) {
                sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                if (i % 64 == 63) sleep_ms(1);
            }
        });
    }
    // Waits for the flood to be spent (bounded by its count).
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    void stop() {
        stop_ = true;
        join();
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// True when the peer has ended this connection (end of stream or reset) and sent
// nothing before; nothing is consumed.
bool closed_by_peer(int fd) {
    uint8_t byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

class FaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dns_.ok());
        ASSERT_TRUE(echo_.ok());
    }

    // Starts the server (numeric targets need no name server; named ones go to the
    // test's silent one) and opens the bystander.
    void start(ServerOptions options = {}) {
        options.nameserver = dns_.address();
        server_ = std::make_unique<ServerProcess>(options);
        ASSERT_TRUE(server_->start()) << server_->log();
        ASSERT_TRUE(bystander_.open(server_->port(), echo_.port())) << server_->log();
    }

    void TearDown() override {
        if (server_ == nullptr) return;
        EXPECT_TRUE(server_->running()) << server_->log();
        EXPECT_TRUE(bystander_.exchange()) << server_->log();
        EXPECT_TRUE(bystander_.finish()) << server_->log();
        EXPECT_TRUE(answers_ping(server_->port())) << server_->log();
        EXPECT_EQ(server_->count_log("Error: signal"), 0u) << server_->log();
        EXPECT_TRUE(server_->leak_check()) << server_->log();
    }

    std::unique_ptr<TunnelClient> open(int rcvbuf = 0) {
        auto client = std::make_unique<TunnelClient>();
        EXPECT_TRUE(client->connect(server_->port()));
        if (rcvbuf > 0) setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        return client;
    }

    DnsServer dns_{DnsMode::silent};
    TargetServer echo_;
    Bystander bystander_;
    std::unique_ptr<ServerProcess> server_;
};

// The target resets while data flows: towards the client (the server's read from
// the target fails) or from the client (the write to the target or the read
// fails). Either way the tunnel ends and the client sees its connection close.
TEST_F(FaultsTest, TargetResettingInTheMiddleOfABulkTransferEndsOnlyItsTunnel) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (bool target_sending : {true, false}) {
        SCOPED_TRACE(target_sending ? "target sending" : "target receiving");
        ResettingTarget target(target_sending);
        ASSERT_TRUE(target.ok());
        auto client = open();
        ASSERT_TRUE(client->send(connect_request(1, "127.0.0.1", target.port())));
        {
            std::unique_ptr<PatternSender> sender;
            if (target_sending) {
                ASSERT_EQ(client->recv_exact(1), Bytes{0});
                uint64_t received = 0;
                receive_hash(*client, 2 * MiB, &received, 10000);
                ASSERT_EQ(received, 2 * MiB);
            } else {
                sender = std::make_unique<PatternSender>(*client, 5, 16 * kOffered, false);
                ASSERT_TRUE(target.wait_moved(2 * MiB));
            }
            EXPECT_TRUE(bystander_.exchange());
            target.reset();
            ASSERT_TRUE(target.wait_reset());
            EXPECT_TRUE(client->wait_closed(10000)) << server_->log();
            if (sender != nullptr) {
                EXPECT_FALSE(sender->done);
            }
        }
        EXPECT_TRUE(bystander_.exchange());
    }
    // The first case reads the reset from the target after data went back. When the
    // relay had read everything just before the reset came, libuv takes the hang-up
    // that comes with it for the end of stream (it does not read again after a short
    // read), so either line may report it.
    EXPECT_TRUE(server_->wait_for_log("<VERBOSE> Outgoing socket read error ECONNRESET", 1000) ||
                server_->wait_for_log("<VERBOSE> Outgoing socket read error EOF", 1000))
        << server_->log();
}

// The client resets while a chunk is half received, with the target idle or
// streaming to it: the server drops the partial chunk, closes the target
// connection and frees the tunnel.
TEST_F(FaultsTest, ClientResettingInTheMiddleOfAChunkClosesTheTargetSide) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char* name;
        TargetMode mode;
    };
    const Case cases[] = {{"target idle", TargetMode::sink}, {"target streaming", TargetMode::source}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TargetOptions options;
        options.mode = c.mode;
        options.source_bytes = kOffered;
        TargetServer target(options);
        ASSERT_TRUE(target.ok());
        auto client = open(kSmallBuffer);
        ASSERT_TRUE(client->send(connect_request(1, "127.0.0.1", target.port())));
        ASSERT_TRUE(target.wait_accepted(1));
        if (c.mode == TargetMode::source) {
            ASSERT_EQ(client->recv_exact(1), Bytes{0});
        }

        Bytes chunk = client->seal(PatternStream(3).next(10000));
        ASSERT_TRUE(client->send_raw(std::span<const uint8_t>(chunk.data(), chunk.size() / 2)));
        // The bystander's round trip lets the server read the half chunk first.
        EXPECT_TRUE(bystander_.exchange());
        client->reset();
        EXPECT_TRUE(target.wait_closed(0, 10000)) << server_->log();
        EXPECT_TRUE(bystander_.exchange());
    }
    EXPECT_GE(server_->count_log("Incoming socket read error: ECONNRESET"), 1u) << server_->log();
}

// A client that stops reading: the server keeps at most one target read in flight,
// so the target's sending stalls; once the client reads again every byte arrives,
// in order. What the server holds is the difference between what left the target
// and what reached the client, each counted with the kernel's queues on the way.
TEST_F(FaultsTest, ClientThatStopsReadingStallsTheTargetUntilItReadsAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    TargetOptions options;
    options.mode = TargetMode::source;
    options.source_bytes = kOffered;
    options.seed = 11;
    options.sndbuf = kSmallBuffer;
    TargetServer source(options);
    ASSERT_TRUE(source.ok());

    auto client = open(kSmallBuffer);
    ASSERT_TRUE(client->send(connect_request(1, "127.0.0.1", source.port())));
    ASSERT_TRUE(source.wait_accepted(1));
    const uint64_t held = settled([&] { return source.sent(); });
    EXPECT_LT(held, kOffered);
    {
        const uint16_t client_port = local_port(client->fd());
        const TcpQueues at_target = tcp_queues(source.port(), 0);
        const TcpQueues outgoing = tcp_queues(at_target.remote_port, source.port());
        const TcpQueues incoming = tcp_queues(server_->port(), client_port);
        const TcpQueues at_client = tcp_queues(client_port, server_->port());
        ASSERT_TRUE(at_target.found && outgoing.found && incoming.found && at_client.found);
        const uint64_t taken_from_target = held - at_target.tx - outgoing.rx;
        // Sealed bytes, a little more than their plaintext: this errs towards less held.
        const uint64_t written_to_client = incoming.tx + at_client.rx;
        EXPECT_LE(taken_from_target, written_to_client + kReadSize)
            << "taken " << taken_from_target << ", written " << written_to_client;
    }
    EXPECT_TRUE(bystander_.exchange());
    EXPECT_EQ(source.sent(), held) << "the stall holds while other tunnels are served";

    ASSERT_EQ(client->recv_exact(1), Bytes{0});
    uint64_t received = 0;
    std::string hash = receive_hash(*client, kOffered, &received);
    EXPECT_EQ(received, kOffered);
    EXPECT_EQ(hash, pattern_hash(11, kOffered));
    EXPECT_TRUE(client->wait_closed(10000));
}

// A target that stops reading: the server stops reading from the client while its
// write is pending, so the client's sending stalls; once the target reads again
// every byte arrives, in order. The server holds at most one client read, plus the
// incomplete chunk the read before it left behind.
TEST_F(FaultsTest, TargetThatStopsReadingStallsTheClientUntilItReadsAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    TargetOptions options;
    options.mode = TargetMode::sink;
    options.paused = true;
    options.keep_limit = 0;
    options.rcvbuf = kSmallBuffer;
    TargetServer sink(options);
    ASSERT_TRUE(sink.ok());

    auto client = open();
    setsockopt(client->fd(), SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
    const Bytes request = client->seal(connect_request(1, "127.0.0.1", sink.port()));
    ASSERT_TRUE(client->send_raw(request));
    ASSERT_TRUE(sink.wait_accepted(1));
    {
        PatternSender sender(*client, 7, kOffered, /*eof_after=*/true);
        const uint64_t held = settled([&] { return sender.wire_sent.load(); });
        EXPECT_FALSE(sender.done);
        {
            const uint16_t client_port = local_port(client->fd());
            const TcpQueues at_client = tcp_queues(client_port, server_->port());
            const TcpQueues incoming = tcp_queues(server_->port(), client_port);
            const TcpQueues at_target = tcp_queues(sink.port(), 0);
            const TcpQueues outgoing = tcp_queues(at_target.remote_port, sink.port());
            ASSERT_TRUE(at_client.found && incoming.found && at_target.found && outgoing.found);
            const uint64_t taken_from_client = held - at_client.tx - incoming.rx;
            const uint64_t written_to_target = sink.received() + at_target.rx + outgoing.tx;
            EXPECT_LE(taken_from_client, wire_of(written_to_target) + kReadSize + kChunkWire)
                << "taken " << taken_from_client << ", written " << written_to_target;
        }
        EXPECT_TRUE(bystander_.exchange());
        EXPECT_EQ(sender.wire_sent, held) << "the stall holds while other tunnels are served";

        sink.set_paused(false);
        ASSERT_TRUE(sink.wait_closed(0, 120000)) << server_->log();
    }
    EXPECT_EQ(sink.received(), kOffered);
    EXPECT_EQ(sink.connection(0)->hash, pattern_hash(7, kOffered));
}

// A name server that never answers: the lookup ends by the resolver's own time-out,
// the client gets the "DNS Failed" reply and the tunnel is freed; tunnels are
// served all the while. c-ares doubles the time of each try, 8 s for the first: with
// its default four tries the lookup gives up after two minutes (this c-ares reads
// "retry:" from resolv.conf, not "attempts:").
TEST_F(FaultsTest, SilentNameServerEndsTheLookupByTimeOutWhileOthersAreServed) {
    constexpr int kLookupLimitMs = 180000;
    ASSERT_NO_FATAL_FAILURE(start());
    auto client = open();
    const auto started = clock::now();
    ASSERT_TRUE(client->send(connect_request(1, "silent.test", echo_.port())));
    ASSERT_TRUE(wait_until([&] { return dns_.queries() >= 1; }, 5000)) << server_->log();

    EXPECT_TRUE(bystander_.exchange());
    EXPECT_TRUE(answers_ping(server_->port()));
    EXPECT_EQ(server_->count_log("DNS error"), 0u) << "still waiting";

    EXPECT_EQ(client->recv_all_until_close(kLookupLimitMs), error_reply(100, "DNS Failed"));
    EXPECT_TRUE(client->closed());
    EXPECT_GE(clock::now() - started, std::chrono::seconds(7)) << "ended by the time-out, not an answer";
    EXPECT_EQ(dns_.answered(), 0);
    EXPECT_EQ(server_->count_log("<WARN> DNS error: 12"), 1u) << server_->log();  // ARES_ETIMEOUT
}

// More connections than the open-file limit allows: the accepted ones stay usable
// (the bystander among them), those beyond the limit are closed without a word, a
// connect on a tunnel at the limit is refused with an error reply, the server
// survives, and once the flood is gone it serves as before. No accept error is
// logged: libuv takes a connection it has no descriptor for with one it keeps in
// reserve, closes it, and does not tell the listener.
TEST_F(FaultsTest, ConnectionFloodPastTheOpenFileLimitIsSurvived) {
    if (const char* workers = std::getenv("DK_TEST_WORKERS"); workers != nullptr && std::atoi(workers) > 1) {
        GTEST_SKIP() << "one loop's descriptor accounting: with several workers, a worker out of descriptors "
                        "closes its listener for a moment, so connects past the limit may be refused";
    }
    constexpr int kFlood = 150;
    ServerOptions options;
    options.prefix = {"/usr/bin/prlimit", "--nofile=64:64"};
    ASSERT_NO_FATAL_FAILURE(start(options));

    std::vector<std::unique_ptr<TunnelClient>> flood;
    for (int i = 0; i < kFlood; ++i) {
        flood.push_back(std::make_unique<TunnelClient>());
        ASSERT_TRUE(flood.back()->connect(server_->port())) << i;
    }
    // A connection the server could not keep is closed at once (through the event
    // library's spare descriptor); the ones it took wait in their handshake.
    const auto count_dropped = [&] {
        uint64_t dropped = 0;
        for (auto& client : flood) dropped += closed_by_peer(client->fd()) ? 1 : 0;
        return dropped;
    };
    const uint64_t dropped = settled(count_dropped);
    EXPECT_GT(dropped, 0u) << server_->log();
    std::vector<TunnelClient*> kept;
    for (auto& client : flood) {
        if (!closed_by_peer(client->fd())) kept.push_back(client.get());
    }
    ASSERT_FALSE(kept.empty()) << server_->log();
    EXPECT_TRUE(server_->running());
    EXPECT_TRUE(bystander_.exchange());

    // At the limit a tunnel cannot open its target connection.
    TunnelClient* last = kept.back();
    ASSERT_TRUE(last->send(connect_request(1, "127.0.0.1", echo_.port())));
    EXPECT_EQ(last->recv_all_until_close(10000), error_reply(255, "too many open files")) << server_->log();
    EXPECT_TRUE(server_->wait_for_log("<WARN> Outgoing connection setup error: too many open files"));

    flood.clear();
    ASSERT_TRUE(wait_until([&] { return answers_ping(server_->port()); }, 10000)) << server_->log();
    Bystander second;
    EXPECT_TRUE(second.open(server_->port(), echo_.port())) << server_->log();
    EXPECT_TRUE(second.finish());
}

// A client that goes away while the server is writing a large answer to it, over
// a TCP relay and over a UDP association (whose writes do not wait for each
// other, so later ones hit the dead socket): the server's writes fail, it does not
// die of SIGPIPE, and it goes on serving.
TEST_F(FaultsTest, ClientClosingWhileTheServerWritesALargeAnswerIsSurvived) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        TargetOptions options;
        options.mode = TargetMode::source;
        options.source_bytes = kOffered;
        TargetServer source(options);
        ASSERT_TRUE(source.ok());
        auto client = open(kSmallBuffer);
        ASSERT_TRUE(client->send(connect_request(1, "127.0.0.1", source.port())));
        ASSERT_EQ(client->recv_exact(64 * 1024).size(), 64u * 1024);
        client->close();
        EXPECT_TRUE(source.wait_closed(0, 10000)) << server_->log();
        EXPECT_TRUE(server_->running());
        EXPECT_TRUE(bystander_.exchange());
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        UdpFlood peer;
        ASSERT_TRUE(peer.ok());
        auto client = open(kSmallBuffer);
        ASSERT_TRUE(client->send(dk_test::udp_request()));
        ASSERT_EQ(client->recv_exact(1), Bytes{0});
        const uint8_t loopback[4] = {127, 0, 0, 1};
        ASSERT_TRUE(client->send(dk_test::udp_frame_v4(loopback, peer.port(), bytes_of("hello"))));
        sockaddr_in association{};
        ASSERT_TRUE(peer.learn_source(&association));
        peer.start(association, 20000, 1200);
        Bytes frame;
        ASSERT_TRUE(client->recv_chunk(frame));
        client->close();
        peer.join();  // most of the flood comes after the close
        EXPECT_TRUE(server_->running());
        EXPECT_TRUE(bystander_.exchange());
    }
}

}  // namespace
