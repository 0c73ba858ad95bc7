// What a hostile peer or client can make a UDP association hold: the receive
// buffer when the client's write fails in the middle of a recvmmsg batch, the
// bytes queued towards a client that does not read, and the name cache. Tunnels
// run in-process so that the association's own counts can be read.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/log.h"
#include "resolver/resolver.h"
#include "resolver/resolver_internal.h"
#include "support/dns_server.h"
#include "tunnel/in_process.h"
#include "udp/udp_internal.h"
#include "udp/udp_peer.h"

namespace dk_test {
namespace {

// An in-process tunnel that has become a UDP association.
class UdpInProcess : public InProcessTunnel {
protected:
    void SetUp() override {
        InProcessTunnel::SetUp();
        ASSERT_TRUE(client_.send(udp_request()));
        ASSERT_TRUE(run_until([&] { return tunnel_->udp != nullptr; }));
    }
    void TearDown() override {
        if (resolver_started_) {
            dk_resolver_destroy();
            run_until([] { return false; });
        }
        InProcessTunnel::TearDown();
    }

    // Lookups go to `dns` through a c-ares channel on the test's loop.
    void use_dns(const DnsServer& dns) {
        ares_options options{};
        options.timeout = 300;
        options.tries = 1;
        ASSERT_EQ(dk_resolver_init(&loop_, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES), ARES_SUCCESS);
        resolver_started_ = true;
        ASSERT_EQ(ares_set_servers_ports_csv(dk_resolver_channel(), dns.csv().c_str()), ARES_SUCCESS);
    }

    // Where a loopback peer reaches `tunnel`'s association.
    static sockaddr_storage association_address(dk_server_tunnel* tunnel) {
        sockaddr_storage bound{};
        int length = sizeof bound;
        EXPECT_EQ(uv_udp_getsockname(&tunnel->udp->handle, reinterpret_cast<sockaddr*>(&bound), &length), 0);
        sockaddr_storage to{};
        auto* in = reinterpret_cast<sockaddr_in*>(&to);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons(port_of(bound));
        return to;
    }

    bool handle(const std::vector<Bytes>& frames) {
        Bytes data;
        std::vector<int32_t> sizes;
        for (const Bytes& frame : frames) {
            data.insert(data.end(), frame.begin(), frame.end());
            sizes.push_back(static_cast<int32_t>(frame.size()));
        }
        return dk_udp_handle_frames(tunnel_, data.data(), static_cast<uint32_t>(sizes.size()), sizes.data());
    }

    const dk_udp_counters& counters() const { return tunnel_->udp->counters; }

    bool resolver_started_ = false;
};

// Several datagrams wait in the socket, so that one recvmmsg call takes them as
// one batch; the first slot's write to the client fails (its write side is shut)
// and ends the tunnel. The remaining slots and libuv's final call must still find
// the buffer's owner, and the buffer is freed once (the sanitizer build checks).
TEST_F(UdpInProcess, ClientWriteFailingMidBatchFreesTheReceiveBufferOnce) {
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    const sockaddr_storage to = association_address(tunnel_);
    static uv_shutdown_t shutdown_request;
    ASSERT_EQ(uv_shutdown(&shutdown_request, reinterpret_cast<uv_stream_t*>(tunnel_->incoming),
                          [](uv_shutdown_t*, int) noexcept {}),
              0);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(peer.send_to(to, bytes_of("datagram-" + std::to_string(i))));

    dk_log_set_mask(dk_log_mask_from_name("trace"));
    testing::internal::CaptureStderr();
    const bool closed = run_until([&] { return !tunnel_alive(); });
    const std::string log = testing::internal::GetCapturedStderr();
    dk_log_set_mask(DK_LOG_DEFAULT_MASK);
    EXPECT_TRUE(closed) << log;
    EXPECT_NE(log.find("Incoming socket write error"), std::string::npos) << log;
    // The tunnel went at the first datagram of the batch.
    EXPECT_EQ(log.find("Receive UDP packet from"), log.rfind("Receive UDP packet from")) << log;
}

// A stranger floods the association while its client reads nothing: what is
// queued towards that client stays under the bound, the rest is dropped and
// counted, and a second association on the same loop is served all the while.
TEST_F(UdpInProcess, ClientThatDoesNotReadHoldsAtMostTheBound) {
    constexpr int kRounds = 200;
    constexpr int kPerRound = 3;
    constexpr size_t kDatagram = 60000;  // 200 x 3 x 60000: about 36 MB sent
    // One sealed frame may go over the bound: its header and the chunks' overhead.
    constexpr size_t kSealedFrameMax = kDatagram + 19 + 8 * (2 + 16 + 16);

    // Little room in the kernel, so that writes to the client queue in the tunnel.
    int small = 4096;
    uv_send_buffer_size(reinterpret_cast<uv_handle_t*>(tunnel_->incoming), &small);

    // The bystander: another tunnel on this loop, its client reading.
    TunnelClient bystander_client{kInProcessPsk};
    dk_server_tunnel* bystander = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_tunnel(bystander_client, 2, &bystander));
    ASSERT_TRUE(bystander_client.send(udp_request()));
    ASSERT_TRUE(run_until([&] { return bystander->udp != nullptr; }));
    ASSERT_EQ(bystander_client.recv_exact(1), Bytes{0});

    UdpPeer flooder, neighbour;
    ASSERT_TRUE(flooder.ok() && neighbour.ok());
    const sockaddr_storage flooded = association_address(tunnel_);
    const sockaddr_storage served = association_address(bystander);
    const Bytes datagram(kDatagram, 'f');
    auto* incoming = reinterpret_cast<uv_stream_t*>(tunnel_->incoming);
    size_t most_queued = 0;
    int bystander_frames = 0;
    for (int round = 0; round < kRounds && tunnel_alive(); ++round) {
        for (int i = 0; i < kPerRound; ++i) ASSERT_TRUE(flooder.send_to(flooded, datagram));
        for (int turn = 0; turn < 4; ++turn) uv_run(&loop_, UV_RUN_NOWAIT);
        most_queued = std::max(most_queued, uv_stream_get_write_queue_size(incoming));
        if (round % 50 == 0) {
            const Bytes hello = bytes_of("still served " + std::to_string(round));
            ASSERT_TRUE(neighbour.send_to(served, hello));
            ASSERT_TRUE(run_until([&] {
                return uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(bystander->incoming)) == 0 &&
                       bystander->incoming_write == nullptr;
            }));
            Bytes chunk;
            ASSERT_TRUE(bystander_client.recv_chunk(chunk)) << "round " << round;
            EXPECT_EQ(chunk, reply_v4(neighbour.port(), hello));
            ++bystander_frames;
        }
    }
    ASSERT_TRUE(tunnel_alive());
    EXPECT_LE(most_queued, DK_CLIENT_WRITE_QUEUE_LIMIT + kSealedFrameMax);
    EXPECT_GT(most_queued, DK_CLIENT_WRITE_QUEUE_LIMIT / 2) << "the flood never reached the bound";
    EXPECT_GT(counters().client_backlog_drops, 0u);
    EXPECT_EQ(bystander_frames, kRounds / 50);
    EXPECT_EQ(bystander->udp->counters.client_backlog_drops, 0u);
    dk_server_tunnel_close_all(bystander);
}

// Numeric names go out at once: no cache entry, no lookup, however many.
TEST_F(UdpInProcess, NumericNamesAreNeverCached) {
    constexpr int kNames = 50000;
    UdpPeer peer, peer6(AF_INET6);
    ASSERT_TRUE(peer.ok() && peer6.ok());
    std::vector<Bytes> batch;
    for (int i = 0; i < kNames; ++i) {
        // 127.0.0.1 first, then other loopback addresses nobody listens on.
        const std::string name = "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        batch.push_back(udp_frame_name(name, peer.port(), bytes_of("n")));
        if (batch.size() == 1000) {
            ASSERT_TRUE(handle(batch));
            batch.clear();
            uv_run(&loop_, UV_RUN_NOWAIT);
        }
    }
    ASSERT_TRUE(handle({udp_frame_name("::1", peer6.port(), bytes_of("six")),
                        udp_frame_name("::ffff:127.0.0.1", peer.port(), bytes_of("mapped"))}));
    EXPECT_EQ(tunnel_->udp->names, 0u);
    EXPECT_EQ(dk_resolver_lookups_in_flight(), 0u);
    Bytes got;
    ASSERT_TRUE(run_until([&] { return !peer6.quiet(0); }));
    ASSERT_TRUE(peer6.recv(got));
    EXPECT_EQ(text_of(got), "six");
    ASSERT_TRUE(run_until([&] { return !peer.quiet(0); }));
    ASSERT_TRUE(peer.recv(got));
    EXPECT_EQ(text_of(got), "n");  // the one to 127.0.0.1
}

// 1000 distinct names, each answered: the cache never holds more than its bound,
// the most recent names stay cached and the oldest are looked up again.
TEST_F(UdpInProcess, NameCacheKeepsTheMostRecentNames) {
    constexpr int kNames = 1000;
    constexpr int kPerBatch = 50;
    DnsServer dns;
    ASSERT_TRUE(dns.ok());
    auto name = [](int i) { return std::string("n").append(std::to_string(i)).append(".test"); };
    for (int i = 0; i < kNames; ++i) dns.set(name(i), {DnsMode::answer, {"127.0.0.1"}, {}, 0});
    use_dns(dns);
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());

    size_t most_names = 0;
    for (int base = 0; base < kNames; base += kPerBatch) {
        std::vector<Bytes> batch;
        for (int i = base; i < base + kPerBatch; ++i)
            batch.push_back(udp_frame_name(name(i), peer.port(), bytes_of("x")));
        ASSERT_TRUE(handle(batch));
        most_names = std::max(most_names, tunnel_->udp->names);
        ASSERT_TRUE(run_until([] { return dk_resolver_lookups_in_flight() == 0; })) << "batch at " << base;
        ASSERT_TRUE(tunnel_alive());
    }
    EXPECT_EQ(most_names, DK_UDP_NAME_CACHE_LIMIT);
    EXPECT_EQ(tunnel_->udp->names, DK_UDP_NAME_CACHE_LIMIT);
    EXPECT_EQ(counters().evictions, kNames - DK_UDP_NAME_CACHE_LIMIT);
    EXPECT_EQ(dns.queries(), kNames);

    // Every name still cached is found (evictions kept the table whole).
    std::vector<Bytes> recent;
    for (int i = kNames - static_cast<int>(DK_UDP_NAME_CACHE_LIMIT); i < kNames; ++i) {
        recent.push_back(udp_frame_name(name(i), peer.port(), bytes_of("recent")));
    }
    ASSERT_TRUE(handle(recent));
    EXPECT_EQ(dk_resolver_lookups_in_flight(), 0u) << "a cached name needs no lookup";
    ASSERT_TRUE(handle({udp_frame_name(name(0), peer.port(), bytes_of("evicted"))}));
    ASSERT_TRUE(run_until([] { return dk_resolver_lookups_in_flight() == 0; }));
    EXPECT_EQ(dns.queries_for(name(kNames - 1), 1), 1);
    EXPECT_EQ(dns.queries_for(name(0), 1), 2);
}

// Datagrams for a name whose server never answers wait up to the queue's bounds;
// later ones are dropped and counted. Evicting the name drops its queue.
TEST_F(UdpInProcess, QueueBehindAPendingNameIsBounded) {
    DnsServer dns(DnsMode::silent);
    ASSERT_TRUE(dns.ok());
    use_dns(dns);
    struct Case {
        const char* name;
        int datagrams;
        size_t size;
        uint32_t queued;
    };
    const Case cases[] = {
        {"packet bound", 100, 10, DK_UDP_NAME_QUEUE_PACKETS},
        {"byte bound", 20, 60000, DK_UDP_NAME_QUEUE_BYTES / 60000},
    };
    uint64_t drops = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string host = std::string(c.name[0] == 'p' ? "packets" : "bytes") + ".quiet.test";
        // Sent the way frames are: the byte bound is out of reach of one chunk's
        // frames, which carry at most 16383 bytes each.
        for (int i = 0; i < c.datagrams; ++i) {
            auto* payload = static_cast<uint8_t*>(std::calloc(c.size, 1));
            ASSERT_TRUE(dk_udp_send_to_name(tunnel_, host.c_str(), htons(9), payload, c.size));
        }
        const dk_udp_hostname_node* node = tunnel_->udp->newest;
        ASSERT_NE(node, nullptr);
        ASSERT_NE(node->resolver, nullptr);
        EXPECT_EQ(node->queued_packets, c.queued);
        EXPECT_LE(node->queued_bytes, DK_UDP_NAME_QUEUE_BYTES);
        drops += static_cast<uint64_t>(c.datagrams) - c.queued;
        EXPECT_EQ(counters().queue_drops, drops);
    }
    EXPECT_EQ(dk_resolver_lookups_in_flight(), 2u);
}

// At the process-wide lookup cap a new name's datagram is dropped with a warning;
// the tunnel stays and nothing is cached.
TEST_F(UdpInProcess, LookupCapDropsTheDatagramButKeepsTheTunnel) {
    unsigned held = 0;
    while (held < DK_RESOLVER_MAX_LOOKUPS && dk_resolver_lookup_reserve()) ++held;
    ASSERT_EQ(dk_resolver_lookups_in_flight(), DK_RESOLVER_MAX_LOOKUPS);
    testing::internal::CaptureStderr();
    const bool alive = handle({udp_frame_name("capped.test", 9, bytes_of("x"))});
    const std::string log = testing::internal::GetCapturedStderr();
    for (; held > 0; --held) dk_resolver_lookup_release();

    EXPECT_TRUE(alive);
    EXPECT_NE(log.find("DNS lookup limit reached, UDP packet dropped"), std::string::npos) << log;
    EXPECT_EQ(counters().lookup_limit_drops, 1u);
    EXPECT_EQ(tunnel_->udp->names, 0u);
}

}  // namespace
}  // namespace dk_test
