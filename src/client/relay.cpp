/*
 * Turns the local endpoint's events into the owner's relay events and moves bytes between the
 * local socket and the tunnel, each direction pacing the other side's reader. Towards the server,
 * to_server hands bytes to the tunnel and leaves local reading on only when the tunnel queued
 * nothing; a later writes-done calls dk_client_relay_written to turn it back on. Towards the local
 * side, to_local writes and pauses the tunnel while the endpoint has bytes queued;
 * on_local_written resumes it. The ended flags and both_reported, shared by the pump and
 * both_ended, make the two ends count once each.
 */
#include "client/relay.h"

#include <cstdlib>

#include "client/tunnel.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace {

// The endpoint was initialised with the relay as its owner, so every endpoint callback below gets
// the relay here and forwards to relay->owner.
dk_client_relay* relay_of(void* owner) { return static_cast<dk_client_relay*>(owner); }

void on_local_data(void* owner, dk_relay_endpoint*, const uint8_t* data, size_t length) {
    dk_client_relay* relay = relay_of(owner);
    // Counted when read, before the owner's handling; relay->bytes grows only once the tunnel
    // accepts the bytes.
    g_client_metrics.bytes[DK_METRICS_UP] += length;
    relay->events->on_local_data(relay->owner, data, length);
}

void on_local_end(void* owner, dk_relay_endpoint*) {
    dk_client_relay* relay = relay_of(owner);
    // The local end of stream reaches the owner through the data callback, as null with length 0.
    relay->events->on_local_data(relay->owner, nullptr, 0);
}

void on_local_failed(void* owner, dk_relay_endpoint*, dk_relay_failure what, int status) {
    dk_client_relay* relay = relay_of(owner);
    dk_log(relay->tag, DK_LOG_VERBOSE, what == DK_RELAY_READ_FAILED ? "Local read error: %s" : "Local write error: %s",
           uv_strerror(status));
    relay->events->on_local_failed(relay->owner);
}

void on_local_written(void* owner, dk_relay_endpoint*) { dk_client_relay_written(relay_of(owner), DK_CLIENT_TO_LOCAL); }

void on_local_shutdown(void* owner, dk_relay_endpoint*, int status) {
    dk_client_relay* relay = relay_of(owner);
    // UV_ENOTCONN is left unlogged; on every status the owner still gets on_shutdown_done, so it
    // never waits on a failed shutdown.
    if (status < 0 && status != UV_ENOTCONN) {
        dk_log(relay->tag, DK_LOG_VERBOSE, "Local shutdown failed: %s", uv_strerror(status));
    }
    relay->events->on_shutdown_done(relay->owner);
}

const dk_relay_endpoint_events kLocalEvents = {on_local_data, on_local_end, on_local_failed, on_local_written,
                                               on_local_shutdown};

// Reports only once: with local ended first this returns OK, and the call that ends the server
// side returns BOTH_ENDED; any later call returns OK again.
dk_client_relay_result both_ended(dk_client_relay* relay) {
    if (!relay->ended[DK_CLIENT_TO_SERVER] || !relay->ended[DK_CLIENT_TO_LOCAL] || relay->both_reported) {
        return DK_CLIENT_RELAY_OK;
    }
    relay->both_reported = true;
    return DK_CLIENT_RELAY_BOTH_ENDED;
}

dk_client_relay_result to_server(dk_client_relay* relay, const uint8_t* data, size_t length) {
    // On failure nothing is counted and local reading is left as it was.
    if (dk_client_tunnel_send(relay->tunnel, data, length) != 0) return DK_CLIENT_RELAY_SERVER_FAILED;
    relay->bytes[DK_CLIENT_TO_SERVER] += length;
    // Until it is written, further local bytes wait. Bytes the socket took at once
    // bring no writes-done event, so reading goes on (or starts) right away then.
    dk_client_relay_read_local(relay, dk_client_tunnel_queued(relay->tunnel) == 0);
    return DK_CLIENT_RELAY_OK;
}

dk_client_relay_result to_local(dk_client_relay* relay, uint8_t* base, size_t offset, size_t length) {
    // An empty chunk is not written, but `base` is the pump's, so it is freed here.
    if (offset >= length) {
        std::free(base);
        return DK_CLIENT_RELAY_OK;
    }
    // The metric counts the bytes before the write is attempted; relay->bytes only after it
    // succeeds.
    g_client_metrics.bytes[DK_METRICS_DOWN] += length - offset;
    const int rc = dk_relay_endpoint_write(&relay->local, base, 0, base + offset, length - offset);
    if (rc != 0) {
        dk_log(relay->tag, DK_LOG_VERBOSE, "Local write error: %s", uv_strerror(rc));
        return DK_CLIENT_RELAY_LOCAL_FAILED;
    }
    relay->bytes[DK_CLIENT_TO_LOCAL] += length - offset;
    // Pauses the tunnel only if the write left bytes queued; a write taken whole leaves the tunnel
    // reading.
    dk_client_relay_hold_server(&relay->local, relay->tunnel);
    return DK_CLIENT_RELAY_OK;
}

}  // namespace

void dk_client_relay_init(dk_client_relay* relay, const char* tag, uv_tcp_t* local,
                          const dk_client_relay_events* events, void* owner) {
    relay->tag = tag;
    dk_relay_endpoint_init(&relay->local, local, &kLocalEvents, relay);
    relay->tunnel = nullptr;
    relay->events = events;
    relay->owner = owner;
    relay->bytes[0] = relay->bytes[1] = 0;
    relay->ended[0] = relay->ended[1] = false;
    relay->both_reported = false;
}

void dk_client_relay_release(dk_client_relay* relay) { dk_relay_endpoint_release(&relay->local); }

void dk_client_relay_read_local(dk_client_relay* relay, bool on) { dk_relay_endpoint_read(&relay->local, on); }

dk_client_relay_result dk_client_relay_pump(dk_client_relay* relay, dk_client_direction direction, uint8_t* base,
                                            size_t offset, size_t length) {
    if (base != nullptr) {
        return direction == DK_CLIENT_TO_SERVER ? to_server(relay, base + offset, length - offset)
                                                : to_local(relay, base, offset, length);
    }
    // A repeated end for a direction is ignored, so the end-of-stream chunk and the local shutdown
    // each go out at most once.
    if (relay->ended[direction]) return DK_CLIENT_RELAY_OK;
    relay->ended[direction] = true;
    if (direction == DK_CLIENT_TO_SERVER) {
        // Local reading stops before the end chunk is sent, so no local bytes follow it.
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
    } else {
        dk_client_relay_release_server(relay->tunnel);
    }
}

bool dk_client_relay_shutdown_local(dk_client_relay* relay) { return dk_relay_endpoint_shutdown(&relay->local); }

bool dk_client_relay_done(const dk_client_relay* relay) {
    // The tunnel must be null too: the owner clears it when handing the tunnel back.
    return relay->ended[DK_CLIENT_TO_SERVER] && relay->local.shutdown_done && relay->tunnel == nullptr;
}

void dk_client_relay_hold_server(const dk_relay_endpoint* local, dk_client_tunnel* tunnel) {
    // A relay without a tunnel (null) has nothing to pause.
    if (dk_relay_endpoint_queued(local) > 0 && tunnel != nullptr) dk_client_tunnel_pause(tunnel);
}

void dk_client_relay_release_server(dk_client_tunnel* tunnel) {
    if (tunnel != nullptr) dk_client_tunnel_resume(tunnel);
}
