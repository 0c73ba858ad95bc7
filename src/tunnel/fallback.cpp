// The fallback relay: a connection that failed to authenticate, handed to the
// fallback web server as a plain TCP proxy. Every byte the client sent so far goes
// first, unchanged; then the relay pump (relay/pump.h) carries both directions,
// each pausing while its receiver has bytes queued, and the end of stream as a
// write-side shutdown, as the tunnel's relay does. A reset on one side resets the
// other, so the prober sees what the fallback did.
//
// Lifecycle: connecting (connect issued; the client is not read) -> relaying (both
// sides read while their receiver keeps up) -> ended (both ends of
// stream carried, an error, or the idle timer). A fallback that cannot be reached
// hands the client to the drain instead.
#include <atomic>
#include <cinttypes>
#include <new>

#include "config/config.h"
#include "log/log.h"
#include "relay/pump.h"
#include "tunnel/probe_internal.h"
#include "tunnel/tunnel_internal.h"

namespace {

// The fallback gets this long to accept the connection.
constexpr uint64_t kConnectTimeoutMs = 10000;

// Relays alive now in every worker; at g_config.probe_fallback_max a further failure
// drains instead.
std::atomic<uint32_t> g_relays{0};

// Direction 0 carries client bytes to the fallback, direction 1 the answers back.
constexpr int kToFallback = 0;
constexpr int kToClient = 1;

// What the owner keeps per direction beside the pump's.
struct direction {
    bool reset_after_write;  // the sending side was reset: reset the other once the write is out
};

struct relay {
    uint64_t id;
    dk_relay_pump pump;  // ends[kToFallback] is the client, ends[kToClient] the fallback
    uv_timer_t* timer;   // connect timeout, then idle timeout; data -> relay
    dk_buffer* first;    // the client's bytes so far, written once connected (owned)
    uint64_t deadline;   // loop time the drain ends at, should the fallback be unreachable
    bool connected;
    direction dirs[2];
};

// The side that sends in direction d, and the one that receives.
int sender(int d) { return d; }
int receiver(int d) { return 1 - d; }
uv_tcp_t* upstream_of(relay* r) { return r->pump.ends[kToClient].tcp; }

// The one teardown: closes both sides (resetting side `reset`, when not -1) and the
// timer, detaches what is in flight, frees the relay.
void end(relay* r, int reset = -1) {
    dk_relay_pump_release(&r->pump, reset);
    if (r->timer != nullptr) uv_timer_stop(r->timer);
    dk_close_handle(r->timer);
    dk_buffer_free(r->first);
    delete r;
    g_relays.fetch_sub(1, std::memory_order_relaxed);
}

// The fallback could not be reached: the client drains until its deadline.
void give_up(relay* r, const char* why) {
    dk_server_tunnel_log(r->id, DK_LOG_INFO, "Fallback unreachable: %s", why);
    uv_tcp_t* client = dk_relay_endpoint_take(&r->pump.ends[kToFallback]);
    const uint64_t id = r->id;
    const uint64_t deadline = r->deadline;
    end(r);
    dk_probe_drain_start(client, id, deadline);
}

void on_timer(uv_timer_t* timer) noexcept {
    auto* r = static_cast<relay*>(timer->data);
    if (r == nullptr) return;
    if (!r->connected) {
        give_up(r, uv_strerror(UV_ETIMEDOUT));
        return;
    }
    dk_server_tunnel_log_verbose(r->id, "Fallback relay idle, closing");
    end(r);
}

void arm(relay* r, uint64_t timeout_ms) {
    uv_timer_stop(r->timer);
    uv_timer_start(r->timer, on_timer, timeout_ms, 0);
}

void on_relay_written(void* owner, int d) {
    auto* r = static_cast<relay*>(owner);
    arm(r, DK_FALLBACK_IDLE_TIMEOUT_MS);
    if (r->dirs[d].reset_after_write) end(r, receiver(d));
}

void on_relay_failed(void* owner, int d, dk_relay_failure what, int status) {
    auto* r = static_cast<relay*>(owner);
    if (what == DK_RELAY_WRITE_FAILED) {
        // The receiving side is gone: the sending side learns of it as a reset.
        dk_server_tunnel_log_verbose(r->id, "Fallback relay write error: %s", uv_err_name(status));
        end(r, sender(d));
        return;
    }
    dk_server_tunnel_log_verbose(r->id, "Fallback relay read error: %s", uv_err_name(status));
    // Bytes still on their way to the other side go out before it is reset.
    if (!r->pump.ends[receiver(d)].writes.empty()) {
        dk_relay_pump_stop(&r->pump, d);
        r->dirs[d].reset_after_write = true;
        return;
    }
    end(r, receiver(d));
}

// The sending side of direction d ended its stream and the receiving side's write
// half is shut down after what was queued for it.
void on_relay_shut(void* owner, int, int status) {
    auto* r = static_cast<relay*>(owner);
    if (status < 0 || dk_relay_pump_both_shut(&r->pump)) end(r);
}

void on_relay_connected(void* owner, int status) {
    auto* r = static_cast<relay*>(owner);
    if (status < 0) {
        give_up(r, uv_strerror(status));
        return;
    }
    r->connected = true;
    dk_server_tunnel_log_verbose(r->id, "Fallback connected");
    uv_tcp_nodelay(upstream_of(r), 1);
    arm(r, DK_FALLBACK_IDLE_TIMEOUT_MS);
    // What the client sent before it was handed over goes first, as one write; the
    // client is read once it is out.
    dk_buffer* first = r->first;
    r->first = nullptr;
    uint8_t* bytes = first != nullptr ? first->data : nullptr;
    const size_t length = first != nullptr ? first->size : 0;
    dk_buffer_free_shell(first);
    const int rc = dk_relay_pump_begin(&r->pump, kToFallback, bytes, length);
    if (rc != 0) {
        dk_server_tunnel_log_verbose(r->id, "Fallback relay write error: %s", uv_err_name(rc));
        end(r, sender(kToFallback));
    }
}

const dk_relay_pump_events kPumpEvents = {on_relay_written, on_relay_failed, on_relay_shut, on_relay_connected};

}  // namespace

void dk_fallback_start(uv_tcp_t* client, uint64_t id, dk_buffer* first, uint64_t deadline) {
    // Each relay holds two descriptors for as long as the fallback keeps it open.
    // A place is taken first, so two workers never both take the last one.
    uint32_t relays = g_relays.load(std::memory_order_relaxed);
    do {
        if (relays >= g_config.probe_fallback_max) {
            dk_server_tunnel_log_verbose(id, "Fallback limit of %" PRIu32 " reached, draining",
                                         g_config.probe_fallback_max);
            dk_buffer_free(first);
            dk_probe_drain_start(client, id, deadline);
            return;
        }
    } while (!g_relays.compare_exchange_weak(relays, relays + 1, std::memory_order_relaxed));
    auto* r = new (std::nothrow) relay{};
    uv_tcp_t* upstream = r != nullptr ? new (std::nothrow) uv_tcp_t{} : nullptr;
    uv_timer_t* timer = upstream != nullptr ? new (std::nothrow) uv_timer_t{} : nullptr;
    if (timer == nullptr) {
        g_relays.fetch_sub(1, std::memory_order_relaxed);
        delete upstream;
        delete r;
        dk_buffer_free(first);
        dk_server_tunnel_log(id, DK_LOG_ERR, "Out of memory, closing connection");
        dk_close_handle(client);
        return;
    }
    uv_loop_t* loop = client->loop;
    r->id = id;
    r->first = first;
    r->deadline = deadline;
    uv_timer_init(loop, timer);
    timer->data = r;
    r->timer = timer;
    uv_tcp_init(loop, upstream);
    dk_relay_pump_init(&r->pump, client, upstream, &kPumpEvents, r);
    arm(r, kConnectTimeoutMs);

    const int status = dk_relay_pump_connect(&r->pump, kToFallback, dk_probe_fallback_address());
    if (status == UV_ENOMEM) {
        dk_server_tunnel_log(id, DK_LOG_ERR, "Out of memory, closing connection");
        end(r);
    } else if (status != 0) {
        give_up(r, uv_strerror(status));
    }
}
