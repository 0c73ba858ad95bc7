// The plain-stream endpoint against a blocking peer socket on loopback, on a loop of
// the test's own: ends of stream each way, a peer that does not read, and a release
// while writes are in flight.
#include "relay/endpoint.h"
#include "relay/pump.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/relay_block.h"

namespace {

struct recorder {
    std::string data;
    int ends = 0;
    int failures = 0;
    int written = 0;
    int shutdowns = 0;
    int shutdown_status = 1;
};

recorder* rec(void* owner) { return static_cast<recorder*>(owner); }

const dk_relay_endpoint_events kEvents = {
    [](void* owner, dk_relay_endpoint*, const uint8_t* data, size_t length) {
        rec(owner)->data.append(reinterpret_cast<const char*>(data), length);
    },
    [](void* owner, dk_relay_endpoint*) { ++rec(owner)->ends; },
    [](void* owner, dk_relay_endpoint*, dk_relay_failure, int) { ++rec(owner)->failures; },
    [](void* owner, dk_relay_endpoint*) { ++rec(owner)->written; },
    [](void* owner, dk_relay_endpoint*, int status) {
        ++rec(owner)->shutdowns;
        rec(owner)->shutdown_status = status;
    },
};

struct pump_recorder {
    int written[2] = {};
    int failures[2] = {};
    int shut[2] = {};
};

pump_recorder* prec(void* owner) { return static_cast<pump_recorder*>(owner); }

const dk_relay_pump_events kPumpEvents = {
    [](void* owner, int direction) { ++prec(owner)->written[direction]; },
    [](void* owner, int direction, dk_relay_failure, int) { ++prec(owner)->failures[direction]; },
    [](void* owner, int direction, int) { ++prec(owner)->shut[direction]; },
    nullptr,
};

// A loop with one endpoint, and a pump between two more, accepted from a loopback listener, and the peer's
// blocking socket.
class RelayFixture : public ::testing::Test {
protected:
    // Binding to port 0 lets the system pick a free port; uv_tcp_getsockname below reads it back
    // into `address` before the peers connect to it.
    void SetUp() override {
        ASSERT_EQ(uv_loop_init(&loop_), 0);
        uv_tcp_init(&loop_, &listener_);
        sockaddr_in address{};
        uv_ip4_addr("127.0.0.1", 0, &address);
        ASSERT_EQ(uv_tcp_bind(&listener_, reinterpret_cast<sockaddr*>(&address), 0), 0);
        listener_.data = this;
        // A backlog of 4 is enough for the three peers, which connect one at a time.
        ASSERT_EQ(uv_listen(reinterpret_cast<uv_stream_t*>(&listener_), 4,
                            [](uv_stream_t* server, int status) noexcept {
                                auto* self = static_cast<RelayFixture*>(server->data);
                                // A failed accept is dropped here; the connect loop's count check
                                // then fails the setup.
                                if (status < 0) return;
                                // The handle is on the heap because libuv needs it to stay valid
                                // until its close callback, which deletes it if the accept fails.
                                auto* tcp = new uv_tcp_t{};
                                uv_tcp_init(server->loop, tcp);
                                if (uv_accept(server, reinterpret_cast<uv_stream_t*>(tcp)) != 0) {
                                    uv_close(reinterpret_cast<uv_handle_t*>(tcp),
                                             [](uv_handle_t* h) noexcept { delete reinterpret_cast<uv_tcp_t*>(h); });
                                    return;
                                }
                                // Each peer waits for its own accept before the next one connects,
                                // so accepted_[i] is always the server side of peers_[i], for i
                                // from 0 to 2.
                                self->accepted_[self->count_++] = tcp;
                            }),
                  0);
        int length = sizeof address;
        uv_tcp_getsockname(&listener_, reinterpret_cast<sockaddr*>(&address), &length);
        for (int& peer : peers_) {
            peer = socket(AF_INET, SOCK_STREAM, 0);
            ASSERT_GE(peer, 0);
            // A 4096-byte receive buffer fills quickly, so fill_until_queued reaches a queued
            // write well within its 256 blocks.
            int small = 4096;
            setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            const int before = count_;
            // run_until can stop at its bound without the accept, so the count is checked again
            // right after.
            run_until([&] { return count_ > before; });
            ASSERT_EQ(count_, before + 1);
        }
        peer_ = peers_[0];
        // The endpoint serves peers_[0]; the pump joins the server sides of peers_[1] and
        // peers_[2], and the owner pointers are the recorders the callbacks cast back.
        dk_relay_endpoint_init(&endpoint_, accepted_[0], &kEvents, &events_);
        dk_relay_pump_init(&pump_, accepted_[1], accepted_[2], &kPumpEvents, &pump_events_);
    }

    void TearDown() override {
        // Peers close first; uv_run then drains every close callback, and uv_loop_close returns 0
        // only if no handle is left open.
        for (int peer : peers_) close(peer);
        dk_relay_endpoint_release(&endpoint_);
        dk_relay_pump_release(&pump_);
        uv_close(reinterpret_cast<uv_handle_t*>(&listener_), nullptr);
        uv_run(&loop_, UV_RUN_DEFAULT);
        EXPECT_EQ(uv_loop_close(&loop_), 0);
    }

    // Runs the loop until `done` holds, at most a bounded number of turns.
    template <class Done>
    void run_until(Done done) {
        // At most 2000 turns with a 1 ms pause each, about two seconds; on running out it returns
        // quietly, so callers check their condition again afterwards.
        for (int i = 0; i < 2000 && !done(); ++i) {
            uv_run(&loop_, UV_RUN_NOWAIT);
            if (!done()) poll(nullptr, 0, 1);
        }
    }

    // Reads from a peer what is there (non-blocking), or to its end of stream.
    std::string peer_read(bool* eof, int peer = -1) {
        // A negative peer means the endpoint's own peer, peer_.
        if (peer < 0) peer = peer_;
        std::string got;
        char buffer[65536];
        // MSG_DONTWAIT makes an empty socket return -1 and end the loop instead of blocking; 0
        // marks the end of stream. `eof` is only ever set, never cleared, so the caller must start
        // it at false.
        for (int i = 0; i < 10000; ++i) {
            const ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) *eof = true;
            break;
        }
        return got;
    }

    int write_text(const std::string& text) {
        // Returns the endpoint's status; the tests treat 0 as accepted.
        return dk_relay_endpoint_write_copy(&endpoint_, text.data(), text.size());
    }

    uv_loop_t loop_{};
    uv_tcp_t listener_{};
    // Filled in connect order by the listener callback.
    uv_tcp_t* accepted_[3] = {};
    int count_ = 0;
    int peers_[3] = {-1, -1, -1};
    int peer_ = -1;  // the endpoint's
    dk_relay_endpoint endpoint_{};
    recorder events_;
    dk_relay_pump pump_{};  // between peers_[1] and peers_[2]
    pump_recorder pump_events_;
};

// Half-closes each way: the other direction keeps carrying bytes.
struct half_close_case {
    const char* name;
    bool peer_ends;  // the peer shuts its write side; otherwise the endpoint does
};
// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const half_close_case& c, std::ostream* out) { *out << c.name; }

class RelayHalfClose : public RelayFixture, public ::testing::WithParamInterface<half_close_case> {};

TEST_P(RelayHalfClose, TheOtherDirectionGoesOn) {
    dk_relay_endpoint_read(&endpoint_, true);
    if (GetParam().peer_ends) {
        ASSERT_EQ(send(peer_, "last", 4, 0), 4);
        shutdown(peer_, SHUT_WR);
        run_until([&] { return events_.ends > 0; });
        EXPECT_EQ(events_.data, "last");
        EXPECT_EQ(events_.ends, 1);
        // Once the peer's end arrives the endpoint stops reading, and the next call must not
        // restart it.
        EXPECT_FALSE(endpoint_.reading);
        dk_relay_endpoint_read(&endpoint_, true);  // no restart after the end
        EXPECT_FALSE(endpoint_.reading);
        ASSERT_EQ(write_text("answer"), 0);
        bool eof = false;
        std::string got;
        run_until([&] {
            got += peer_read(&eof);
            return got.size() >= 6;
        });
        EXPECT_EQ(got, "answer");
        // The endpoint's write side is still open, so the peer sees bytes but no end.
        EXPECT_FALSE(eof);
    } else {
        ASSERT_EQ(write_text("before the end"), 0);
        EXPECT_TRUE(dk_relay_endpoint_shutdown(&endpoint_));
        // A second call reports true again, yet only one shutdown event follows.
        EXPECT_TRUE(dk_relay_endpoint_shutdown(&endpoint_));  // one shutdown only
        bool eof = false;
        std::string got;
        run_until([&] {
            got += peer_read(&eof);
            return eof && events_.shutdowns > 0;
        });
        EXPECT_EQ(got, "before the end");
        EXPECT_TRUE(eof);
        EXPECT_EQ(events_.shutdowns, 1);
        EXPECT_EQ(events_.shutdown_status, 0);
        // After the shutdown has completed, the call returns false.
        EXPECT_FALSE(dk_relay_endpoint_shutdown(&endpoint_));  // done: nothing more to issue
        ASSERT_EQ(send(peer_, "still", 5, 0), 5);
        run_until([&] { return events_.data.size() >= 5; });
        EXPECT_EQ(events_.data, "still");
        // The peer never shut its side, so no end is reported.
        EXPECT_EQ(events_.ends, 0);
    }
    EXPECT_EQ(events_.failures, 0);
}

// The third argument names the instances PeerEnds and EndpointEnds.
INSTANTIATE_TEST_SUITE_P(Ways, RelayHalfClose,
                         ::testing::Values(half_close_case{"PeerEnds", true}, half_close_case{"EndpointEnds", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Half-closes through the pump each way: the end of stream reaches the other side
// after the bytes, the other direction goes on, and each direction's count is its own.
TEST_P(RelayHalfClose, ThroughThePumpTheOtherDirectionGoesOn) {
    // Direction 0 runs from peers_[1] to peers_[2]. PeerEnds gives d = 0, from = peers_[1], to =
    // peers_[2]; EndpointEnds gives d = 1, from = peers_[2], to = peers_[1].
    const int d = GetParam().peer_ends ? 0 : 1;  // the direction that ends first
    const int from = peers_[1 + d];
    const int to = peers_[2 - d];
    dk_relay_pump_start(&pump_, 0);
    dk_relay_pump_start(&pump_, 1);
    ASSERT_EQ(send(from, "first", 5, 0), 5);
    shutdown(from, SHUT_WR);
    bool eof = false;
    std::string got;
    run_until([&] {
        got += peer_read(&eof, to);
        // Waits for both the end at `to` and the pump's shut event for that direction.
        return eof && pump_events_.shut[d] > 0;
    });
    EXPECT_EQ(got, "first");
    EXPECT_TRUE(eof);
    EXPECT_EQ(pump_events_.shut[d], 1);
    EXPECT_TRUE(pump_.ended[d]);

    ASSERT_EQ(send(to, "back", 4, 0), 4);
    eof = false;
    got.clear();
    run_until([&] {
        got += peer_read(&eof, from);
        return got.size() >= 4;
    });
    EXPECT_EQ(got, "back");
    EXPECT_FALSE(eof);
    // Five bytes of "first" in one direction and four of "back" in the other, each counted
    // separately.
    EXPECT_EQ(pump_.bytes[d], 5u);
    EXPECT_EQ(pump_.bytes[1 - d], 4u);
    EXPECT_EQ(pump_events_.failures[0] + pump_events_.failures[1], 0);
}

// Fills the peer's socket until the endpoint queues; returns the bytes written.
size_t fill_until_queued(dk_relay_endpoint* endpoint) {
    // Writes up to 256 blocks of 64 KiB, stopping once the endpoint queues or a write is refused;
    // the count includes the block that ended up queued.
    size_t total = 0;
    for (int i = 0; i < 256 && dk_relay_endpoint_queued(endpoint) == 0; ++i) {
        size_t capacity = 0;
        // The block's capacity can exceed the 64 KiB that is filled, so the capacity and the
        // length are passed separately.
        uint8_t* block = dk_write_block_get(64 * 1024, &capacity);
        std::memset(block, 'x', 64 * 1024);
        if (dk_relay_endpoint_write(endpoint, block, capacity, block, 64 * 1024) != 0) break;
        total += 64 * 1024;
    }
    return total;
}

TEST_F(RelayFixture, APeerThatDoesNotReadLeavesBytesQueuedUntilItReads) {
    const size_t total = fill_until_queued(&endpoint_);
    ASSERT_GT(dk_relay_endpoint_queued(&endpoint_), 0u) << "the peer's socket never filled";
    const size_t queued = dk_relay_endpoint_queued(&endpoint_);
    // Twenty turns without reading give any pending completion a chance to fire if it wrongly
    // would.
    for (int i = 0; i < 20; ++i) uv_run(&loop_, UV_RUN_NOWAIT);
    EXPECT_EQ(events_.written, 0) << "nothing completes while the peer does not read";
    EXPECT_LE(dk_relay_endpoint_queued(&endpoint_), queued);
    EXPECT_EQ(endpoint_.writes.size(), 1u) << "the write that did not fit, and nothing after it";

    bool eof = false;
    size_t got = 0;
    run_until([&] {
        got += peer_read(&eof).size();
        // Both conditions matter: all bytes at the peer, and the write completion, which the test
        // expects exactly once.
        return events_.written > 0 && got == total;
    });
    EXPECT_EQ(got, total);
    EXPECT_EQ(events_.written, 1);
    EXPECT_EQ(dk_relay_endpoint_queued(&endpoint_), 0u);
    EXPECT_TRUE(endpoint_.writes.empty());
}

TEST_F(RelayFixture, ThePumpStopsReadingASourceWhoseDestinationDoesNotRead) {
    dk_relay_pump_start(&pump_, 0);
    dk_relay_pump_start(&pump_, 1);
    const int from = peers_[1];
    const int to = peers_[2];
    // Non-blocking so that send returns instead of hanging once the source's socket is full.
    fcntl(from, F_SETFL, fcntl(from, F_GETFL) | O_NONBLOCK);
    std::string chunk(64 * 1024, 'y');
    size_t sent = 0;
    // Sends until the pump has bytes queued towards `to` and the sender's own socket
    // is full: the pump no longer reads it.
    for (int i = 0; i < 2000 && (dk_relay_endpoint_queued(&pump_.ends[1]) == 0 || pump_.ends[0].reading); ++i) {
        // MSG_NOSIGNAL keeps a closed socket from raising SIGPIPE; a refused send adds nothing to
        // `sent`.
        const ssize_t n = send(from, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        uv_run(&loop_, UV_RUN_NOWAIT);
    }
    ASSERT_GT(dk_relay_endpoint_queued(&pump_.ends[1]), 0u);
    EXPECT_FALSE(pump_.ends[0].reading) << "the source reads on while its destination does not take bytes";
    const size_t queued = dk_relay_endpoint_queued(&pump_.ends[1]);
    for (int i = 0; i < 20; ++i) uv_run(&loop_, UV_RUN_NOWAIT);
    EXPECT_LE(dk_relay_endpoint_queued(&pump_.ends[1]), queued) << "nothing more is taken while paused";

    // Ending the source and reading to its end shows that every byte sent crossed the pause: got,
    // sent and the pump's count must all match.
    shutdown(from, SHUT_WR);
    bool eof = false;
    size_t got = 0;
    run_until([&] {
        got += peer_read(&eof, to).size();
        return eof;
    });
    EXPECT_TRUE(eof);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(pump_.bytes[0], sent);
    EXPECT_GT(pump_events_.written[0], 0);
}

TEST_F(RelayFixture, ReleaseWhileAWriteAndTheShutdownAreInFlightDetachesThem) {
    fill_until_queued(&endpoint_);
    ASSERT_GT(dk_relay_endpoint_queued(&endpoint_), 0u);
    // The shutdown is issued while the filled write is still pending.
    ASSERT_TRUE(dk_relay_endpoint_shutdown(&endpoint_));
    dk_relay_endpoint_read(&endpoint_, true);
    // The release comes with reading on, a write queued and a shutdown pending, and must clear all
    // three.
    dk_relay_endpoint_release(&endpoint_);
    EXPECT_EQ(endpoint_.tcp, nullptr);
    EXPECT_TRUE(endpoint_.writes.empty());
    EXPECT_EQ(endpoint_.shutdown, nullptr);
    // The cancelled write and shutdown complete now, with nobody to tell.
    uv_run(&loop_, UV_RUN_NOWAIT);
    uv_run(&loop_, UV_RUN_NOWAIT);
    EXPECT_EQ(events_.written + events_.failures + events_.shutdowns + events_.ends, 0);
    // Bytes from the peer after the release reach nobody either.
    send(peer_, "late", 4, MSG_NOSIGNAL);
    uv_run(&loop_, UV_RUN_NOWAIT);
    EXPECT_TRUE(events_.data.empty());
}

TEST_F(RelayFixture, TakeHandsTheSocketBackWithNothingAttached) {
    dk_relay_endpoint_read(&endpoint_, true);
    // Reading has been started so that take must also stop it: the handle comes back inactive and
    // with no data pointer.
    uv_tcp_t* tcp = dk_relay_endpoint_take(&endpoint_);
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->data, nullptr);
    EXPECT_FALSE(uv_is_active(reinterpret_cast<uv_handle_t*>(tcp)));
    // The handle was made with new in the accept callback, so its close callback deletes it.
    uv_close(reinterpret_cast<uv_handle_t*>(tcp), [](uv_handle_t* h) noexcept { delete reinterpret_cast<uv_tcp_t*>(h); });
}

}  // namespace
