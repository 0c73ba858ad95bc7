// The listening socket and the accept step that turns each connection into a tunnel.
#include "server/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <string>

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
// A worker whose listener was closed for want of descriptors opens it again after this.
constexpr uint64_t kRelistenMs = 100;

union listen_address {
    struct sockaddr address;
    struct sockaddr_in v4;
    struct sockaddr_in6 v6;
};

// One listening port of one loop: the main address, or a user's own port.
struct port_listener {
    // Lives, listening, as long as its thread (the record with it, reachable from
    // the handle); closed only to pause.
    uv_tcp_t handle;
    listen_address address;
    const char* user;  // the user whose port this is; null on the main address
    // With more than one worker: set while the listener is closed for want of
    // descriptors (pause_listener), with the timer that opens it again.
    bool paused;
    bool relisten_ready;  // the timer is initialised
    uv_timer_t relisten;
};

// What each loop thread listens with (each worker has its own, on the same addresses).
struct listener_state {
    port_listener main;
    // libuv stops watching the listening socket until the connection it has already
    // taken is accepted. When no handle of our own can be had, the connection goes
    // into this one and is closed at once, so the listener keeps serving.
    uv_tcp_t drop_handle;
    bool drop_handle_busy;
    uint32_t worker;  // 0: the main thread's loop
};
thread_local listener_state g_listening{};

// The users' own ports, as the first loop opened them, for every further worker to
// open too. Written only before the workers start; kept for the process's life (a
// deque, so the names the listeners point at stay where they are as it grows).
struct user_port {
    listen_address address;
    std::string listen;
    std::string user;
};
std::deque<user_port>* g_user_ports = nullptr;

// Taken only by connections that became tunnels, so ids count 1, 2, 3, ... without
// gaps, over every worker together.
std::atomic<uint64_t> g_next_tunnel_id{0};

void drop_pending_connection(uv_stream_t* server) {
    if (g_listening.drop_handle_busy) return;
    if (uv_tcp_init(server->loop, &g_listening.drop_handle) != 0) return;
    g_listening.drop_handle_busy = true;
    uv_accept(server, reinterpret_cast<uv_stream_t*>(&g_listening.drop_handle));
    uv_close(reinterpret_cast<uv_handle_t*>(&g_listening.drop_handle),
             [](uv_handle_t*) noexcept { g_listening.drop_handle_busy = false; });
}

// g_config's listen address; logs and returns false when it is not one.
bool parse_listen_address(listen_address* address) {
    if (uv_ip4_addr(g_config.listen_host, g_config.listen_port, &address->v4) != 0) {
        int status = uv_ip6_addr(g_config.listen_host, g_config.listen_port, &address->v6);
        if (status != 0) {
            dk_log(kTag, DK_LOG_ERR, "Invalid listen address %s", uv_strerror(status));
            return false;
        }
    }
    return true;
}

// With more than one worker every listener shares its address: each socket gets
// SO_REUSEPORT before its bind, and the kernel spreads new connections over them.
// libuv's bind has no such flag here, so the socket is made first (uv_tcp_init_ex)
// and the option set on it. Returns 0 or a libuv error.
int init_shared_listener(uv_loop_t* loop, port_listener* listener) {
    int status = uv_tcp_init_ex(loop, &listener->handle, listener->address.address.sa_family);
    if (status != 0) return status;
    listener->handle.data = listener;
    uv_os_fd_t fd = -1;
    int on = 1;
    status = uv_fileno(reinterpret_cast<uv_handle_t*>(&listener->handle), &fd);
    if (status == 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        status = uv_translate_sys_error(errno);
    }
    return status;
}

// Opens `listener` on its address: shared with the other workers' when there are
// several, on its own otherwise. Returns 0 or a libuv error, with `failed_step` saying
// which step ("Bind" or "Listen"); after an error the handle is initialised (it may
// be closed) unless no socket could be made at all (`made` false).
int open_listener(uv_loop_t* loop, port_listener* listener, const char** failed_step, bool* made) {
    *failed_step = "Bind";
    int status = 0;
    if (g_config.workers > 1) {
        status = init_shared_listener(loop, listener);
    } else {
        status = uv_tcp_init(loop, &listener->handle);
        listener->handle.data = listener;
    }
    *made = status == 0;
    if (status == 0) status = uv_tcp_bind(&listener->handle, &listener->address.address, 0);
    if (status != 0) return status;
    *failed_step = "Listen";
    return uv_listen(reinterpret_cast<uv_stream_t*>(&listener->handle), kBacklog, dk_on_new_connection);
}

// What follows "Worker N: " in the lines about a listener: nothing for the main
// address, the user's port otherwise.
std::string listener_suffix(const port_listener* listener) {
    return listener->user == nullptr ? std::string() : std::string(" (own port of user '") + listener->user + "')";
}

void on_relisten(uv_timer_t* timer) noexcept;

void on_listener_closed(uv_handle_t* handle) noexcept {
    auto* listener = static_cast<port_listener*>(handle->data);
    if (!listener->relisten_ready) {
        uv_timer_init(handle->loop, &listener->relisten);
        listener->relisten.data = listener;
        listener->relisten_ready = true;
    }
    uv_timer_start(&listener->relisten, on_relisten, kRelistenMs, 0);
}

// Opens the worker's listener again; while descriptors are still short, tries later.
void on_relisten(uv_timer_t* timer) noexcept {
    auto* listener = static_cast<port_listener*>(timer->data);
    const char* step = nullptr;
    bool made = false;
    if (open_listener(timer->loop, listener, &step, &made) != 0) {
        if (made) {
            uv_close(reinterpret_cast<uv_handle_t*>(&listener->handle), on_listener_closed);
        } else {
            // No socket could be made: the handle was not initialised.
            uv_timer_start(timer, on_relisten, kRelistenMs, 0);
        }
        return;
    }
    listener->paused = false;
    dk_log(kTag, DK_LOG_NOTIFY, "Worker %u: listening again%s", g_listening.worker, listener_suffix(listener).c_str());
}

// More than one worker and the process is out of descriptors. libuv keeps one spare
// descriptor per loop to take and close a connection it has none for, but another
// worker's thread may take the descriptor that spare gives back; from then on libuv
// hands the error to this callback again and again for as long as connections wait,
// and the loop spins. Closing the listener stops that (its waiting connections are
// reset, as the spare would have closed them); the other workers' listeners go on,
// and this one opens again after kRelistenMs.
void pause_listener(port_listener* listener) {
    if (listener->paused) return;
    listener->paused = true;
    dk_log(kTag, DK_LOG_WARN, "Worker %u: out of file descriptors, not accepting for %u ms%s", g_listening.worker,
           static_cast<unsigned>(kRelistenMs), listener_suffix(listener).c_str());
    uv_close(reinterpret_cast<uv_handle_t*>(&listener->handle), on_listener_closed);
}

// Opens a user's own port on a further worker's loop. Logs and returns 1 on failure.
int start_user_port_on_worker(uv_loop_t* loop, const user_port& port) {
    auto* listener = new port_listener{};
    listener->address = port.address;
    listener->user = port.user.c_str();
    const char* step = nullptr;
    bool made = false;
    if (const int status = open_listener(loop, listener, &step, &made); status != 0) {
        dk_log(kTag, DK_LOG_ERR, "Worker %u: %s error %s (listen %s of user '%s')", g_listening.worker, step,
               uv_strerror(status), port.listen.c_str(), port.user.c_str());
        return 1;
    }
    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<uv_handle_t*>(&listener->handle), &fd) == 0) (void)dk_enable_fast_open(fd);
    return 0;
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
    dk_server_keys_supply(tunnel);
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
    port_listener* listener = &g_listening.main;
    if (!parse_listen_address(&listener->address)) return 1;

    // Ready before the first connection can be accepted; an unready filter lets every salt in.
    dk_replay_filter_init(1000000, 1e-10);

    const char* step = nullptr;
    bool made = false;
    if (const int status = open_listener(loop, listener, &step, &made); status != 0) {
        dk_log(kTag, DK_LOG_ERR, "%s error %s", step, uv_strerror(status));
        return 1;
    }

    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<uv_handle_t*>(&listener->handle), &fd) == 0 && dk_enable_fast_open(fd) == 0) {
        dk_log(kTag, DK_LOG_NOTIFY, "TCP Fast Open enabled");
    }
    return 0;
}

int dk_listener_start_worker(uv_loop_t* loop, uint32_t worker) {
    g_listening.worker = worker;
    port_listener* listener = &g_listening.main;
    if (!parse_listen_address(&listener->address)) return 1;
    const char* step = nullptr;
    bool made = false;
    if (const int status = open_listener(loop, listener, &step, &made); status != 0) {
        dk_log(kTag, DK_LOG_ERR, "Worker %u: %s error %s", worker, step[0] == 'B' ? "bind" : "listen",
               uv_strerror(status));
        return 1;
    }
    // The first listener has said whether Fast Open works here.
    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<uv_handle_t*>(&listener->handle), &fd) == 0) (void)dk_enable_fast_open(fd);
    if (g_user_ports != nullptr) {
        for (const user_port& port : *g_user_ports) {
            if (start_user_port_on_worker(loop, port) != 0) return 1;
        }
    }
    return 0;
}

int dk_listener_start_user(uv_loop_t* loop, const char* listen, const char* user) {
    char host[DK_LISTEN_HOST_SIZE];
    uint16_t port = 0;
    listen_address address{};
    if (dk_split_listen(listen, host, &port) != 0 ||
        (uv_ip4_addr(host, port, &address.v4) != 0 && uv_ip6_addr(host, port, &address.v6) != 0)) {
        dk_log(kTag, DK_LOG_ERR, "Invalid listen address %s of user '%s'", listen, user);
        return 1;
    }
    // Kept, with its listener, for the whole process; every further worker opens the
    // same port from it.
    if (g_user_ports == nullptr) g_user_ports = new std::deque<user_port>();
    g_user_ports->push_back(user_port{address, listen, user});
    auto* listener = new port_listener{};
    listener->address = address;
    listener->user = g_user_ports->back().user.c_str();
    const char* step = nullptr;
    bool made = false;
    if (const int status = open_listener(loop, listener, &step, &made); status != 0) {
        dk_log(kTag, DK_LOG_ERR, "Bind error %s (listen %s of user '%s')", uv_strerror(status), listen, user);
        return 1;
    }
    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<uv_handle_t*>(&listener->handle), &fd) == 0) (void)dk_enable_fast_open(fd);
    dk_log(kTag, DK_LOG_NOTIFY, "User '%s' has its own port %s", user, listen);
    return 0;
}

void dk_on_new_connection(uv_stream_t* server, int status) noexcept {
    if (status < 0) {
        dk_log(kTag, DK_LOG_ERR, "New connection error: %s", uv_strerror(status));
        if (g_config.workers > 1 && (status == UV_EMFILE || status == UV_ENFILE)) {
            pause_listener(static_cast<port_listener*>(server->data));
        }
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
    tunnel->id = g_next_tunnel_id.fetch_add(1, std::memory_order_relaxed) + 1;
    tunnel->incoming = client;
    tunnel->proxy_pending = g_config.proxy_protocol != DK_PROXY_OFF;
    // A user's own port names its user; the main listener's user is null.
    tunnel->port_user = static_cast<const port_listener*>(server->data)->user;
    client->data = tunnel;
    // Which worker took which connection, for whoever follows a client across them.
    if (g_config.workers > 1) dk_server_tunnel_log_verbose(tunnel->id, "Taken by worker %u", g_listening.worker);
    dk_server_tunnel_start(tunnel);
}
