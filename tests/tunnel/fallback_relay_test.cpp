// The fallback relay against the real binary: a connection that never authenticates
// is handed over with every byte once it passes the cap on kept bytes, and the relay
// carries bytes and ends of stream both ways with pause-until-written flow control.
#include "probe_support.h"

namespace {

using namespace dk_probe_test;

// A first chunk whose header opens but whose body never ends (it claims 64 KiB of
// padding and 64 KiB of payload) keeps the connection unauthenticated: past the
// cap on kept bytes it is a failure like any other, handed over with every byte.
TEST(ProbeReactionTest, UnauthenticatedBytesPastTheCapAreAFailure) {
    TargetServer echo;
    ASSERT_TRUE(echo.ok());
    ServerProcess server(options_for("off", fallback_config(echo.port())));
    ASSERT_TRUE(server.start()) << server.log();

    Bytes wire = random_bytes(DK_SALT_SIZE, 21);
    uint8_t key[DK_KEY_SIZE];
    ASSERT_EQ(dk_derive_key("test-psk-0123456789", wire.data(), key), 0);
    const uint8_t header[DK_CHUNK_HEADER_SIZE] = {
        4,           // version
        0,    0,     // reserved
        0xff, 0xff,  // padding length 65535
        0xff, 0xff,  // payload length 65535
    };
    const uint8_t nonce[DK_NONCE_SIZE] = {};
    uint8_t sealed[DK_SEALED_HEADER_SIZE];
    size_t sealed_length = 0;
    ASSERT_EQ(dk_aead_seal(sealed, &sealed_length, header, sizeof header, nonce, key), 0);
    wire.insert(wire.end(), sealed, sealed + sealed_length);
    const Bytes body = random_bytes(DK_PROBE_KEEP_MAX + 4096, 22);
    wire.insert(wire.end(), body.begin(), body.end());

    const int fd = send_probe(server.port(), wire);
    ASSERT_GE(fd, 0);
    Bytes echoed(wire.size());
    size_t got = 0;
    EXPECT_TRUE(wait_until([&] {
        const ssize_t n = recv(fd, echoed.data() + got, echoed.size() - got, MSG_DONTWAIT);
        if (n > 0) got += static_cast<size_t>(n);
        return got == echoed.size() || n == 0;
    }));
    close(fd);
    EXPECT_EQ(got, wire.size());
    EXPECT_EQ(echoed, wire);
    EXPECT_EQ(server.count_log("<WARN> Decryption failed"), 0u);
    EXPECT_EQ(server.count_log("No handshake in"), 1u) << server.log();
    EXPECT_EQ(server.count_log("<INFO> Handing over to the fallback, from: 127.0.0.1"), 1u);
    EXPECT_TRUE(server.leak_check());
}

constexpr uint64_t MiB = 1024 * 1024;
#ifdef DK_SANITIZE_BUILD
constexpr uint64_t kOffered = 32 * MiB;
#else
constexpr uint64_t kOffered = 64 * MiB;
#endif
// What the relay may hold of one direction: one read.
constexpr uint64_t kReadSize = 4 * 65536;

// Sends `length` bytes of PatternStream(seed) on `fd` from a thread of its own,
// then shuts the write side; `sent` counts what the kernel took. The destructor
// stops a stalled sender and joins it.
class RawSender {
public:
    RawSender(int fd, uint64_t seed, uint64_t length) : thread_([=, this] { run(fd, seed, length); }) {}
    ~RawSender() {
        stop_ = true;
        thread_.join();
    }
    RawSender(const RawSender&) = delete;
    RawSender& operator=(const RawSender&) = delete;
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> done{false};

private:
    void run(int fd, uint64_t seed, uint64_t length) {
        PatternStream pattern(seed);
        std::vector<uint8_t> piece(64 * 1024);
        while (sent < length && !stop_) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(length - sent, piece.size()));
            pattern.fill(piece.data(), n);
            for (size_t off = 0; off < n && !stop_;) {
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const ssize_t w = send(fd, piece.data() + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (w < 0) return;
                off += static_cast<size_t>(w);
                sent += static_cast<uint64_t>(w);
            }
        }
        if (!stop_) shutdown(fd, SHUT_WR);
        done = true;
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The fallback relay carries bytes unchanged both ways, the kept probe first, and
// carries each end of stream as a FIN of its own: the prober's FIN reaches the
// echo target, whose FIN comes back after the last byte.
TEST(ProbeReactionTest, FallbackRelayCarriesBytesAndEndsOfStream) {
    TargetServer echo;
    ASSERT_TRUE(echo.ok());
    ServerProcess server(options_for("off", fallback_config(echo.port())));
    ASSERT_TRUE(server.start()) << server.log();
    constexpr uint64_t kBulk = 8 * MiB;
    const Bytes probe = random_bytes(64, 5);
    const int fd = send_probe(server.port(), probe);
    ASSERT_GE(fd, 0);

    dk_test::StreamHash expected;
    expected.update(probe.data(), probe.size());
    {
        PatternStream pattern(6);
        std::vector<uint8_t> piece(64 * 1024);
        for (uint64_t left = kBulk; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
            pattern.fill(piece.data(), n);
            expected.update(piece.data(), n);
            left -= n;
        }
    }
    dk_test::StreamHash got;
    uint64_t received = 0;
    bool fin = false;
    {
        RawSender sender(fd, 6, kBulk);
        const auto deadline = clock::now() + std::chrono::seconds(120);
        std::vector<uint8_t> block(256 * 1024);
        while (clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            const ssize_t n = recv(fd, block.data(), block.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                fin = n == 0;
                break;
            }
            got.update(block.data(), static_cast<size_t>(n));
            received += static_cast<uint64_t>(n);
        }
        EXPECT_TRUE(sender.done);
    }
    close(fd);
    EXPECT_TRUE(fin);
    EXPECT_EQ(received, probe.size() + kBulk);
    EXPECT_EQ(got.hex(), expected.hex());
    ASSERT_TRUE(echo.wait_closed(0));
    EXPECT_TRUE(echo.connection(0)->eof);
    EXPECT_TRUE(server.leak_check());
}

// A fallback that stops reading stalls the prober: the relay pauses the client
// while its write is pending and holds at most one read; once the fallback reads
// again every byte arrives, in order.
TEST(ProbeReactionTest, FallbackThatStopsReadingStallsTheProber) {
    constexpr int kSmallBuffer = 64 * 1024;
    TargetOptions options;
    options.mode = TargetMode::sink;
    options.paused = true;
    options.keep_limit = 0;
    options.rcvbuf = kSmallBuffer;
    TargetServer sink(options);
    ASSERT_TRUE(sink.ok());
    ServerProcess server(options_for("off", fallback_config(sink.port())));
    ASSERT_TRUE(server.start()) << server.log();

    const Bytes probe = random_bytes(64, 8);
    const int fd = send_probe(server.port(), probe);
    ASSERT_GE(fd, 0);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
    ASSERT_TRUE(sink.wait_accepted(1));
    {
        RawSender sender(fd, 9, kOffered);
        const uint64_t held = settled([&] { return sender.sent.load(); });
        EXPECT_FALSE(sender.done);
        const uint16_t client_port = local_port(fd);
        const TcpQueues at_client = tcp_queues(client_port, server.port());
        const TcpQueues incoming = tcp_queues(server.port(), client_port);
        const TcpQueues at_target = tcp_queues(sink.port(), 0);
        const TcpQueues outgoing = tcp_queues(at_target.remote_port, sink.port());
        ASSERT_TRUE(at_client.found && incoming.found && at_target.found && outgoing.found);
        const uint64_t taken_from_client = probe.size() + held - at_client.tx - incoming.rx;
        const uint64_t written_to_target = sink.received() + at_target.rx + outgoing.tx;
        EXPECT_LE(taken_from_client, written_to_target + kReadSize)
            << "taken " << taken_from_client << ", written " << written_to_target;

        sink.set_paused(false);
        ASSERT_TRUE(sink.wait_closed(0, 120000)) << server.log();
        EXPECT_TRUE(sender.done);
    }
    close(fd);
    EXPECT_EQ(sink.received(), probe.size() + kOffered);
    EXPECT_TRUE(server.leak_check());
}

}  // namespace
