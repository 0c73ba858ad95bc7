// A direct connection, in lifecycle order:
//   LOOKUP      the destination's name is being looked up (numeric hosts too: the
//               resolver answers those without a query). Left when it answers.
//   CONNECTING  the destination socket connects. Left when it has.
//   RELAY       the relay pump (relay/pump.h) carries both directions until each
//               end of stream has become the other side's write-side shutdown.
// Any failure ends the connection at once (both sockets closed); the local side is
// not read before RELAY, so what the application sends meanwhile waits in its socket.
#include "client/direct.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "client/client.h"
#include "log/log.h"
#include "relay/pump.h"
#include "resolver/resolver.h"
#include "util/lifetime.h"

namespace {

// Direction 0 carries the application's bytes to the destination, 1 the answers back.
constexpr int kToDestination = 0;
constexpr int kToLocal = 1;

enum direct_stage : uint8_t {
    LOOKUP,      // waiting for the resolver; left for CONNECTING or the end
    CONNECTING,  // connect issued; left for RELAY or the end
    RELAY,       // both directions carried; left only by the end
};

struct direct_connection {
    char tag[40];
    dk_client* client;
    dk_relay_pump pump;  // ends[kToDestination] is the local socket, ends[kToLocal] the destination's
    dk_resolve_request* lookup;
    uint8_t* early;  // malloc'd; the application's first bytes until they go out
    size_t early_length;
    char host[256];
    uint16_t port;
    direct_stage stage;
};

// The single teardown: detaches the lookup, releases both sockets (a reset on
// `reset`, when not -1), frees the record.
void end(direct_connection* d, int reset = -1) {
    dk_log(d->tag, DK_LOG_VERBOSE, "Direct connection closed (%llu bytes out, %llu in)",
           static_cast<unsigned long long>(d->pump.bytes[kToDestination]),
           static_cast<unsigned long long>(d->pump.bytes[kToLocal]));
    dk_detach(d->lookup);
    dk_relay_pump_release(&d->pump, reset);
    std::free(d->early);
    delete d;
}

void on_pump_written(void*, int) {}

void on_pump_failed(void* owner, int direction, dk_relay_failure what, int status) {
    auto* d = static_cast<direct_connection*>(owner);
    dk_log(d->tag, DK_LOG_VERBOSE, "%s %s error: %s", direction == kToDestination ? "Destination" : "Local",
           what == DK_RELAY_WRITE_FAILED ? "write" : "read", uv_err_name(status));
    // The side that did not fail learns of it as a reset, as it would through a tunnel.
    const int other = what == DK_RELAY_WRITE_FAILED ? direction : 1 - direction;
    end(d, other);
}

void on_pump_shut(void* owner, int, int status) {
    auto* d = static_cast<direct_connection*>(owner);
    if (status < 0 || dk_relay_pump_both_shut(&d->pump)) end(d);
}

void on_connected(void* owner, int status) {
    auto* d = static_cast<direct_connection*>(owner);
    if (status < 0) {
        dk_log(d->tag, DK_LOG_WARN, "Direct connection to %s:%u failed: %s", d->host, d->port, uv_strerror(status));
        end(d);
        return;
    }
    d->stage = RELAY;
    uv_tcp_nodelay(d->pump.ends[kToLocal].tcp, 1);
    dk_log(d->tag, DK_LOG_VERBOSE, "Connected to %s:%u", d->host, d->port);
    // The bytes read with the request go first; the local side is read once they are out.
    uint8_t* early = d->early;
    d->early = nullptr;
    const int rc = dk_relay_pump_begin(&d->pump, kToDestination, early, d->early_length);
    if (rc != 0) {
        dk_log(d->tag, DK_LOG_VERBOSE, "Destination write error: %s", uv_err_name(rc));
        end(d);
    }
}

const dk_relay_pump_events kPumpEvents = {on_pump_written, on_pump_failed, on_pump_shut, on_connected};

void on_resolved(void* owner, const dk_lookup_result& result) noexcept {
    auto* d = static_cast<direct_connection*>(owner);
    d->lookup = nullptr;
    if (!dk_lookup_succeeded(result)) {
        char text[64] = "no address";
        (void)dk_lookup_error_text(result, text, sizeof text);
        dk_log(d->tag, DK_LOG_WARN, "Direct lookup of %s failed: %s", d->host, text);
        end(d);
        return;
    }
    d->stage = CONNECTING;
    const int rc = dk_relay_pump_connect(&d->pump, kToDestination, result.address);
    if (rc == UV_ENOMEM) {
        dk_log(d->tag, DK_LOG_ERR, "Out of memory for a direct connection");
        end(d);
    } else if (rc != 0) {
        dk_log(d->tag, DK_LOG_WARN, "Direct connection to %s:%u failed: %s", d->host, d->port, uv_strerror(rc));
        end(d);
    }
}

}  // namespace

void dk_client_direct_start(dk_client* client, uv_tcp_t* local, const char* host, uint16_t port, uint8_t* early,
                            size_t early_length) {
    auto* d = new (std::nothrow) direct_connection{};
    auto* target = d != nullptr ? new (std::nothrow) uv_tcp_t{} : nullptr;
    if (target == nullptr) {
        delete d;
        dk_log("client_direct", DK_LOG_ERR, "Out of memory for a direct connection to %s:%u", host, port);
        std::free(early);
        dk_close_handle(local);
        return;
    }
    std::snprintf(d->tag, sizeof d->tag, "client_direct-%lu", static_cast<unsigned long>(++client->next_session_id));
    d->client = client;
    uv_tcp_init(client->loop, target);
    dk_relay_pump_init(&d->pump, local, target, &kPumpEvents, d);
    std::snprintf(d->host, sizeof d->host, "%s", host);
    d->port = port;
    d->early = early;
    d->early_length = early_length;
    d->stage = LOOKUP;
    uv_tcp_nodelay(local, 1);
    dk_log(d->tag, DK_LOG_INFO, "CONNECT %s:%u direct", host, port);

    const dk_lookup_query query{d->host, port, AF_UNSPEC, false};
    int error = 0;
    d->lookup = dk_resolver_lookup(client->loop, query, on_resolved, d, &error);
    if (d->lookup == nullptr) {
        dk_log(d->tag, DK_LOG_WARN, "Direct lookup of %s failed: %s", d->host,
               error > 0 ? "refused by the resolver" : uv_strerror(error));
        end(d);
    }
}
