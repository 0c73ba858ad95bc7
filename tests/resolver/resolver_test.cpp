#include "resolver/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "resolver/resolver_internal.h"
#include "support/dns_server.h"

namespace {

using dk_test::DnsMode;
using dk_test::DnsRecord;
using dk_test::DnsServer;

struct Lookup {
    bool done = false;
    int status = -1;
    std::string address;
    int port = 0;
    uint64_t tick_due_in = 0;  // the resolver's next tick, as seen from the completion
};

void on_lookup(void* arg, int status, int, ares_addrinfo* result) noexcept {
    auto* lookup = static_cast<Lookup*>(arg);
    lookup->done = true;
    lookup->status = status;
    lookup->tick_due_in = uv_timer_get_due_in(dk_resolver_timer());
    if (result != nullptr && result->nodes != nullptr && result->nodes->ai_family == AF_INET) {
        auto* a4 = reinterpret_cast<sockaddr_in*>(result->nodes->ai_addr);
        char text[16];
        uv_ip4_name(a4, text, sizeof text);
        lookup->address = text;
        lookup->port = ntohs(a4->sin_port);
    }
    ares_freeaddrinfo(result);
}

class ResolverTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(uv_loop_init(&loop_), 0); }
    void TearDown() override {
        dk_resolver_destroy();
        uv_run(&loop_, UV_RUN_DEFAULT);
        EXPECT_EQ(uv_loop_close(&loop_), 0);
    }

    // The server's own options (EDNS, 8 s), or a short time-out for silent servers.
    int init(int timeout_ms = 0) {
        ares_options options{};
        int mask = ARES_OPT_FLAGS;
        options.flags = ARES_FLAG_EDNS;
        if (timeout_ms > 0) {
            options.timeout = timeout_ms;
            options.tries = 1;
            mask |= ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
        } else {
            options.timeout = 8;
            mask |= ARES_OPT_TIMEOUT;
        }
        return dk_resolver_init(&loop_, &options, mask);
    }

    void lookup(const char* name, Lookup* out, uint16_t port = 8080) {
        const ares_addrinfo_hints hints = dk_resolver_hints(AF_INET);
        const std::string service = std::to_string(port);
        ares_getaddrinfo(dk_resolver_channel(), name, service.c_str(), &hints, on_lookup, out);
    }

    bool timer_active() { return uv_is_active(reinterpret_cast<uv_handle_t*>(dk_resolver_timer())) != 0; }

    uv_loop_t loop_{};
};

TEST_F(ResolverTest, SocketReportsKeepOneEntryPerDescriptorAndTheTimerWhileAnyIsWatched) {
    ASSERT_EQ(init(), ARES_SUCCESS);
    int first = socket(AF_INET, SOCK_DGRAM, 0);
    int second = socket(AF_INET, SOCK_DGRAM, 0);
    int never = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_GE(never, 0);

    dk_resolver_sock_state(&loop_, first, 1, 0);
    EXPECT_EQ(dk_resolver_watched_count(), 1u);
    EXPECT_EQ(dk_resolver_watched_events(first), UV_READABLE);
    ASSERT_TRUE(timer_active());
    EXPECT_EQ(uv_timer_get_repeat(dk_resolver_timer()), 1000u);
    EXPECT_EQ(uv_timer_get_due_in(dk_resolver_timer()), 1000u);

    dk_resolver_sock_state(&loop_, first, 1, 1);
    EXPECT_EQ(dk_resolver_watched_count(), 1u);
    EXPECT_EQ(dk_resolver_watched_events(first), UV_READABLE | UV_WRITABLE);

    dk_resolver_sock_state(&loop_, second, 0, 1);
    EXPECT_EQ(dk_resolver_watched_count(), 2u);
    EXPECT_EQ(dk_resolver_watched_events(second), UV_WRITABLE);

    dk_resolver_sock_state(&loop_, first, 0, 0);
    EXPECT_FALSE(dk_resolver_is_watched(first));
    EXPECT_EQ(dk_resolver_watched_count(), 1u);
    EXPECT_TRUE(timer_active()) << "one socket is still watched";

    dk_resolver_sock_state(&loop_, never, 0, 0);
    EXPECT_EQ(dk_resolver_watched_count(), 1u);

    dk_resolver_sock_state(&loop_, second, 0, 0);
    EXPECT_EQ(dk_resolver_watched_count(), 0u);
    EXPECT_FALSE(timer_active());

    // The removed entries are freed by their close callbacks (the sanitizer build
    // checks that nothing is freed twice or left behind); a reused descriptor
    // gets a fresh entry.
    uv_run(&loop_, UV_RUN_DEFAULT);
    dk_resolver_sock_state(&loop_, first, 1, 0);
    EXPECT_TRUE(dk_resolver_is_watched(first));
    EXPECT_TRUE(timer_active());
    dk_resolver_sock_state(&loop_, first, 0, 0);
    uv_run(&loop_, UV_RUN_DEFAULT);
    close(first);
    close(second);
    close(never);
}

TEST_F(ResolverTest, LookupCompletesOnTheLoopAndReleasesItsSocket) {
    DnsServer dns;
    ASSERT_TRUE(dns.ok());
    // The answer comes between two ticks: the socket event must push the next
    // tick a whole period back.
    dns.set("a.test", DnsRecord{DnsMode::answer, {"127.0.0.9"}, {}, 600});
    ASSERT_EQ(init(), ARES_SUCCESS);
    ASSERT_EQ(ares_set_servers_ports_csv(dk_resolver_channel(), dns.csv().c_str()), ARES_SUCCESS);

    Lookup result;
    lookup("a.test", &result);
    EXPECT_EQ(dk_resolver_watched_count(), 1u);
    EXPECT_TRUE(timer_active());

    // The run ends only once the socket is released and the timer stopped.
    uv_run(&loop_, UV_RUN_DEFAULT);
    ASSERT_TRUE(result.done);
    EXPECT_EQ(result.status, ARES_SUCCESS);
    EXPECT_EQ(result.address, "127.0.0.9");
    EXPECT_EQ(result.port, 8080);
    EXPECT_GE(result.tick_due_in, 900u);
    EXPECT_EQ(dk_resolver_watched_count(), 0u);
    EXPECT_FALSE(timer_active());
    EXPECT_EQ(dns.queries_for("a.test", 1), 1);
}

// The hints take the service as a number only: every port comes back as it went in,
// 0 is refused as c-ares refuses it without the flag, and a service name is refused
// instead of being looked up in /etc/services.
TEST_F(ResolverTest, HintsTakeTheServiceAsANumber) {
    ASSERT_EQ(init(), ARES_SUCCESS);
    const struct {
        const char* service;
        int status;
        int port;
    } cases[] = {{"1", ARES_SUCCESS, 1}, {"443", ARES_SUCCESS, 443}, {"65535", ARES_SUCCESS, 65535},
                 {"0", ARES_ESERVICE, 0}, {"https", ARES_ESERVICE, 0}};
    const ares_addrinfo_hints hints = dk_resolver_hints(AF_INET);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        Lookup result;
        // A numeric host: the lookup completes inside the call.
        ares_getaddrinfo(dk_resolver_channel(), "127.0.0.1", c.service, &hints, on_lookup, &result);
        ASSERT_TRUE(result.done);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.port, c.port);
    }
}

TEST_F(ResolverTest, SilentServerTimesOutOnTheTicks) {
    DnsServer dns(DnsMode::silent);
    ASSERT_TRUE(dns.ok());
    ASSERT_EQ(init(300), ARES_SUCCESS);
    ASSERT_EQ(ares_set_servers_ports_csv(dk_resolver_channel(), dns.csv().c_str()), ARES_SUCCESS);

    Lookup result;
    auto started = std::chrono::steady_clock::now();
    lookup("quiet.test", &result);
    uv_run(&loop_, UV_RUN_DEFAULT);
    auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(result.done);
    EXPECT_EQ(result.status, ARES_ETIMEOUT);
    // No socket event ever comes, so only the first tick can expire the query.
    EXPECT_GE(elapsed, std::chrono::milliseconds(950));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_EQ(dk_resolver_watched_count(), 0u);
    EXPECT_GE(dns.queries(), 1);
}

void* failing_malloc(size_t) { return nullptr; }
void* failing_realloc(void*, size_t) { return nullptr; }

TEST_F(ResolverTest, ChannelCreationFailureLeavesNoChannelButATimer) {
    ares_library_init_mem(ARES_LIB_INIT_ALL, failing_malloc, free, failing_realloc);
    int status = init();
    // Put the allocator back and drop the two extra library references.
    ares_library_init_mem(ARES_LIB_INIT_ALL, malloc, free, realloc);
    ares_library_cleanup();
    ares_library_cleanup();

    EXPECT_NE(status, ARES_SUCCESS);
    EXPECT_EQ(dk_resolver_channel(), nullptr);
    EXPECT_EQ(dk_resolver_channel(), nullptr);
    EXPECT_EQ(uv_handle_get_loop(reinterpret_cast<uv_handle_t*>(dk_resolver_timer())), &loop_);
    EXPECT_FALSE(timer_active());
}

}  // namespace
