#include "client/forward.h"

#include <new>

#include "client/client.h"
#include "client/config.h"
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

void on_connection(uv_stream_t* server, int status) noexcept {
    auto* listener = static_cast<forward_listener*>(server->data);
    if (listener == nullptr) return;
    uv_tcp_t* tcp = dk_client_accept(server, status, "forward");
    if (tcp == nullptr) return;
    const dk_client_forward* forward = listener->forward;
    dk_client_session_start(listener->client, tcp, forward->target_host.c_str(), forward->target_port, nullptr, 0,
                            DK_CLIENT_PORT_FORWARD);
}

}  // namespace

int dk_forward_listen(dk_client* client, const dk_client_forward* forward, uv_tcp_t** listener) {
    auto* data = new forward_listener{client, forward};
    sockaddr_storage bound{};
    const int rc = dk_client_listen_tcp(client->loop, forward->listen_host.c_str(), forward->listen_port, listener,
                                        data, on_connection, &bound);
    if (rc != 0) {
        delete data;
        return rc;
    }
    char text[64];
    dk_log("client_main", DK_LOG_NOTIFY, "Forward listening on %s -> %s:%u",
           dk_client_address_text(reinterpret_cast<sockaddr*>(&bound), text), forward->target_host.c_str(),
           forward->target_port);
    return 0;
}
