// The fallback relay: a connection that failed to authenticate, handed to the
// fallback web server as a plain TCP proxy. Every byte the client sent so far goes
// first, unchanged; then each direction reads, pauses until its write is done, and
// carries the end of stream as a write-side shutdown, as the tunnel's relay does.
// A reset on one side resets the other, so the prober sees what the fallback did.
//
// Lifecycle: connecting (connect issued; the client is not read) -> relaying (both
// sides read, one write in flight per direction at most) -> ended (both ends of
// stream carried, an error, or the idle timer). A fallback that cannot be reached
// hands the client to the drain instead.
#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <memory>
#include <new>

#include "config/config.h"
#include "log/log.h"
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

// A shutdown of one side's write half. req.data is the back-pointer to the relay.
struct shutdown_request {
    uv_shutdown_t req;
};
void dk_record_free(shutdown_request* record) noexcept { delete record; }

struct direction {
    dk_write_request* write;     // in flight towards the receiving side (not owned); reading paused meanwhile
    shutdown_request* shutdown;  // not owned
    bool eof;                    // the sending side ended its stream, or failed
    bool reset_after_write;      // the sending side was reset: reset the other once the write is out
    bool shut;                   // the receiving side's write half is shut down
};

struct relay {
    uint64_t id;
    uv_tcp_t* client;    // data -> relay
    uv_tcp_t* upstream;  // data -> relay
    uv_timer_t* timer;   // connect timeout, then idle timeout; data -> relay
    dk_buffer* first;    // the client's bytes so far, written once connected (owned)
    uint64_t deadline;   // loop time the drain ends at, should the fallback be unreachable
    bool connected;
    direction dirs[2];
};

uv_stream_t* as_stream(uv_tcp_t* handle) { return reinterpret_cast<uv_stream_t*>(handle); }
uv_tcp_t* sender(relay* r, int d) { return d == kToFallback ? r->client : r->upstream; }
uv_tcp_t* receiver(relay* r, int d) { return d == kToFallback ? r->upstream : r->client; }

void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept;

void close_reset(uv_tcp_t*& handle) {
    if (handle == nullptr) return;
    handle->data = nullptr;
    // A reset is refused while a shutdown is pending; a plain close does then.
    if (uv_tcp_close_reset(handle, [](uv_handle_t* h) noexcept { delete reinterpret_cast<uv_tcp_t*>(h); }) == 0) {
        handle = nullptr;
        return;
    }
    dk_close_handle(handle);
}

// The one teardown: closes both sides (resetting `reset`, when given) and the
// timer, detaches what is in flight, frees the relay.
void end(relay* r, uv_tcp_t* reset = nullptr) {
    for (direction& d : r->dirs) {
        dk_detach(d.write);
        dk_detach(d.shutdown);
    }
    if (reset != nullptr && reset == r->client) close_reset(r->client);
    if (reset != nullptr && reset == r->upstream) close_reset(r->upstream);
    dk_close_handle(r->client);
    dk_close_handle(r->upstream);
    if (r->timer != nullptr) uv_timer_stop(r->timer);
    dk_close_handle(r->timer);
    dk_buffer_free(r->first);
    delete r;
    g_relays.fetch_sub(1, std::memory_order_relaxed);
}

// The fallback could not be reached: the client drains until its deadline.
void give_up(relay* r, const char* why) {
    dk_server_tunnel_log(r->id, DK_LOG_INFO, "Fallback unreachable: %s", why);
    uv_tcp_t* client = r->client;
    client->data = nullptr;
    r->client = nullptr;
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

void start_reading(relay* r, int d) { uv_read_start(as_stream(sender(r, d)), dk_server_tunnel_alloc_buffer, on_read); }

void on_shutdown(uv_shutdown_t* req, int status) noexcept {
    auto [record, r] = dk_adopt<relay, shutdown_request>(req);
    if (r == nullptr) return;
    const int d = reinterpret_cast<uv_tcp_t*>(req->handle) == r->upstream ? kToFallback : kToClient;
    r->dirs[d].shutdown = nullptr;
    r->dirs[d].shut = true;
    if (status < 0 || (r->dirs[kToFallback].shut && r->dirs[kToClient].shut)) end(r);
}

// The sending side of direction d ended its stream: the receiving side's write
// half is shut down once the write in flight, if any, is out (libuv orders it).
void carry_eof(relay* r, int d) {
    r->dirs[d].eof = true;
    auto* record = new (std::nothrow) shutdown_request{};
    if (record == nullptr || uv_shutdown(&record->req, as_stream(receiver(r, d)), on_shutdown) != 0) {
        delete record;
        end(r);
        return;
    }
    record->req.data = r;
    r->dirs[d].shutdown = record;
}

void on_write(uv_write_t* req, int status) noexcept {
    auto [record, r] = dk_adopt<relay, dk_write_request>(req);
    if (r == nullptr) return;
    const int d = reinterpret_cast<uv_tcp_t*>(req->handle) == r->upstream ? kToFallback : kToClient;
    r->dirs[d].write = nullptr;
    if (status < 0) {
        // The receiving side is gone: the sending side learns of it as a reset.
        dk_server_tunnel_log_verbose(r->id, "Fallback relay write error: %s", uv_err_name(status));
        end(r, sender(r, d));
        return;
    }
    arm(r, DK_FALLBACK_IDLE_TIMEOUT_MS);
    if (r->dirs[d].reset_after_write) {
        end(r, receiver(r, d));
        return;
    }
    if (!r->dirs[d].eof) start_reading(r, d);
}

// Takes over `bytes` (malloc'd) and writes them to the receiving side of
// direction d; the sending side is paused until the write completes. False when
// the relay has ended.
bool relay_write(relay* r, int d, uint8_t* bytes, size_t length) {
    dk_write_request* record = dk_write_request_new(bytes, length);
    if (record == nullptr || uv_write(&record->req, as_stream(receiver(r, d)), &record->buf, 1, on_write) != 0) {
        if (record != nullptr) dk_record_free(record);
        end(r, sender(r, d));
        return false;
    }
    record->req.data = r;
    r->dirs[d].write = record;
    return true;
}

void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    std::unique_ptr<char, decltype(&std::free)> block(buf->base, &std::free);
    auto* r = static_cast<relay*>(stream->data);
    if (r == nullptr || nread == 0) return;
    const int d = reinterpret_cast<uv_tcp_t*>(stream) == r->client ? kToFallback : kToClient;
    uv_read_stop(stream);
    if (nread > 0) {
        (void)relay_write(r, d, reinterpret_cast<uint8_t*>(block.release()), static_cast<size_t>(nread));
        return;
    }
    if (nread == UV_EOF) {
        carry_eof(r, d);
        return;
    }
    dk_server_tunnel_log_verbose(r->id, "Fallback relay read error: %s", uv_err_name(static_cast<int>(nread)));
    // Bytes still on their way to the other side go out before it is reset.
    if (r->dirs[d].write != nullptr) {
        r->dirs[d].eof = true;
        r->dirs[d].reset_after_write = true;
        return;
    }
    end(r, receiver(r, d));
}

void on_connect(uv_connect_t* req, int status) noexcept {
    auto* r = static_cast<relay*>(req->handle->data);
    delete req;
    if (r == nullptr) return;
    if (status < 0) {
        give_up(r, uv_strerror(status));
        return;
    }
    r->connected = true;
    dk_server_tunnel_log_verbose(r->id, "Fallback connected");
    uv_tcp_nodelay(r->upstream, 1);
    arm(r, DK_FALLBACK_IDLE_TIMEOUT_MS);
    start_reading(r, kToClient);
    dk_buffer* first = r->first;
    r->first = nullptr;
    if (first == nullptr || first->size == 0) {
        dk_buffer_free(first);
        start_reading(r, kToFallback);
        return;
    }
    // What the client sent before it was handed over goes first, as one write.
    uint8_t* bytes = first->data;
    const size_t length = first->size;
    dk_buffer_free_shell(first);
    (void)relay_write(r, kToFallback, bytes, length);
}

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
    auto* req = timer != nullptr ? new (std::nothrow) uv_connect_t{} : nullptr;
    if (req == nullptr) {
        g_relays.fetch_sub(1, std::memory_order_relaxed);
        delete timer;
        delete upstream;
        delete r;
        dk_buffer_free(first);
        dk_server_tunnel_log(id, DK_LOG_ERR, "Out of memory, closing connection");
        dk_close_handle(client);
        return;
    }
    uv_loop_t* loop = client->loop;
    r->id = id;
    r->client = client;
    r->first = first;
    r->deadline = deadline;
    client->data = r;
    uv_timer_init(loop, timer);
    timer->data = r;
    r->timer = timer;
    uv_tcp_init(loop, upstream);
    upstream->data = r;
    r->upstream = upstream;
    arm(r, kConnectTimeoutMs);

    const int status = uv_tcp_connect(req, upstream, dk_probe_fallback_address(), on_connect);
    if (status != 0) {
        delete req;
        give_up(r, uv_strerror(status));
    }
}
