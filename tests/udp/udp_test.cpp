// UDP associations end to end: the real server, a protocol client and plain
// loopback UDP sockets as the peers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "udp/udp_peer.h"

namespace dk_test {
namespace {

ServerOptions trace_options() {
    ServerOptions options;
    options.args = {"-l", "trace"};
    return options;
}

class UdpAssociation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.log();
        ASSERT_TRUE(open_udp(client_, server_));
    }
    void TearDown() override {
        client_.close();
        EXPECT_TRUE(answers_ping(server_)) << server_.log();
        EXPECT_TRUE(server_.leak_check()) << server_.log();
    }

    ServerProcess server_{trace_options()};
    TunnelClient client_;
};

// Both families through the one association socket: IPv4 peers come back as
// type 4 frames (not as v4-mapped IPv6), IPv6 peers as type 6.
TEST_F(UdpAssociation, AddressFormIsRelayedBothWaysForEachFamily) {
    struct Case {
        const char* name;
        int family;
        const char* forward_line;
    };
    const Case cases[] = {{"ipv4", AF_INET, "Forward UDP packet to 127.0.0.1:"},
                          {"ipv6", AF_INET6, "Forward UDP packet to ::1:"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpPeer peer(c.family);
        ASSERT_TRUE(peer.ok());
        const Bytes request = bytes_of(std::string("question-") + c.name);
        const Bytes answer = bytes_of(std::string("answer-") + c.name);
        ASSERT_TRUE(client_.send(c.family == AF_INET ? udp_frame_v4(kLoopback4, peer.port(), request)
                                                     : udp_frame_v6(kLoopback6, peer.port(), request)));

        Bytes got;
        sockaddr_storage association{};
        ASSERT_TRUE(peer.recv(got, &association)) << server_.log();
        EXPECT_EQ(got, request);
        EXPECT_TRUE(server_.wait_for_log(c.forward_line + std::to_string(peer.port())));

        ASSERT_TRUE(peer.send_to(association, answer));
        Bytes frame;
        ASSERT_TRUE(client_.recv_chunk(frame)) << server_.log();
        EXPECT_EQ(frame, c.family == AF_INET ? reply_v4(peer.port(), answer) : reply_v6(peer.port(), answer));
    }
}

// An empty datagram goes out; one that comes in is not relayed, and neither it
// nor the datagrams sharing its receive buffer upset the buffer's ownership.
TEST_F(UdpAssociation, EmptyDatagramIsSentButNotRelayed) {
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    const Bytes frame = udp_frame_v4(kLoopback4, peer.port(), {});
    ASSERT_EQ(frame.size(), 9u);
    ASSERT_TRUE(client_.send(frame));
    Bytes got{1};
    sockaddr_storage association{};
    ASSERT_TRUE(peer.recv(got, &association)) << server_.log();
    EXPECT_TRUE(got.empty());

    // Sent back to back so that one recvmmsg call is likely to take them together.
    const Bytes first = bytes_of("first"), last = bytes_of("last");
    ASSERT_TRUE(peer.send_to(association, first));
    ASSERT_TRUE(peer.send_to(association, {}));
    ASSERT_TRUE(peer.send_to(association, last));
    Bytes chunk;
    ASSERT_TRUE(client_.recv_chunk(chunk)) << server_.log();
    EXPECT_EQ(chunk, reply_v4(peer.port(), first));
    ASSERT_TRUE(client_.recv_chunk(chunk)) << server_.log();
    EXPECT_EQ(chunk, reply_v4(peer.port(), last));
}

// Any sender reaches the client, named in its frame, not only the destinations used.
TEST_F(UdpAssociation, DatagramsFromAnySenderAreRelayed) {
    UdpPeer contacted, stranger;
    ASSERT_TRUE(contacted.ok() && stranger.ok());
    ASSERT_TRUE(client_.send(udp_frame_v4(kLoopback4, contacted.port(), bytes_of("hello"))));
    Bytes got;
    sockaddr_storage association{};
    ASSERT_TRUE(contacted.recv(got, &association));

    ASSERT_TRUE(stranger.send_to(association, bytes_of("unsolicited")));
    Bytes chunk;
    ASSERT_TRUE(client_.recv_chunk(chunk)) << server_.log();
    EXPECT_EQ(chunk, reply_v4(stranger.port(), bytes_of("unsolicited")));
}

// A datagram longer than one chunk can carry reaches the client split over
// several chunks, and a frame of the largest chunk goes out whole.
TEST_F(UdpAssociation, LargeDatagramsAreRelayedWhole) {
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    Bytes request(16383 - 9);
    for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(client_.send(udp_frame_v4(kLoopback4, peer.port(), request)));
    Bytes got;
    sockaddr_storage association{};
    ASSERT_TRUE(peer.recv(got, &association)) << server_.log();
    EXPECT_EQ(got, request);

    Bytes answer(40000);
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i * 13);
    ASSERT_TRUE(peer.send_to(association, answer));
    const Bytes expected = reply_v4(peer.port(), answer);
    EXPECT_EQ(client_.recv_exact(expected.size()), expected) << server_.log();
}

// 1000 datagrams each way, in windows small enough for loopback socket buffers;
// every one arrives, in order.
TEST_F(UdpAssociation, BurstIsRelayedWithoutLoss) {
    constexpr int kTotal = 1000;
    constexpr int kWindow = 50;
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    auto payload = [](int i) { return bytes_of("datagram-" + std::to_string(i)); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int base = 0; base < kTotal; base += kWindow) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        for (int i = base; i < base + kWindow; ++i) {
            ASSERT_TRUE(client_.send(udp_frame_v4(kLoopback4, peer.port(), payload(i))));
        }
        for (int i = base; i < base + kWindow; ++i) {
            Bytes got;
            sockaddr_storage association{};
            ASSERT_TRUE(peer.recv(got, &association)) << "datagram " << i << " to the peer";
            ASSERT_EQ(got, payload(i));
            ASSERT_TRUE(peer.send_to(association, got));
        }
        for (int i = base; i < base + kWindow; ++i) {
            Bytes chunk;
            ASSERT_TRUE(client_.recv_chunk(chunk)) << "datagram " << i << " to the client";
            ASSERT_EQ(chunk, reply_v4(peer.port(), payload(i)));
        }
    }
}

// Three frames in one batch are handled in order.
TEST_F(UdpAssociation, BatchIsHandledInOrder) {
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    const size_t frames_before = server_.count_log("Frame size: ");
    ASSERT_TRUE(send_batch(client_, {udp_frame_v4(kLoopback4, peer.port(), bytes_of("one")),
                                     udp_frame_v4(kLoopback4, peer.port(), bytes_of("two")),
                                     udp_frame_v4(kLoopback4, peer.port(), bytes_of("three"))}));
    for (const char* expected : {"one", "two", "three"}) {
        Bytes got;
        ASSERT_TRUE(peer.recv(got)) << server_.log();
        EXPECT_EQ(text_of(got), expected);
    }
    EXPECT_EQ(server_.count_log("Frame size: "), frames_before + 3);
}

// Malformed frames. Each is sent alone (nothing may be read past it), then in
// front of a good frame (which is dropped when the frame is refused), then a
// good frame in a later batch shows whether the tunnel still serves.
struct MalformedCase {
    const char* name;
    Bytes frame;
    const char* log_line;
    bool closes;      // the tunnel ends
    bool drops_rest;  // the rest of its batch is dropped
};

Bytes name_frame(size_t host_length, size_t total_size) {
    Bytes frame{1, static_cast<uint8_t>(host_length)};
    frame.resize(total_size, 'h');
    return frame;
}

std::vector<MalformedCase> malformed_cases() {
    Bytes short_v6{1, 0, 6};
    short_v6.resize(20, 0);  // one byte short of type 6's header
    Bytes command_2 = udp_frame_v4(kLoopback4, 9, bytes_of("x"));
    command_2[0] = 2;
    return {
        {"one byte", {1}, "Invalid request", false, true},
        {"two bytes", {1, 0}, "Invalid request", false, true},
        {"type 4 header cut", {1, 0, 4, 127, 0, 0, 1, 0}, "Invalid request", false, true},
        {"type 6 header cut", short_v6, "Invalid request", false, true},
        {"name without payload (L+4 = size)", name_frame(3, 7), "Invalid request", false, true},
        {"name of 255 without payload", name_frame(255, 259), "Invalid request", false, true},
        {"name longer than the frame", name_frame(200, 6), "Invalid request", false, true},
        {"address type 5", {1, 0, 5, 127, 0, 0, 1, 0, 9, 'p'}, "UDP socket send error: invalid argument", false, false},
        {"address type 5, nothing after it", {1, 0, 5}, "UDP socket send error: invalid argument", false, false},
        {"command 2", command_2, "Unsupport UDP command", true, true},
        {"command 0, one byte", {0}, "Unsupport UDP command", true, true},
    };
}

class UdpMalformedFrames : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.start()) << server_.log(); }
    ServerProcess server_{trace_options()};
};

TEST_F(UdpMalformedFrames, AreRefusedWithoutHarm) {
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    const Bytes good_in_batch = udp_frame_v4(kLoopback4, peer.port(), bytes_of("in-batch"));
    const Bytes good_later = udp_frame_v4(kLoopback4, peer.port(), bytes_of("later"));
    for (const MalformedCase& c : malformed_cases()) {
        SCOPED_TRACE(c.name);
        if (!c.closes) {
            TunnelClient client;
            ASSERT_TRUE(open_udp(client, server_));
            size_t seen = server_.count_log(c.log_line);
            ASSERT_TRUE(client.send(c.frame));
            EXPECT_TRUE(server_.wait_for_log(c.log_line, 5000, ++seen));
            ASSERT_TRUE(send_batch(client, {c.frame, good_in_batch}));
            EXPECT_TRUE(server_.wait_for_log(c.log_line, 5000, ++seen));
            ASSERT_TRUE(client.send(good_later));
            Bytes got;
            if (!c.drops_rest) {
                ASSERT_TRUE(peer.recv(got)) << server_.log();
                EXPECT_EQ(text_of(got), "in-batch");
            }
            ASSERT_TRUE(peer.recv(got)) << server_.log();
            EXPECT_EQ(text_of(got), "later");
            EXPECT_FALSE(client.closed());
        } else {
            TunnelClient client;
            ASSERT_TRUE(open_udp(client, server_));
            ASSERT_TRUE(send_batch(client, {c.frame, good_in_batch}));
            EXPECT_TRUE(client.wait_closed()) << server_.log();
            EXPECT_TRUE(server_.wait_for_log(c.log_line));
            EXPECT_TRUE(peer.quiet());
        }
    }
    // A batch of 100 frames whose 51st is refused: the first 50 go out, no more.
    TunnelClient client;
    ASSERT_TRUE(open_udp(client, server_));
    Bytes wire;
    for (int i = 0; i < 100; ++i) {
        Bytes frame = i == 50 ? Bytes{1, 0} : udp_frame_v4(kLoopback4, peer.port(), bytes_of(std::to_string(i)));
        Bytes sealed = client.seal(frame);
        wire.insert(wire.end(), sealed.begin(), sealed.end());
    }
    ASSERT_TRUE(client.send_raw(wire));
    for (int i = 0; i < 50; ++i) {
        Bytes got;
        ASSERT_TRUE(peer.recv(got)) << "frame " << i;
        EXPECT_EQ(text_of(got), std::to_string(i));
    }
    EXPECT_TRUE(peer.quiet());

    EXPECT_TRUE(answers_ping(server_)) << server_.log();
    EXPECT_TRUE(server_.leak_check()) << server_.log();
}

// Closing the tunnel closes the association's socket (its port can be bound
// again) while datagrams for it are still arriving, and nothing leaks.
TEST(UdpTeardown, ClosingTheTunnelClosesTheSocket) {
    ServerProcess server{trace_options()};
    ASSERT_TRUE(server.start()) << server.log();
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    sockaddr_storage association{};
    {
        TunnelClient client;
        ASSERT_TRUE(open_udp(client, server));
        ASSERT_TRUE(client.send(udp_frame_v4(kLoopback4, peer.port(), bytes_of("x"))));
        Bytes got;
        ASSERT_TRUE(peer.recv(got, &association));
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(peer.send_to(association, bytes_of("reply")));
    }
    EXPECT_TRUE(server.wait_for_log("cleanup")) << server.log();

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in same_port{};
    same_port.sin_family = AF_INET;
    same_port.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    same_port.sin_port = htons(port_of(association));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&same_port), sizeof same_port), 0) << strerror(errno);
    close(fd);

    EXPECT_TRUE(answers_ping(server));
    EXPECT_TRUE(server.leak_check()) << server.log();
}

// A user's datagrams count toward its bytes, quota and rate. Up, the frames come over
// the tunnel's stream and the rate holds that stream: none is lost, they only take
// longer (a lower bound on time, which a slow machine cannot break). Down, datagrams
// beyond the rate are dropped with their line, not held.
TEST(UdpUser, DatagramsCountTowardTheUsersRateAndQuota) {
    constexpr size_t kPayload = 1400;
    ServerOptions options;
    options.extra_config =
        "[user u]\npsk = key-u\nrate = 1M\n[user d]\npsk = key-d\nrate = 100k\n[user q]\npsk = key-q\nquota = 64K\n";
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    const Bytes payload(kPayload, 0x5a);
    {
        // 1 Mbit/s is 125 KB/s with a 256 KiB burst, and the read that empties the bucket
        // goes out before the wait: 630 KB up take at least two seconds.
        constexpr int kUp = 450, kWindow = 50;
        TunnelClient client("key-u");
        ASSERT_TRUE(open_udp(client, server));
        const auto start = std::chrono::steady_clock::now();
        sockaddr_storage association{};
        for (int base = 0; base < kUp; base += kWindow) {
            for (int i = 0; i < kWindow; ++i) ASSERT_TRUE(client.send(udp_frame_v4(kLoopback4, peer.port(), payload)));
            for (int i = 0; i < kWindow; ++i) {
                Bytes got;
                ASSERT_TRUE(peer.recv(got, &association, 20000)) << "datagram " << base + i << " held, not lost";
            }
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    }
    {
        // Down, at 100 kbit/s: 1.4 MB in windows the sockets hold, far beyond the burst
        // (relaying all of it would take 90 s).
        constexpr int kDown = 1000, kWindow = 50;
        TunnelClient client("key-d");
        ASSERT_TRUE(open_udp(client, server));
        ASSERT_TRUE(client.send(udp_frame_v4(kLoopback4, peer.port(), payload)));
        sockaddr_storage association{};
        Bytes got;
        ASSERT_TRUE(peer.recv(got, &association));
        int received = 0;
        for (int base = 0; base < kDown; base += kWindow) {
            for (int i = 0; i < kWindow; ++i) ASSERT_TRUE(peer.send_to(association, payload));
            Bytes chunk;
            for (int i = 0; i < kWindow && client.recv_chunk(chunk, 300); ++i) ++received;
        }
        EXPECT_GT(received, 0);
        EXPECT_LT(received, kDown);
        EXPECT_GT(server.count_log("UDP packet dropped, over its user's rate"), 0u) << server.log();
    }
    {
        // 64 KiB of datagrams reach the quota: the WARN, and the association ends.
        TunnelClient client("key-q");
        ASSERT_TRUE(open_udp(client, server));
        for (int i = 0; i < 60; ++i) {
            if (!client.send(udp_frame_v4(kLoopback4, peer.port(), payload))) break;
        }
        EXPECT_TRUE(server.wait_for_log("<WARN> User 'q' reached its quota")) << server.log();
        EXPECT_EQ(client.recv_all_until_close(5000), Bytes{});
    }
    EXPECT_TRUE(answers_ping(server)) << server.log();
    EXPECT_TRUE(server.leak_check()) << server.log();
}

}  // namespace
}  // namespace dk_test
