#include "client/relay.h"

#include <cstdlib>
#include <memory>
#include <new>

#include "client/tunnel.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "util/lifetime.h"
#include "util/relay_block.h"

namespace {

uv_stream_t* local_stream(dk_client_relay* relay) { return reinterpret_cast<uv_stream_t*>(relay->local); }

void on_local_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    // The read block is only lent to this call: the tunnel seals the bytes into a block of its own.
    dk_read_block_guard block{buf->base};
    auto* relay = static_cast<dk_client_relay*>(stream->data);
    if (relay == nullptr || nread == 0) return;
    if (nread == UV_EOF) {
        dk_client_relay_read_local(relay, false);
        relay->local_ended = true;
        relay->events->on_local_data(relay->owner, nullptr, 0);
        return;
    }
    if (nread < 0) {
        dk_log(relay->tag, DK_LOG_VERBOSE, "Local read error: %s", uv_strerror(static_cast<int>(nread)));
        relay->events->on_local_failed(relay->owner);
        return;
    }
    g_client_metrics.bytes[DK_METRICS_UP] += static_cast<uint64_t>(nread);
    relay->events->on_local_data(relay->owner, reinterpret_cast<const uint8_t*>(buf->base), static_cast<size_t>(nread));
}

void on_local_write(uv_write_t* req, int status) noexcept {
    auto [record, relay] = dk_adopt<dk_client_relay, dk_client_write_request>(req);
    if (relay == nullptr) return;
    dk_client_write_list_remove(&relay->local_writes, record.get());
    if (status < 0) {
        dk_log(relay->tag, DK_LOG_VERBOSE, "Local write error: %s", uv_strerror(status));
        relay->events->on_local_failed(relay->owner);
        return;
    }
    if (relay->local_writes.pending.empty()) dk_client_relay_written(relay, DK_CLIENT_TO_LOCAL);
}

void on_shutdown(uv_shutdown_t* req, int status) noexcept {
    auto [record, relay] = dk_adopt<dk_client_relay, dk_client_shutdown_request>(req);
    if (relay == nullptr) return;
    relay->shutdown = nullptr;
    relay->shutdown_done = true;
    if (status < 0 && status != UV_ENOTCONN) {
        dk_log(relay->tag, DK_LOG_VERBOSE, "Local shutdown failed: %s", uv_strerror(status));
    }
    relay->events->on_shutdown_done(relay->owner);
}

dk_client_relay_result both_ended(dk_client_relay* relay) {
    if (!relay->ended[DK_CLIENT_TO_SERVER] || !relay->ended[DK_CLIENT_TO_LOCAL] || relay->both_reported) {
        return DK_CLIENT_RELAY_OK;
    }
    relay->both_reported = true;
    return DK_CLIENT_RELAY_BOTH_ENDED;
}

dk_client_relay_result to_server(dk_client_relay* relay, const uint8_t* data, size_t length) {
    if (dk_client_tunnel_send(relay->tunnel, data, length) != 0) return DK_CLIENT_RELAY_SERVER_FAILED;
    // Until it is written, further local bytes wait. Bytes the socket took at once
    // bring no drained event, so reading goes on (or starts) right away then.
    dk_client_relay_read_local(relay, dk_client_tunnel_queued(relay->tunnel) == 0);
    return DK_CLIENT_RELAY_OK;
}

dk_client_relay_result to_local(dk_client_relay* relay, uint8_t* base, size_t offset, size_t length) {
    if (offset >= length) {
        std::free(base);
        return DK_CLIENT_RELAY_OK;
    }
    const uint8_t* start = base + offset;
    size_t left = length - offset;
    g_client_metrics.bytes[DK_METRICS_DOWN] += left;
    if (dk_client_write_at_once(local_stream(relay), base, &start, &left)) return DK_CLIENT_RELAY_OK;
    const int rc = dk_client_write(local_stream(relay), base, start, left, relay, &relay->local_writes, on_local_write);
    if (rc != 0) {
        dk_log(relay->tag, DK_LOG_VERBOSE, "Local write error: %s", uv_strerror(rc));
        return DK_CLIENT_RELAY_LOCAL_FAILED;
    }
    if (uv_stream_get_write_queue_size(local_stream(relay)) > 0 && relay->tunnel != nullptr) {
        dk_client_tunnel_pause(relay->tunnel);
    }
    return DK_CLIENT_RELAY_OK;
}

}  // namespace

void dk_client_relay_init(dk_client_relay* relay, const char* tag, uv_tcp_t* local,
                          const dk_client_relay_events* events, void* owner) {
    *relay = {};
    relay->tag = tag;
    relay->local = local;
    relay->events = events;
    relay->owner = owner;
    local->data = relay;
}

void dk_client_relay_release(dk_client_relay* relay) {
    dk_client_write_list_detach(&relay->local_writes);
    dk_detach(relay->shutdown);
    dk_close_handle(relay->local);
    relay->reading = false;
}

void dk_client_relay_read_local(dk_client_relay* relay, bool on) {
    if (relay->local == nullptr || relay->reading == on) return;
    if (on && relay->local_ended) return;
    relay->reading = on;
    if (on) {
        uv_read_start(local_stream(relay), dk_read_block_alloc, on_local_read);
    } else {
        uv_read_stop(local_stream(relay));
    }
}

dk_client_relay_result dk_client_relay_pump(dk_client_relay* relay, dk_client_direction direction, uint8_t* base,
                                            size_t offset, size_t length) {
    if (base != nullptr) {
        return direction == DK_CLIENT_TO_SERVER ? to_server(relay, base + offset, length - offset)
                                                : to_local(relay, base, offset, length);
    }
    if (relay->ended[direction]) return DK_CLIENT_RELAY_OK;
    relay->ended[direction] = true;
    if (direction == DK_CLIENT_TO_SERVER) {
        dk_client_relay_read_local(relay, false);
        if (dk_client_tunnel_send(relay->tunnel, nullptr, 0) != 0) return DK_CLIENT_RELAY_SERVER_FAILED;
    } else {
        (void)dk_client_relay_shutdown_local(relay);
    }
    return both_ended(relay);
}

void dk_client_relay_written(dk_client_relay* relay, dk_client_direction direction) {
    if (direction == DK_CLIENT_TO_SERVER) {
        dk_client_relay_read_local(relay, true);
    } else if (relay->tunnel != nullptr) {
        dk_client_tunnel_resume(relay->tunnel);
    }
}

bool dk_client_relay_shutdown_local(dk_client_relay* relay) {
    if (relay->shutdown != nullptr) return true;
    if (relay->shutdown_done || relay->local == nullptr) return false;
    auto* record = new (std::nothrow) dk_client_shutdown_request{};
    if (record != nullptr) {
        record->req.data = relay;
        if (uv_shutdown(&record->req, local_stream(relay), on_shutdown) == 0) {
            relay->shutdown = record;
            return true;
        }
        delete record;
    }
    relay->shutdown_done = true;
    return false;
}

bool dk_client_relay_done(const dk_client_relay* relay) {
    return relay->ended[DK_CLIENT_TO_SERVER] && relay->shutdown_done && relay->tunnel == nullptr;
}
