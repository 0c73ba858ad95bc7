// The listening socket and the accept step that turns each connection into a tunnel.
#include "server/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "config/config.h"
#include "crypto/crypto.h"
#include "log/log.h"
#include "net/address.h"
#include "proxy/proxy_protocol.h"
#include "obfs/obfs.h"
#include "tunnel/probe.h"
#include "tunnel/tunnel.h"
#include "udp/udp.h"
#include "users/users.h"
#include "util/heap_trim.h"

namespace {

constexpr const char* kTag = "server_main";
constexpr int kBacklog = 65535;
constexpr int kFastOpenQueue = 5;
constexpr unsigned int kKeepAliveDelaySeconds = 60;

// Lives, listening, for the whole process; never closed.
uv_tcp_t g_listener;

// Taken only by connections that became tunnels, so ids count 1, 2, 3, ... without gaps.
uint64_t g_next_tunnel_id = 0;

// libuv stops watching the listening socket until the connection it has already
// taken is accepted. When no handle of our own can be had, the connection goes
// into this one and is closed at once, so the listener keeps serving.
uv_tcp_t g_drop_handle;
bool g_drop_handle_busy = false;

void drop_pending_connection(uv_stream_t* server) {
    if (g_drop_handle_busy) return;
    if (uv_tcp_init(server->loop, &g_drop_handle) != 0) return;
    g_drop_handle_busy = true;
    uv_accept(server, reinterpret_cast<uv_stream_t*>(&g_drop_handle));
    uv_close(reinterpret_cast<uv_handle_t*>(&g_drop_handle), [](uv_handle_t*) noexcept { g_drop_handle_busy = false; });
}

// The tunnel with its streams and obfuscator, or null (with nothing left allocated)
// when any of them cannot be had.
dk_server_tunnel* new_tunnel() {
    auto* tunnel = new (std::nothrow) dk_server_tunnel{};
    if (tunnel == nullptr) return nullptr;
    // The encrypt stream first, then the decrypt stream.
    tunnel->encrypt_stream = dk_cipher_stream_new(g_config.psk);
    tunnel->decrypt_stream = tunnel->encrypt_stream != nullptr ? dk_cipher_stream_new(g_config.psk) : nullptr;
    bool complete = tunnel->decrypt_stream != nullptr;
    if (complete && g_config.obfs == DK_OBFS_TYPE_HTTP) {
        tunnel->obfs = dk_obfs_http_new();
        complete = tunnel->obfs != nullptr;
    }
    tunnel->udp_ops = &dk_udp_tunnel_ops;
    if (complete && dk_users_active()) {
        // Whose key it is shows when the salt and the first header have arrived.
        tunnel->decrypt_stream->choose_key = dk_users_choose_key;
        tunnel->decrypt_stream->choose_context = tunnel;
    }
    if (!complete) {
        dk_cipher_stream_free(tunnel->decrypt_stream);
        dk_cipher_stream_free(tunnel->encrypt_stream);
        delete tunnel;
        return nullptr;
    }
    dk_heap_trim_tunnel_opened();  // closed in dk_server_tunnel_close_all
    return tunnel;
}

// PROXY protocol on: whether the listener set-up may go on (an ERR line when not).
bool proxy_protocol_setup() {
    if (g_config.proxy_protocol == DK_PROXY_OFF) return true;
    if (g_config.proxy_protocol_from_count == 0) {
        dk_log(kTag, DK_LOG_ERR, "Parameter 'proxy_protocol_from' must be provided with proxy_protocol");
        return false;
    }
    static constexpr const char* kNames[] = {"off", "v1", "v2", "v1 or v2"};
    dk_log(kTag, DK_LOG_NOTIFY, "Connections start with a PROXY header (%s), accepted from %u address blocks",
           kNames[g_config.proxy_protocol], static_cast<unsigned>(g_config.proxy_protocol_from_count));
    return true;
}

// PROXY protocol on: whether `client` comes from a peer allowed to send the header.
// Any other is refused before a byte of it is read: its header would be believed.
bool proxy_peer_allowed(uv_tcp_t* client) {
    if (g_config.proxy_protocol == DK_PROXY_OFF) return true;
    struct sockaddr_storage peer {};
    int length = sizeof peer;
    if (uv_tcp_getpeername(client, reinterpret_cast<struct sockaddr*>(&peer), &length) != 0) return false;
    const auto* address = reinterpret_cast<const struct sockaddr*>(&peer);
    if (dk_proxy_networks_contain(g_config.proxy_protocol_from, g_config.proxy_protocol_from_count, address)) {
        return true;
    }
    char text[64];
    dk_address_text(address, text, sizeof text);
    dk_log(kTag, DK_LOG_WARN, "Connection refused, not in proxy_protocol_from: %s", text);
    return false;
}

}  // namespace

int dk_enable_fast_open(int fd) {
    int queue = kFastOpenQueue;
    return setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &queue, sizeof queue);
}

int dk_listener_start(uv_loop_t* loop) {
    if (dk_probe_setup() != 0) return 1;
    if (!proxy_protocol_setup()) return 1;
    uv_tcp_init(loop, &g_listener);

    union {
        struct sockaddr address;
        struct sockaddr_in v4;
        struct sockaddr_in6 v6;
    } address{};
    if (uv_ip4_addr(g_config.listen_host, g_config.listen_port, &address.v4) != 0) {
        int status = uv_ip6_addr(g_config.listen_host, g_config.listen_port, &address.v6);
        if (status != 0) {
            dk_log(kTag, DK_LOG_ERR, "Invalid listen address %s", uv_strerror(status));
            return 1;
        }
    }

    int status = uv_tcp_bind(&g_listener, &address.address, 0);
    if (status != 0) {
        dk_log(kTag, DK_LOG_ERR, "Bind error %s", uv_strerror(status));
        return 1;
    }

    // Ready before the first connection can be accepted; an unready filter lets every salt in.
    dk_replay_filter_init(1000000, 1e-10);

    auto* stream = reinterpret_cast<uv_stream_t*>(&g_listener);
    status = uv_listen(stream, kBacklog, dk_on_new_connection);
    if (status != 0) {
        dk_log(kTag, DK_LOG_ERR, "Listen error %s", uv_strerror(status));
        return 1;
    }

    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<uv_handle_t*>(&g_listener), &fd) == 0 && dk_enable_fast_open(fd) == 0) {
        dk_log(kTag, DK_LOG_NOTIFY, "TCP Fast Open enabled");
    }
    return 0;
}

int dk_listener_start_user(uv_loop_t* loop, const char* listen, const char* user) {
    char host[DK_LISTEN_HOST_SIZE];
    uint16_t port = 0;
    union {
        struct sockaddr address;
        struct sockaddr_in v4;
        struct sockaddr_in6 v6;
    } address{};
    if (dk_split_listen(listen, host, &port) != 0 ||
        (uv_ip4_addr(host, port, &address.v4) != 0 && uv_ip6_addr(host, port, &address.v6) != 0)) {
        dk_log(kTag, DK_LOG_ERR, "Invalid listen address %s of user '%s'", listen, user);
        return 1;
    }
    // Both live, listening, for the whole process, like the main listener.
    auto* listener = new uv_tcp_t{};
    uv_tcp_init(loop, listener);
    listener->data = strdup(user);
    int status = uv_tcp_bind(listener, &address.address, 0);
    if (status == 0) status = uv_listen(reinterpret_cast<uv_stream_t*>(listener), kBacklog, dk_on_new_connection);
    if (status != 0) {
        dk_log(kTag, DK_LOG_ERR, "Bind error %s (listen %s of user '%s')", uv_strerror(status), listen, user);
        return 1;
    }
    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<uv_handle_t*>(listener), &fd) == 0) (void)dk_enable_fast_open(fd);
    dk_log(kTag, DK_LOG_NOTIFY, "User '%s' has its own port %s", user, listen);
    return 0;
}

void dk_on_new_connection(uv_stream_t* server, int status) noexcept {
    if (status < 0) {
        dk_log(kTag, DK_LOG_ERR, "New connection error: %s", uv_strerror(status));
        return;
    }

    auto* client = new (std::nothrow) uv_tcp_t{};
    if (client == nullptr) {
        dk_log(kTag, DK_LOG_ERR, "Out of memory, connection dropped");
        drop_pending_connection(server);
        return;
    }
    uv_tcp_init(server->loop, client);
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(client)) != 0) {
        dk_log(kTag, DK_LOG_ERR, "Failed to accept new connection!");
        dk_close_handle(client);
        return;
    }
    if (!proxy_peer_allowed(client)) {
        dk_close_handle(client);
        return;
    }
    uv_tcp_nodelay(client, 1);
    uv_tcp_keepalive(client, 1, kKeepAliveDelaySeconds);

    dk_server_tunnel* tunnel = new_tunnel();
    if (tunnel == nullptr) {
        dk_log(kTag, DK_LOG_ERR, "Out of memory, connection dropped");
        dk_close_handle(client);
        return;
    }
    tunnel->id = ++g_next_tunnel_id;
    tunnel->incoming = client;
    tunnel->proxy_pending = g_config.proxy_protocol != DK_PROXY_OFF;
    // A user's own port names its user; the main listener's data is null.
    tunnel->port_user = static_cast<const char*>(server->data);
    client->data = tunnel;
    dk_server_tunnel_start(tunnel);
}
