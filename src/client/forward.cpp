/*
 * Accepts connections on a forward's listener and sends each to the forward's fixed target by
 * opening a session, opening a direct connection, or closing it, as the rules decide. The listener
 * handle's data holds the client and the forward, and each accepted connection reads them from
 * there. When the rules must wait for the target's lookup, a heap record carries the connection
 * until on_rule_decided takes it. Otherwise the rules answer at once.
 */
#include "client/forward.h"

#include <memory>
#include <new>

#include "client/client.h"
#include "client/config.h"
#include "client/direct.h"
#include "client/io.h"
#include "client/session.h"
#include "log/log.h"
#include "util/lifetime.h"

namespace {

// What a forward listener's handle points to; lives as long as the listener.
struct forward_listener {
    dk_client* client;
    const dk_client_forward* forward;
};

// A connection whose rules decision waits for the target's lookup (rules_resolve);
// it is not read meanwhile.
struct waiting_connection {
    dk_client* client;
    uv_tcp_t* tcp;
    const dk_client_forward* forward;
};

// Where the rules send a forward's connection: a session, a direct connection, or
// closed without a byte.
void route(dk_client* client, uv_tcp_t* tcp, const dk_client_forward* forward, dk_rule_action action) {
    const char* host = forward->target_host.c_str();
    switch (action) {
        case DK_RULE_PROXY:
            dk_client_session_start(client, tcp, host, forward->target_port, nullptr, 0, DK_CLIENT_PORT_FORWARD);
            return;
        case DK_RULE_DIRECT: dk_client_direct_start(client, tcp, host, forward->target_port, nullptr, 0); return;
        case DK_RULE_BLOCK: dk_close_handle(tcp); return;
    }
}

void on_rule_decided(void* owner, dk_rule_action action) noexcept {
    // The record is owned here and freed on return; only its three fields are needed to route.
    std::unique_ptr<waiting_connection> w{static_cast<waiting_connection*>(owner)};
    route(w->client, w->tcp, w->forward, action);
}

void on_connection(uv_stream_t* server, int status) noexcept {
    auto* listener = static_cast<forward_listener*>(server->data);
    if (listener == nullptr) return;
    uv_tcp_t* tcp = dk_client_accept(server, status, "forward");
    if (tcp == nullptr) return;
    const dk_client_forward* forward = listener->forward;
    dk_client* client = listener->client;
    auto* w = new (std::nothrow) waiting_connection{client, tcp, forward};
    // A non-null result means the decision will arrive later through on_rule_decided, which then
    // owns w.
    if (w != nullptr && dk_client_rule_wait_start(client, forward->target_host.c_str(), forward->target_port,
                                                  DK_CLIENT_PORT_FORWARD, on_rule_decided, w) != nullptr) {
        return;
    }
    // Reached when allocation or the wait failed; deleting a null w does nothing, and the rules
    // are asked synchronously instead.
    delete w;
    route(client, tcp, forward,
          dk_client_rule_for(client, forward->target_host.c_str(), forward->target_port, DK_CLIENT_PORT_FORWARD));
}

}  // namespace

int dk_forward_listen(dk_client* client, const dk_client_forward* forward, uv_tcp_t** listener) {
    // On success this record stays as the listener handle's data; only a failed listen frees it
    // here.
    auto* data = new forward_listener{client, forward};
    sockaddr_storage bound{};
    const int rc = dk_client_listen_tcp(client->loop, forward->listen_host.c_str(), forward->listen_port, listener,
                                        data, on_connection, &bound);
    if (rc != 0) {
        delete data;
        return rc;
    }
    char text[64];
    // The bound address is logged rather than listen_port, so port 0 shows the port the system
    // picked.
    dk_log("client_main", DK_LOG_NOTIFY, "Forward listening on %s -> %s:%u",
           dk_client_address_text(reinterpret_cast<sockaddr*>(&bound), text), forward->target_host.c_str(),
           forward->target_port);
    return 0;
}
