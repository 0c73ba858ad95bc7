// The target connection: the host-name lookup (through the c-ares channel, or
// libuv's thread pool when there is none), the connect to the first address found,
// and the hand-over to the relay once connected. Every failure on this path is
// answered with an error reply, after which the tunnel closes.
#include <netdb.h>

#include <cstdio>
#include <memory>
#include <new>

#include "config/config.h"
#include "log/log.h"
#include "net/address.h"
#include "resolver/resolver.h"
#include "tunnel/tunnel_internal.h"

namespace {

struct ares_addrinfo_deleter {
    void operator()(ares_addrinfo* result) const noexcept { ares_freeaddrinfo(result); }
};
struct uv_addrinfo_deleter {
    void operator()(addrinfo* result) const noexcept { uv_freeaddrinfo(result); }
};

// c-ares completes a numeric host inside ares_getaddrinfo itself, and that
// completion may end the tunnel (when its error reply cannot be sent) before the
// call returns. It says so here, so the caller does not touch the tunnel again.
struct inline_lookup {
    const dk_resolve_request* record;
    bool tunnel_gone;
};
inline_lookup* g_inline_lookup = nullptr;

// The client handle's loop is the server's loop; tests run tunnels on loops of their own.
uv_loop_t* loop_of(const dk_server_tunnel* tunnel) { return tunnel->incoming->loop; }

// Connect completion. The request carries nothing: the tunnel is found through the
// handle, whose data pointer is cleared when the tunnel lets go of it (the connect
// then completes as cancelled). Moves the tunnel to CONNECTED, writes the payload
// kept meanwhile, applies an early end of stream and starts reading the target.
void on_connect(uv_connect_t* req, int status) noexcept {
    std::unique_ptr<uv_connect_t> request{req};
    auto* tunnel = static_cast<dk_server_tunnel*>(req->handle->data);
    if (tunnel == nullptr) return;

    if (status < 0) {
        dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Outgoing connection connect error: %s (%s)", tunnel->host,
                             uv_strerror(status));
        // The handle stays in `outgoing` until the tunnel is torn down after the reply.
        (void)abort_connection_with_network_error(tunnel, dk_network_error_code(status), uv_strerror(status));
        return;
    }

    tunnel->outgoing_stage = DK_OUTGOING_STAGE_CONNECTED;
    dk_server_tunnel_log_verbose(tunnel->id, "Connected to %s:%d", tunnel->host, tunnel->port);
    tunnel->stage = DK_SERVER_TUNNEL_STAGE_CONNECTED;
    uv_tcp_nodelay(tunnel->outgoing, 1);

    if (tunnel->pending_data != nullptr) {
        // One write of the buffer's own memory; only the dk_buffer record goes.
        dk_buffer* pending = tunnel->pending_data;
        tunnel->pending_data = nullptr;
        uint8_t* bytes = pending->data;
        size_t length = pending->size;
        dk_buffer_free_shell(pending);
        if (!dk_server_tunnel_write_outgoing(tunnel, bytes, length)) {
            dk_server_tunnel_close_all(tunnel);
            return;
        }
    }
    if (tunnel->client_eof_received_before_outgoing_connected) {
        dk_server_tunnel_log_verbose(tunnel->id, "ctx->client_eof_received_before_outgoing_connected: true");
        tunnel->client_eof_received_before_outgoing_connected = false;
        // libuv shuts the write side down only after the payload write above.
        dk_server_tunnel_shutdown_outgoing(tunnel);
    }
    dk_server_tunnel_read_outgoing(tunnel);
}

// Connects to the lookup's first address; no other address is ever tried. Leaves
// `outgoing` set when the connect was issued. Returns whether the tunnel still exists.
bool connect_first_address(dk_server_tunnel* tunnel, const sockaddr* address, int family) {
    tunnel->outgoing_stage = DK_OUTGOING_STAGE_CONNECTING;
    // Checked on the address itself, after the lookup: a name cannot smuggle a private one in.
    if (dk_target_blocked(address)) {
        char text[64];
        dk_address_text(address, text, sizeof text);
        dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Blocked target: %s", text);
        return abort_connection_with_network_error(tunnel, dk_network_error_code(UV_EACCES), uv_strerror(UV_EACCES));
    }
    char text[255];
    if (family == AF_INET) {
        uv_ip4_name(reinterpret_cast<const sockaddr_in*>(address), text, 16);
        dk_server_tunnel_log_verbose(tunnel->id, "DNS completed: %s -> %s", tunnel->host, text);
    } else if (family == AF_INET6) {
        uv_ip6_name(reinterpret_cast<const sockaddr_in6*>(address), text, sizeof text);
        dk_server_tunnel_log_verbose(tunnel->id, "DNS completed: %s -> %s", tunnel->host, text);
    } else {
        // Carried on regardless: the connect below then fails and is answered.
        dk_server_tunnel_log(tunnel->id, DK_LOG_ERR, "Unknown DNS type: %d", family);
    }

    int status = UV_ENOMEM;
    auto* handle = new (std::nothrow) uv_tcp_t{};
    if (handle != nullptr) {
        uv_tcp_init(loop_of(tunnel), handle);
        handle->data = tunnel;
        dk_server_tunnel_log_verbose(tunnel->id, "Start outgoing socket");
        auto* connect = new (std::nothrow) uv_connect_t{};
        status = connect != nullptr ? uv_tcp_connect(connect, handle, address, on_connect) : UV_ENOMEM;
        if (status == 0) {
            tunnel->outgoing = handle;
            return true;
        }
        // No completion will come for a connect that was not issued.
        delete connect;
        dk_close_handle(handle);
    }
    dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Outgoing connection setup error: %s", uv_strerror(status));
    return abort_connection_with_network_error(tunnel, dk_network_error_code(status), uv_strerror(status));
}

// A lookup whose request was let go (the tunnel went back to INIT meanwhile) has
// nothing to connect to; its end only lets the tunnel's next request in. Returns
// whether that was the case.
bool lookup_let_go(dk_server_tunnel* tunnel) {
    if (tunnel->outgoing_stage == DK_OUTGOING_STAGE_RESOLVING) return false;
    (void)dk_server_tunnel_next_request(tunnel, true);
    return true;
}

// Completion of a c-ares lookup (possibly inside ares_getaddrinfo). A detached
// record (the tunnel let go of the lookup) only frees the record and the result.
void on_ares_resolved(void* arg, int status, int, ares_addrinfo* result) noexcept {
    std::unique_ptr<ares_addrinfo, ares_addrinfo_deleter> owned_result{result};
    auto* raw = static_cast<dk_resolve_request*>(arg);
    auto [record, tunnel] = dk_adopt_record<dk_server_tunnel>(raw);
    if (tunnel == nullptr) return;

    tunnel->dns_request = nullptr;
    if (lookup_let_go(tunnel)) return;
    dk_server_tunnel_log_verbose(tunnel->id, "ares_resolver completed");
    bool alive;
    if (status != ARES_SUCCESS || result == nullptr || result->nodes == nullptr) {
        // A name that does not exist, or has no address of the family asked for, is
        // an answer, not an error worth a warning.
        if (status != ARES_SUCCESS && status != ARES_ENODATA && status != ARES_ENOTFOUND) {
            dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "DNS error: %d", status);
        }
        alive = abort_connection_with_network_error(tunnel, DK_REPLY_DNS_FAILED, "DNS Failed");
    } else {
        alive = connect_first_address(tunnel, result->nodes->ai_addr, result->nodes->ai_family);
    }
    if (!alive && g_inline_lookup != nullptr && g_inline_lookup->record == raw) g_inline_lookup->tunnel_gone = true;
}

// Completion of a thread-pool lookup, used when no c-ares channel exists.
void on_uv_resolved(uv_getaddrinfo_t* req, int status, addrinfo* result) noexcept {
    std::unique_ptr<addrinfo, uv_addrinfo_deleter> owned_result{result};
    auto [record, tunnel] = dk_adopt<dk_server_tunnel, dk_resolve_request>(req);
    if (tunnel == nullptr) return;

    tunnel->dns_request = nullptr;
    if (lookup_let_go(tunnel)) return;
    dk_server_tunnel_log_verbose(tunnel->id, "resolver completed");
    if (status < 0 || result == nullptr) {
        if (status < 0 && status != UV_EAI_CANCELED) {
            dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "DNS error: %s", uv_err_name(status));
        }
        (void)abort_connection_with_network_error(tunnel, DK_REPLY_DNS_FAILED, "DNS Failed");
        return;
    }
    (void)connect_first_address(tunnel, result->ai_addr, result->ai_family);
}

}  // namespace

bool dk_server_tunnel_resolve(dk_server_tunnel* tunnel) {
    if (dk_resolver_lookups_in_flight() >= DK_RESOLVER_MAX_LOOKUPS) {
        // The resolver is saturated: this request fails like an unanswered lookup.
        dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Too many DNS lookups in flight");
        tunnel->outgoing_stage = DK_OUTGOING_STAGE_NONE;
        return abort_connection_with_network_error(tunnel, DK_REPLY_DNS_FAILED, "DNS Failed");
    }
    dk_resolve_request* record = dk_resolve_request_new(tunnel);
    if (record == nullptr) {
        dk_server_tunnel_log(tunnel->id, DK_LOG_ERR, "getaddrinfo call error %s", uv_err_name(UV_ENOMEM));
        dk_server_tunnel_close_all(tunnel);
        return false;
    }
    tunnel->dns_request = record;
    char service[6];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(tunnel->port));

    ares_channel channel = dk_resolver_channel();
    if (channel != nullptr) {
        const ares_addrinfo_hints hints = dk_resolver_hints(g_config.ipv6 ? AF_UNSPEC : AF_INET);
        inline_lookup scope{record, false};
        g_inline_lookup = &scope;
        ares_getaddrinfo(channel, tunnel->host, service, &hints, on_ares_resolved, record);
        g_inline_lookup = nullptr;
        if (scope.tunnel_gone) return false;
        dk_server_tunnel_log_verbose(tunnel->id, "ares_getaddrinfo: %s", tunnel->host);
        return true;
    }

    int status = uv_getaddrinfo(loop_of(tunnel), &record->req, on_uv_resolved, tunnel->host, service, nullptr);
    if (status != 0) {
        // No completion will come: the record is ours again, and the client gets no reply.
        dk_server_tunnel_log(tunnel->id, DK_LOG_ERR, "getaddrinfo call error %s", uv_err_name(status));
        tunnel->dns_request = nullptr;
        dk_record_free(record);
        dk_server_tunnel_close_all(tunnel);
        return false;
    }
    return true;
}
