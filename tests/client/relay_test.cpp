// The client's pump on a real loopback connection: bytes towards the local side
// arrive whole from their offset, whether the socket takes them at once or they
// queue, the local end of stream follows them exactly once, and the local side's
// own end of stream stops its reading for good.
#include "client/relay.h"

#include <gtest/gtest.h>
#include <uv.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Each `run_until` arms its guard timer for this long, so a step that never completes fails its
// assertion instead of hanging the test.
constexpr uint64_t kGuardMs = 10000;  // no step of a test waits longer

// Every handle's `data` and the relay's owner point at this one Fixture, so the libuv callbacks
// and the relay events record into the same state.
struct Fixture {
    uv_loop_t loop{};
    uv_tcp_t listener{};
    uv_tcp_t peer{};  // the application's end of the local connection
    uv_connect_t connect_req{};
    uv_timer_t guard{};
    // The accept callback allocates it on the heap and hands it to the relay, so TearDown does not
    // close it.
    uv_tcp_t* local = nullptr;  // the relay's end, freed by dk_client_relay_release
    dk_client_relay relay{};
    bool connected = false;
    bool timed_out = false;
    std::string peer_got;
    bool peer_eof = false;
    std::string local_data;
    // This counts the local end-of-stream events, which arrive as a null `data` pointer in
    // `on_local_data`.
    int local_eofs = 0;
    int local_failures = 0;
    int shutdowns_done = 0;
};

// Turns the `void*` owner or `data` pointer back into the Fixture that SetUp stored there.
Fixture* of(void* owner) { return static_cast<Fixture*>(owner); }

void on_local_data(void* owner, const uint8_t* data, size_t length) {
    if (data == nullptr) {
        ++of(owner)->local_eofs;
        return;
    }
    of(owner)->local_data.append(reinterpret_cast<const char*>(data), length);
}
void on_local_failed(void* owner) { ++of(owner)->local_failures; }
void on_shutdown_done(void* owner) { ++of(owner)->shutdowns_done; }
// This is a positional aggregate, so the three callbacks must follow the field order of
// `dk_client_relay_events`.
constexpr dk_client_relay_events kEvents = {on_local_data, on_local_failed, on_shutdown_done};

class ClientRelay : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(uv_loop_init(&f.loop), 0);
        uv_timer_init(&f.loop, &f.guard);
        f.guard.data = &f;
        f.listener.data = &f;
        f.peer.data = &f;
        f.connect_req.data = &f;
        // Port 0 lets the system choose a free port. `uv_tcp_getsockname` below reads that port
        // back so the peer can connect to it.
        uv_tcp_init(&f.loop, &f.listener);
        uv_tcp_init(&f.loop, &f.peer);
        sockaddr_in any{};
        uv_ip4_addr("127.0.0.1", 0, &any);
        ASSERT_EQ(uv_tcp_bind(&f.listener, reinterpret_cast<const sockaddr*>(&any), 0), 0);
        ASSERT_EQ(uv_listen(reinterpret_cast<uv_stream_t*>(&f.listener), 1,
                            [](uv_stream_t* server, int) noexcept {
                                Fixture* fx = of(server->data);
                                fx->local = new uv_tcp_t{};
                                uv_tcp_init(server->loop, fx->local);
                                uv_accept(server, reinterpret_cast<uv_stream_t*>(fx->local));
                                // The relay is set up inside the accept callback, on the accepted
                                // socket, before the test body runs.
                                dk_client_relay_init(&fx->relay, "relay_test", fx->local, &kEvents, fx);
                            }),
                  0);
        sockaddr_storage bound{};
        int length = sizeof bound;
        uv_tcp_getsockname(&f.listener, reinterpret_cast<sockaddr*>(&bound), &length);
        ASSERT_EQ(uv_tcp_connect(&f.connect_req, &f.peer, reinterpret_cast<const sockaddr*>(&bound),
                                 [](uv_connect_t* req, int status) noexcept { of(req->data)->connected = status == 0; }),
                  0);
        // The connect callback and the accept can finish in either order, so the loop runs until
        // both have happened.
        ASSERT_TRUE(run_until([this] { return f.connected && f.local != nullptr; }));
        // The peer keeps every byte the relay writes towards it in `peer_got`, and marks
        // `peer_eof` on UV_EOF. Each read buffer is allocated at the suggested size and freed
        // after its callback.
        uv_read_start(
            reinterpret_cast<uv_stream_t*>(&f.peer),
            [](uv_handle_t*, size_t suggested, uv_buf_t* buf) noexcept {
                *buf = uv_buf_init(static_cast<char*>(std::malloc(suggested)), static_cast<unsigned>(suggested));
            },
            [](uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
                Fixture* fx = of(stream->data);
                if (nread > 0) fx->peer_got.append(buf->base, static_cast<size_t>(nread));
                if (nread == UV_EOF) fx->peer_eof = true;
                std::free(buf->base);
            });
    }

    void TearDown() override {
        // The relay is released before the other handles are closed. The default run then
        // completes every close, and `uv_loop_close` returns nonzero while any handle is still
        // open.
        dk_client_relay_release(&f.relay);
        uv_close(reinterpret_cast<uv_handle_t*>(&f.peer), nullptr);
        uv_close(reinterpret_cast<uv_handle_t*>(&f.listener), nullptr);
        uv_close(reinterpret_cast<uv_handle_t*>(&f.guard), nullptr);
        uv_run(&f.loop, UV_RUN_DEFAULT);
        EXPECT_EQ(uv_loop_close(&f.loop), 0) << "a handle outlived the relay";
    }

    // Runs the loop until `done` holds or kGuardMs pass; whether it holds.
    bool run_until(const std::function<bool()>& done) {
        f.timed_out = false;
        // The timer is one-shot (repeat 0). Since UV_RUN_ONCE blocks until some event arrives,
        // this timer also guarantees that the loop wakes up.
        uv_timer_start(&f.guard, [](uv_timer_t* t) noexcept { of(t->data)->timed_out = true; }, kGuardMs, 0);
        while (!done() && !f.timed_out) uv_run(&f.loop, UV_RUN_ONCE);
        // Stopping the timer keeps a stale timeout from cutting short a later wait.
        uv_timer_stop(&f.guard);
        return done();
    }

    Fixture f;
};

TEST_F(ClientRelay, BytesTowardsLocalArriveFromTheirOffsetThenOneEndOfStream) {
    const struct {
        const char* name;
        size_t size;
        size_t offset;
    } kCases[] = {
        {"small: the socket takes it at once", 1000, 0},
        {"from an offset", 1000, 300},
        {"offset at the end: nothing to write", 10, 10},
        {"8 MiB: most of it queues", 8u << 20, 5},
    };
    // `expected` and `peer_got` accumulate across the cases, so each wait compares running totals.
    // The case of size 1000 with offset 300 adds 700 bytes; the case of size 10 with offset 10
    // adds none and holds at once.
    std::string expected;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto* base = static_cast<uint8_t*>(std::malloc(c.size));
        // Mixing the size into each byte makes the cases' contents differ from one another.
        for (size_t i = 0; i < c.size; ++i) base[i] = static_cast<uint8_t>(i * 7 + c.size);
        expected.append(reinterpret_cast<const char*>(base) + c.offset, c.size - c.offset);
        // The block passes to the pump (the sanitizer build checks it is freed).
        EXPECT_EQ(dk_client_relay_pump(&f.relay, DK_CLIENT_TO_LOCAL, base, c.offset, c.size), DK_CLIENT_RELAY_OK);
        ASSERT_TRUE(run_until([&] { return f.peer_got.size() == expected.size(); }));
    }
    EXPECT_TRUE(f.peer_got == expected);

    // The end of stream: the write side shuts down after everything, once.
    EXPECT_EQ(dk_client_relay_pump(&f.relay, DK_CLIENT_TO_LOCAL, nullptr, 0, 0), DK_CLIENT_RELAY_OK);
    EXPECT_EQ(dk_client_relay_pump(&f.relay, DK_CLIENT_TO_LOCAL, nullptr, 0, 0), DK_CLIENT_RELAY_OK);
    ASSERT_TRUE(run_until([&] { return f.peer_eof && f.shutdowns_done > 0; }));
    EXPECT_EQ(f.shutdowns_done, 1);
    EXPECT_FALSE(dk_client_relay_shutdown_local(&f.relay)) << "a completed shutdown is not issued again";
    EXPECT_TRUE(f.relay.ended[DK_CLIENT_TO_LOCAL]);
    EXPECT_FALSE(f.relay.ended[DK_CLIENT_TO_SERVER]);
    // The relay counts as done only once both directions have ended.
    EXPECT_FALSE(dk_client_relay_done(&f.relay)) << "the other direction has not ended";
    EXPECT_EQ(f.local_failures, 0);
}

TEST_F(ClientRelay, LocalEndOfStreamStopsReadingForGood) {
    // Starts reading the local side, which is the only path by which the peer's bytes reach
    // `on_local_data`.
    dk_client_relay_read_local(&f.relay, true);
    static const char kText[] = "request bytes";
    uv_buf_t buf = uv_buf_init(const_cast<char*>(kText), sizeof kText - 1);
    // A freshly connected loopback socket takes these few bytes in one try, and the assertion
    // requires all of them to be written.
    ASSERT_EQ(uv_try_write(reinterpret_cast<uv_stream_t*>(&f.peer), &buf, 1), static_cast<int>(sizeof kText - 1));
    uv_shutdown_t shutdown{};
    // Shutting down the peer's write side sends the end of stream that the relay's local read must
    // report.
    ASSERT_EQ(uv_shutdown(&shutdown, reinterpret_cast<uv_stream_t*>(&f.peer), nullptr), 0);
    ASSERT_TRUE(run_until([&] { return f.local_eofs > 0; }));
    EXPECT_EQ(f.local_data, "request bytes");
    EXPECT_EQ(f.local_eofs, 1);
    EXPECT_TRUE(f.relay.local.ended);
    EXPECT_FALSE(f.relay.local.reading);
    // A second request to read after the local end of stream must leave reading stopped.
    dk_client_relay_read_local(&f.relay, true);
    EXPECT_FALSE(f.relay.local.reading) << "reading restarted after the local end of stream";
    EXPECT_EQ(f.local_failures, 0);
}

}  // namespace
