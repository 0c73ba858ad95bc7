// The per-tunnel name cache end to end: the real server in a private mount
// namespace whose only name server is a loopback test server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "resolver/resolver.h"
#include "support/dns_server.h"
#include "support/wait.h"
#include "tunnel/in_process.h"
#include "udp/udp_internal.h"
#include "udp/udp_peer.h"

namespace dk_test {
namespace {

std::unique_ptr<ServerProcess> start_server(const DnsServer& dns, bool ipv6 = false) {
    ServerOptions options;
    options.args = {"-l", "trace"};
    options.nameserver = dns.address();
    options.ipv6 = ipv6;
    auto server = std::make_unique<ServerProcess>(options);
    EXPECT_TRUE(server->start()) << server->log();
    return server;
}

// Every check of a test ends here: the server still serves and leaked nothing.
void expect_healthy(ServerProcess& server) {
    EXPECT_TRUE(answers_ping(server)) << server.log();
    EXPECT_TRUE(server.leak_check()) << server.log();
}

// "localhost" comes from the hosts file, without any query; the second port
// uses the cached address.
TEST(UdpNames, HostsFileNameIsLookedUpOnceAndCached) {
    DnsServer dns;
    ASSERT_TRUE(dns.ok());
    auto server = start_server(dns);
    UdpPeer first, second;
    ASSERT_TRUE(first.ok() && second.ok());
    TunnelClient client;
    ASSERT_TRUE(open_udp(client, *server));

    ASSERT_TRUE(client.send(udp_frame_name("localhost", first.port(), bytes_of("one"))));
    Bytes got;
    ASSERT_TRUE(first.recv(got)) << server->log();
    EXPECT_EQ(text_of(got), "one");
    EXPECT_TRUE(server->wait_for_log("UDP DNS completed: localhost -> 127.0.0.1"));

    ASSERT_TRUE(client.send(udp_frame_name("localhost", second.port(), bytes_of("two"))));
    ASSERT_TRUE(second.recv(got)) << server->log();
    EXPECT_EQ(text_of(got), "two");
    EXPECT_TRUE(server->wait_for_log("result exists, send directly"));
    EXPECT_EQ(server->count_log("create new hostname node: localhost"), 1u);
    EXPECT_EQ(dns.queries(), 0);
    expect_healthy(*server);
}

// Two datagrams to a new name in one batch wait for the one lookup and leave in
// order; later ones use the cached address with their own port; a name that
// differs only in case is a different entry.
TEST(UdpNames, DatagramsQueueForOneLookupThenUseTheCache) {
    struct Case {
        const char* name;
        bool ipv6;
        int family;
        DnsRecord record;
        const char* completed_line;
    };
    const Case cases[] = {
        {"A record",
         false,
         AF_INET,
         {DnsMode::answer, {"127.0.0.1"}, {}, 300},
         "UDP DNS completed: udp-target.test -> 127.0.0.1"},
        {"AAAA record",
         true,
         AF_INET6,
         {DnsMode::answer, {}, {"::1"}, 300},
         "UDP DNS completed: udp-target.test -> ::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DnsServer dns;
        ASSERT_TRUE(dns.ok());
        dns.set("udp-target.test", c.record);
        auto server = start_server(dns, c.ipv6);
        UdpPeer peer(c.family), other(c.family);
        ASSERT_TRUE(peer.ok() && other.ok());
        TunnelClient client;
        ASSERT_TRUE(open_udp(client, *server));

        ASSERT_TRUE(send_batch(client, {udp_frame_name("udp-target.test", peer.port(), bytes_of("first")),
                                        udp_frame_name("udp-target.test", peer.port(), bytes_of("second"))}));
        Bytes got;
        sockaddr_storage association{};
        ASSERT_TRUE(peer.recv(got, &association)) << server->log();
        EXPECT_EQ(text_of(got), "first");
        ASSERT_TRUE(peer.recv(got)) << server->log();
        EXPECT_EQ(text_of(got), "second");
        EXPECT_EQ(server->count_log("resolver exists, add to queue"), 1u);
        EXPECT_EQ(server->count_log("Send queued packet"), 2u);
        EXPECT_TRUE(server->wait_for_log(c.completed_line));

        ASSERT_TRUE(client.send(udp_frame_name("udp-target.test", other.port(), bytes_of("third"))));
        ASSERT_TRUE(other.recv(got)) << server->log();
        EXPECT_EQ(text_of(got), "third");
        EXPECT_EQ(server->count_log("result exists, send directly"), 1u);

        // The reply names its source like any other datagram.
        ASSERT_TRUE(peer.send_to(association, bytes_of("back")));
        Bytes chunk;
        ASSERT_TRUE(client.recv_chunk(chunk));
        EXPECT_EQ(chunk, c.family == AF_INET ? reply_v4(peer.port(), bytes_of("back"))
                                             : reply_v6(peer.port(), bytes_of("back")));

        ASSERT_TRUE(client.send(udp_frame_name("UDP-Target.test", peer.port(), bytes_of("fourth"))));
        ASSERT_TRUE(peer.recv(got)) << server->log();
        EXPECT_EQ(text_of(got), "fourth");
        EXPECT_EQ(server->count_log("create new hostname node: "), 2u);
        const int type = c.family == AF_INET ? 1 : 28;
        EXPECT_EQ(dns.queries_for("udp-target.test", type), 2);  // counted without regard to case
        expect_healthy(*server);
    }
}

// A failed lookup ends the tunnel and drops what was queued for the name. The
// batch is: two datagrams to the failing name, then one to an address, which
// goes out when the lookup fails later but not when it fails at once.
TEST(UdpNames, FailedLookupClosesTheTunnel) {
    struct Case {
        const char* name;
        std::string host;
        DnsMode mode;
        const char* error_line;  // null: no "DNS error" line expected
        bool fails_at_once;
    };
    const Case cases[] = {
        {"no such name", "missing.test", DnsMode::nxdomain, nullptr, false},
        {"no address", "empty.test", DnsMode::answer, nullptr, false},
        {"server failure", "broken.test", DnsMode::servfail, "DNS error: ", false},
        {"name c-ares cannot query", std::string(255, 'a'), DnsMode::answer, "DNS error: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DnsServer dns;
        ASSERT_TRUE(dns.ok());
        dns.set(c.host, {c.mode, {}, {}, 0});
        auto server = start_server(dns);
        UdpPeer peer;
        ASSERT_TRUE(peer.ok());
        TunnelClient client;
        ASSERT_TRUE(open_udp(client, *server));

        ASSERT_TRUE(send_batch(client, {udp_frame_name(c.host, peer.port(), bytes_of("queued-1")),
                                        udp_frame_name(c.host, peer.port(), bytes_of("queued-2")),
                                        udp_frame_v4(kLoopback4, peer.port(), bytes_of("direct"))}));
        EXPECT_TRUE(client.wait_closed()) << server->log();
        Bytes got;
        if (c.fails_at_once) {
            EXPECT_EQ(server->count_log("Frame size: "), 1u);
        } else {
            ASSERT_TRUE(peer.recv(got));
            EXPECT_EQ(text_of(got), "direct");
            EXPECT_EQ(server->count_log("resolver exists, add to queue"), 1u);
        }
        EXPECT_TRUE(peer.quiet());
        EXPECT_TRUE(server->wait_for_log("udp ares_resolver completed"));
        EXPECT_EQ(server->count_log("DNS error: "), c.error_line != nullptr ? 1u : 0u) << server->log();
        expect_healthy(*server);
    }
}

// A tunnel that ends while its lookup runs detaches the lookup: an answer that
// comes later frees its record and sends nothing; one that never comes leaves
// nothing unreachable behind.
TEST(UdpNames, TunnelClosedWhileLookupRuns) {
    struct Case {
        const char* name;
        DnsRecord record;
    };
    const Case cases[] = {
        {"late answer", {DnsMode::answer, {"127.0.0.1"}, {}, 700}},
        {"no answer", {DnsMode::silent, {}, {}, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DnsServer dns;
        ASSERT_TRUE(dns.ok());
        dns.set("slow.test", c.record);
        auto server = start_server(dns);
        UdpPeer peer;
        ASSERT_TRUE(peer.ok());
        {
            TunnelClient client;
            ASSERT_TRUE(open_udp(client, *server));
            ASSERT_TRUE(client.send(udp_frame_name("slow.test", peer.port(), bytes_of("from-closed-tunnel"))));
            ASSERT_TRUE(wait_until([&] { return dns.queries_for("slow.test", 1) == 1; }));
        }
        ASSERT_TRUE(server->wait_for_log("cleanup")) << server->log();

        if (c.record.mode == DnsMode::answer) {
            // Asked later, answered later: by the time this answer is in, the
            // closed tunnel's answer has been handled.
            TunnelClient client;
            ASSERT_TRUE(open_udp(client, *server));
            ASSERT_TRUE(client.send(udp_frame_name("slow.test", peer.port(), bytes_of("from-live-tunnel"))));
            Bytes got;
            ASSERT_TRUE(peer.recv(got)) << server->log();
            EXPECT_EQ(text_of(got), "from-live-tunnel");
            EXPECT_EQ(server->count_log("udp ares_resolver completed"), 1u);
        }
        EXPECT_TRUE(peer.quiet());
        expect_healthy(*server);
    }
}

// block_private: datagrams to the server's own network are dropped, whether the
// frame names an address, a numeric name or a name that resolves there (the
// address actually sent to is checked); without the setting all three go out.
TEST(UdpNames, BlockPrivateChecksTheAddressSentTo) {
    for (const bool block : {true, false}) {
        SCOPED_TRACE(block ? "block_private = yes" : "block_private = no");
        DnsServer dns;
        ASSERT_TRUE(dns.ok());
        dns.set("inside.test", {DnsMode::answer, {"127.0.0.1"}, {}, 0});
        ServerOptions options;
        options.args = {"-l", "trace"};
        options.nameserver = dns.address();
        options.extra_config = block ? "block_private = yes\n" : "";
        ServerProcess server(options);
        ASSERT_TRUE(server.start()) << server.log();
        UdpPeer peer;
        ASSERT_TRUE(peer.ok());
        TunnelClient client;
        ASSERT_TRUE(open_udp(client, server));

        ASSERT_TRUE(client.send(udp_frame_v4(kLoopback4, peer.port(), bytes_of("by address"))));
        ASSERT_TRUE(client.send(udp_frame_name("127.0.0.1", peer.port(), bytes_of("by numeric name"))));
        ASSERT_TRUE(client.send(udp_frame_name("inside.test", peer.port(), bytes_of("by resolved name"))));
        const std::string blocked = "Blocked target: 127.0.0.1:" + std::to_string(peer.port());
        if (block) {
            EXPECT_TRUE(server.wait_for_log(blocked, 5000, 3)) << server.log();
            EXPECT_TRUE(server.wait_for_log("UDP DNS completed: inside.test -> 127.0.0.1"));
            EXPECT_TRUE(peer.quiet());
        } else {
            for (const char* expected : {"by address", "by numeric name", "by resolved name"}) {
                Bytes got;
                ASSERT_TRUE(peer.recv(got)) << server.log();
                EXPECT_EQ(text_of(got), expected);
            }
            EXPECT_EQ(server.count_log("Blocked target"), 0u);
        }
        EXPECT_FALSE(client.closed());
        expect_healthy(server);
    }
}

// Without a c-ares channel (an in-process tunnel has none) names go through
// libuv's thread-pool lookup, with the same queue and cache. "localhost" comes
// from the hosts file, which keeps the lookup off any name server. Batches are handed to the association
// directly, so that they are batches whatever the reads would have been.
class NoChannelLookup : public InProcessTunnel {
protected:
    void SetUp() override {
        InProcessTunnel::SetUp();
        ASSERT_EQ(dk_resolver_channel(), nullptr);
        ASSERT_TRUE(client_.send(udp_request()));
        ASSERT_TRUE(run_until([&] { return tunnel_->udp != nullptr; }));
    }
    bool handle(std::initializer_list<Bytes> frames) {
        Bytes data;
        std::vector<int32_t> sizes;
        for (const Bytes& frame : frames) {
            data.insert(data.end(), frame.begin(), frame.end());
            sizes.push_back(static_cast<int32_t>(frame.size()));
        }
        return dk_udp_handle_frames(tunnel_, data.data(), static_cast<uint32_t>(sizes.size()), sizes.data());
    }
    bool receive(UdpPeer& peer, const char* expected) {
        Bytes got;
        return run_until([&] { return !peer.quiet(0); }) && peer.recv(got) && text_of(got) == expected;
    }
};

TEST_F(NoChannelLookup, QueuesThenCachesThroughTheThreadPool) {
    UdpPeer peer, other;
    ASSERT_TRUE(peer.ok() && other.ok());
    dk_log_set_mask(dk_log_mask_from_name("trace"));
    testing::internal::CaptureStderr();
    const bool alive = handle({udp_frame_name("localhost", peer.port(), bytes_of("first")),
                               udp_frame_name("localhost", peer.port(), bytes_of("second"))});
    const bool queued_pair_arrived = alive && receive(peer, "first") && receive(peer, "second");
    const bool cached_arrived = queued_pair_arrived &&
                                handle({udp_frame_name("localhost", other.port(), bytes_of("third"))}) &&
                                receive(other, "third");
    std::string log = testing::internal::GetCapturedStderr();
    dk_log_set_mask(DK_LOG_DEFAULT_MASK);

    EXPECT_TRUE(queued_pair_arrived) << log;
    EXPECT_TRUE(cached_arrived) << log;
    EXPECT_NE(log.find("resolver exists, add to queue"), std::string::npos) << log;
    EXPECT_NE(log.find("UDP DNS completed: localhost -> 127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("result exists, send directly"), std::string::npos) << log;
    EXPECT_EQ(log.find("ares_"), std::string::npos) << log;
    EXPECT_EQ(tunnel_->udp->names, 1u);
    ASSERT_NE(tunnel_->udp->newest, nullptr);
    EXPECT_EQ(tunnel_->udp->newest->resolver, nullptr);
}

// The tunnel goes while the thread-pool lookup runs (that completion never
// comes inside uv_getaddrinfo): the lookup completes on the loop, finds nobody,
// frees its record and sends nothing. The loop then closes with nothing left.
TEST_F(NoChannelLookup, TunnelClosedWhileLookupRuns) {
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(handle({udp_frame_name("localhost", peer.port(), bytes_of("never"))}));
    ASSERT_NE(tunnel_->udp->newest, nullptr);
    ASSERT_NE(tunnel_->udp->newest->resolver, nullptr);
    dk_server_tunnel_close_all(tunnel_);
    tunnel_ = nullptr;
    run_until([] { return false; });
    EXPECT_TRUE(peer.quiet());
}

}  // namespace
}  // namespace dk_test
