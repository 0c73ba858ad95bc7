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
#include "util/lifetime.h"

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
    } cases[] = {{"1", ARES_SUCCESS, 1},
                 {"443", ARES_SUCCESS, 443},
                 {"65535", ARES_SUCCESS, 65535},
                 {"0", ARES_ESERVICE, 0},
                 {"https", ARES_ESERVICE, 0}};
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

// Lookups through dk_resolver_lookup, with and without a channel.
struct Completion {
    int calls = 0;
    dk_lookup_backend backend = DK_LOOKUP_ARES;
    int status = -1;
    std::string address;
    int port = 0;
};

void on_completion(void* owner, const dk_lookup_result& result) noexcept {
    auto* completion = static_cast<Completion*>(owner);
    ++completion->calls;
    completion->backend = result.backend;
    completion->status = result.status;
    char text[64] = "";
    if (result.address != nullptr && result.address->sa_family == AF_INET) {
        const auto* a4 = reinterpret_cast<const sockaddr_in*>(result.address);
        uv_ip4_name(a4, text, sizeof text);
        completion->port = ntohs(a4->sin_port);
    } else if (result.address != nullptr && result.address->sa_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(result.address);
        uv_ip6_name(a6, text, sizeof text);
        completion->port = ntohs(a6->sin6_port);
    }
    completion->address = text;
}

class LookupTest : public ResolverTest, public ::testing::WithParamInterface<bool> {
protected:
    // With the parameter, a working channel; without it, a failed one (the thread pool answers).
    void start_resolver() {
        if (GetParam()) {
            ASSERT_EQ(init(), ARES_SUCCESS);
            return;
        }
        ares_library_init_mem(ARES_LIB_INIT_ALL, failing_malloc, free, failing_realloc);
        int status = init();
        ares_library_init_mem(ARES_LIB_INIT_ALL, malloc, free, realloc);
        ares_library_cleanup();
        ares_library_cleanup();
        ASSERT_NE(status, ARES_SUCCESS);
        ASSERT_EQ(dk_resolver_channel(), nullptr);
    }
    dk_lookup_backend expected_backend() const { return GetParam() ? DK_LOOKUP_ARES : DK_LOOKUP_THREAD_POOL; }
};

// Numeric hosts and hosts-file names are answered by c-ares inside ares_getaddrinfo
// itself; the owner must still hear of it only from the loop, exactly once.
TEST_P(LookupTest, CompletionNeverRunsInsideTheStartCall) {
    start_resolver();
    const struct {
        const char* host;
        int family;
        const char* address;
        unsigned places;  // a name holds a lookup place; an address, which no DNS server sees, none
    } cases[] = {
        {"127.0.0.7", AF_INET, "127.0.0.7", 0},
        {"::1", AF_UNSPEC, "::1", 0},
        {"localhost", AF_INET, "127.0.0.1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Completion completion;
        int error = 0;
        dk_resolve_request* record =
            dk_resolver_lookup(&loop_, {c.host, 8080, c.family, true}, on_completion, &completion, &error);
        ASSERT_NE(record, nullptr) << uv_err_name(error);
        EXPECT_EQ(record->backend, expected_backend());
        EXPECT_EQ(completion.calls, 0);
        EXPECT_EQ(dk_resolver_lookups_in_flight(), c.places) << "a name's record holds its place until it completes";

        uv_run(&loop_, UV_RUN_DEFAULT);
        EXPECT_EQ(completion.calls, 1);
        EXPECT_EQ(completion.backend, expected_backend());
        EXPECT_EQ(completion.status, 0);
        EXPECT_EQ(completion.address, c.address);
        EXPECT_EQ(completion.port, 8080);
        EXPECT_EQ(dk_resolver_lookups_in_flight(), 0u);
    }
}

// A failure c-ares finds at once (it refuses .onion names without a query) is
// reported by the start call itself, with its raw status, and no completion follows.
TEST_F(ResolverTest, ImmediateFailureIsReportedByTheStartCall) {
    DnsServer dns;  // never asked; there only so that nothing could leave loopback
    ASSERT_TRUE(dns.ok());
    ASSERT_EQ(init(), ARES_SUCCESS);
    ASSERT_EQ(ares_set_servers_ports_csv(dk_resolver_channel(), dns.csv().c_str()), ARES_SUCCESS);
    Completion completion;
    int error = 0;
    EXPECT_EQ(dk_resolver_lookup(&loop_, {"hidden.onion", 53, AF_INET, true}, on_completion, &completion, &error),
              nullptr);
    EXPECT_EQ(error, ARES_ENOTFOUND);
    EXPECT_EQ(dk_resolver_lookups_in_flight(), 0u);
    uv_run(&loop_, UV_RUN_DEFAULT);
    EXPECT_EQ(completion.calls, 0);
}

// The owner detaches instead of cancelling: the completion never reaches it, and
// the record still gives its place back and frees itself (the sanitizer build
// checks the freeing).
TEST_P(LookupTest, DetachedLookupFreesItself) {
    start_resolver();
    Completion completion;
    int error = 0;
    dk_resolve_request* record =
        dk_resolver_lookup(&loop_, {"localhost", 80, AF_INET, true}, on_completion, &completion, &error);
    ASSERT_NE(record, nullptr);
    dk_detach(record);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(dk_resolver_lookups_in_flight(), 1u);
    uv_run(&loop_, UV_RUN_DEFAULT);
    EXPECT_EQ(completion.calls, 0);
    EXPECT_EQ(dk_resolver_lookups_in_flight(), 0u);
}

// At the cap a name is refused at the start, without a completion; an address,
// which needs no DNS server, still goes through (a burst of new tunnels to
// addresses must not fail on the cap).
TEST_P(LookupTest, CapRefusesNamesButNotAddresses) {
    start_resolver();
    unsigned held = 0;
    while (held < DK_RESOLVER_MAX_LOOKUPS && dk_resolver_lookup_reserve()) ++held;
    Completion refused;
    int error = 0;
    EXPECT_EQ(dk_resolver_lookup(&loop_, {"localhost", 80, AF_INET, true}, on_completion, &refused, &error), nullptr);
    EXPECT_EQ(error, UV_EBUSY);
    Completion numeric[2];
    const char* const addresses[] = {"127.0.0.8", "::1"};
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(dk_resolver_lookup(&loop_, {addresses[i], 80, AF_UNSPEC, true}, on_completion, &numeric[i], &error),
                  nullptr);
    }
    EXPECT_EQ(dk_resolver_lookups_in_flight(), DK_RESOLVER_MAX_LOOKUPS);
    uv_run(&loop_, UV_RUN_DEFAULT);
    for (; held > 0; --held) dk_resolver_lookup_release();
    EXPECT_EQ(refused.calls, 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(numeric[i].calls, 1);
        EXPECT_EQ(numeric[i].address, addresses[i]);
    }
    EXPECT_EQ(dk_resolver_lookups_in_flight(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, LookupTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Ares" : "ThreadPool"; });

TEST(LookupErrorText, WarnsOnlyForRealFailures) {
    const struct {
        dk_lookup_backend backend;
        int status;
        const char* text;  // null: no warning
    } cases[] = {
        {DK_LOOKUP_ARES, ARES_SUCCESS, nullptr},
        {DK_LOOKUP_ARES, ARES_ENODATA, nullptr},
        {DK_LOOKUP_ARES, ARES_ENOTFOUND, nullptr},
        {DK_LOOKUP_ARES, ARES_ETIMEOUT, "12"},
        {DK_LOOKUP_ARES, ARES_ESERVFAIL, "3"},
        {DK_LOOKUP_THREAD_POOL, 0, nullptr},
        {DK_LOOKUP_THREAD_POOL, UV_EAI_CANCELED, nullptr},
        {DK_LOOKUP_THREAD_POOL, UV_EAI_NONAME, "EAI_NONAME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        char text[64] = "";
        const dk_lookup_result result{c.backend, c.status, nullptr, 0, AF_UNSPEC};
        EXPECT_EQ(dk_lookup_error_text(result, text, sizeof text), c.text != nullptr);
        if (c.text != nullptr) {
            EXPECT_STREQ(text, c.text);
        }
        EXPECT_FALSE(dk_lookup_succeeded(result));
    }
}

}  // namespace
