// A direct connection, in lifecycle order:
//   LOOKUP      the destination's name is being looked up (numeric hosts too: the
//               resolver answers those without a query). Left when it answers.
//   CONNECTING  the destination socket connects. Left when it has.
//   RELAY       bytes flow both ways through the relay pump until both ends have
//               been carried and both write sides shut down.
//   CLOSING     something failed: the local side is flushed and closed.
// The local side is not read before RELAY: what the application sends meanwhile
// waits in its socket.
#include "client/direct.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "client/client.h"
#include "client/io.h"
#include "client/relay.h"
#include "log/log.h"
#include "resolver/resolver.h"
#include "util/lifetime.h"

namespace {

enum direct_stage : uint8_t { LOOKUP, CONNECTING, RELAY, CLOSING };

struct direct_connection {
    char tag[40];
    dk_client* client;
    dk_client_relay relay;  // the local socket and, from RELAY on, the destination's
    dk_resolve_request* lookup;
    uv_connect_t* connect;  // in flight; data is the back-pointer
    uv_tcp_t* target;       // the destination socket until it passes to the relay
    uint8_t* early;         // malloc'd; the application's first bytes until they go out
    size_t early_length;
    char host[256];
    uint16_t port;
    direct_stage stage;
};

extern const dk_client_relay_events kRelayEvents;

// The single teardown.
void destroy(direct_connection* d) {
    dk_log(d->tag, DK_LOG_VERBOSE, "Direct connection closed");
    dk_detach(d->lookup);
    if (d->connect != nullptr) {
        d->connect->data = nullptr;
        d->connect = nullptr;
    }
    dk_close_handle(d->target);
    dk_client_relay_release(&d->relay);
    std::free(d->early);
    delete d;
}

// Ends the local side after what was already written to it; destroys at once when
// there is nothing to wait for.
void close_gracefully(direct_connection* d) {
    if (d->stage == CLOSING) return;
    d->stage = CLOSING;
    dk_client_relay_read_local(&d->relay, false);
    if (!dk_client_relay_shutdown_local(&d->relay)) destroy(d);
}

// Returns whether the connection survives what the pump reports.
bool after_pump(direct_connection* d, dk_client_relay_result result) {
    if (result == DK_CLIENT_RELAY_SERVER_FAILED || result == DK_CLIENT_RELAY_LOCAL_FAILED) {
        destroy(d);
        return false;
    }
    if (dk_client_relay_done(&d->relay)) {
        destroy(d);
        return false;
    }
    return true;
}

void on_local_data(void* owner, const uint8_t* data, size_t length) {
    auto* d = static_cast<direct_connection*>(owner);
    if (d->stage != RELAY) return;
    (void)after_pump(d, dk_client_relay_pump(&d->relay, DK_CLIENT_TO_SERVER, const_cast<uint8_t*>(data), 0, length));
}

void on_local_failed(void* owner) { destroy(static_cast<direct_connection*>(owner)); }

void on_shutdown_done(void* owner) {
    auto* d = static_cast<direct_connection*>(owner);
    if (d->stage == CLOSING || dk_client_relay_done(&d->relay)) destroy(d);
}

const dk_client_relay_events kRelayEvents = {on_local_data, on_local_failed, on_shutdown_done};

void on_target_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    auto* relay = static_cast<dk_client_relay*>(stream->data);
    if (relay == nullptr || nread == 0) {
        std::free(buf->base);
        return;
    }
    auto* d = static_cast<direct_connection*>(relay->owner);
    if (nread < 0) {
        std::free(buf->base);
        if (nread != UV_EOF) {
            dk_log(d->tag, DK_LOG_VERBOSE, "Destination read error: %s", uv_strerror(static_cast<int>(nread)));
            close_gracefully(d);
            return;
        }
        uv_read_stop(stream);
        (void)after_pump(d, dk_client_relay_pump(&d->relay, DK_CLIENT_TO_LOCAL, nullptr, 0, 0));
        return;
    }
    (void)after_pump(d, dk_client_relay_pump(&d->relay, DK_CLIENT_TO_LOCAL, reinterpret_cast<uint8_t*>(buf->base), 0,
                                             static_cast<size_t>(nread)));
}

void on_connect(uv_connect_t* req, int status) noexcept {
    auto* d = static_cast<direct_connection*>(req->data);
    delete req;
    if (d == nullptr) return;
    d->connect = nullptr;
    if (status < 0) {
        dk_log(d->tag, DK_LOG_WARN, "Direct connection to %s:%u failed: %s", d->host, d->port, uv_strerror(status));
        close_gracefully(d);
        return;
    }
    d->stage = RELAY;
    uv_tcp_nodelay(d->target, 1);
    uv_tcp_t* target = d->target;
    d->target = nullptr;
    dk_client_relay_set_direct(&d->relay, target, on_target_read);
    dk_log(d->tag, DK_LOG_VERBOSE, "Connected to %s:%u", d->host, d->port);
    if (d->early_length > 0) {
        uint8_t* early = d->early;
        d->early = nullptr;
        const dk_client_relay_result result =
            dk_client_relay_pump(&d->relay, DK_CLIENT_TO_SERVER, early, 0, d->early_length);
        std::free(early);
        if (!after_pump(d, result)) return;
        if (!d->relay.direct_writes.pending.empty()) return;  // local reading starts when they are written
    }
    dk_client_relay_read_local(&d->relay, true);
}

void on_resolved(void* owner, const dk_lookup_result& result) noexcept {
    auto* d = static_cast<direct_connection*>(owner);
    d->lookup = nullptr;
    if (!dk_lookup_succeeded(result)) {
        char text[64] = "no address";
        (void)dk_lookup_error_text(result, text, sizeof text);
        dk_log(d->tag, DK_LOG_WARN, "Direct lookup of %s failed: %s", d->host, text);
        close_gracefully(d);
        return;
    }
    d->target = new (std::nothrow) uv_tcp_t{};
    d->connect = d->target != nullptr ? new (std::nothrow) uv_connect_t{} : nullptr;
    if (d->connect == nullptr) {
        delete d->target;
        d->target = nullptr;
        dk_log(d->tag, DK_LOG_ERR, "Out of memory for a direct connection");
        close_gracefully(d);
        return;
    }
    uv_tcp_init(d->client->loop, d->target);
    d->connect->data = d;
    d->stage = CONNECTING;
    const int rc = uv_tcp_connect(d->connect, d->target, result.address, on_connect);
    if (rc != 0) {
        delete d->connect;
        d->connect = nullptr;
        dk_log(d->tag, DK_LOG_WARN, "Direct connection to %s:%u failed: %s", d->host, d->port, uv_strerror(rc));
        close_gracefully(d);
    }
}

}  // namespace

void dk_client_direct_start(dk_client* client, uv_tcp_t* local, const char* host, uint16_t port, uint8_t* early,
                            size_t early_length) {
    auto* d = new (std::nothrow) direct_connection{};
    if (d == nullptr) {
        dk_log("client_direct", DK_LOG_ERR, "Out of memory for a direct connection to %s:%u", host, port);
        std::free(early);
        dk_close_handle(local);
        return;
    }
    std::snprintf(d->tag, sizeof d->tag, "client_direct-%lu", static_cast<unsigned long>(++client->next_session_id));
    d->client = client;
    dk_client_relay_init(&d->relay, d->tag, local, &kRelayEvents, d);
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
        destroy(d);
    }
}
