// The target connection: the host-name lookup (through the c-ares channel, or
// libuv's thread pool when there is none), the connect to the first address found,
// and the hand-over to the relay once connected. Every failure on this path is
// answered with an error reply, after which the tunnel closes.
#include <memory>
#include <new>

#include "config/config.h"
#include "log/log.h"
#include "net/address.h"
#include "resolver/resolver.h"
#include "tunnel/tunnel_internal.h"

namespace {

// The client handle's loop is the server's loop; tests run tunnels on loops of their own.
uv_loop_t* loop_of(const dk_server_tunnel* tunnel) { return tunnel->incoming->loop; }

// Answers a target that block_private forbids with "permission denied".
// Returns whether the tunnel still exists.
bool refuse_target(dk_server_tunnel* tunnel, const sockaddr* address) {
    char text[64];
    dk_address_text(address, text, sizeof text);
    dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Blocked target: %s", text);
    dk_server_tunnel_request_result(tunnel, DK_REQUEST_RESULT_BLOCKED);
    return abort_connection_with_network_error(tunnel, dk_network_error_code(UV_EACCES), uv_strerror(UV_EACCES));
}

// refuse_target for a connection already made, named by its peer address.
void refuse_blocked(dk_server_tunnel* tunnel, const uv_tcp_t* handle) {
    sockaddr_storage peer{};
    int length = sizeof peer;
    if (uv_tcp_getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) != 0) peer.ss_family = AF_UNSPEC;
    // The handle stays in `outgoing` until the tunnel is torn down after the reply.
    (void)refuse_target(tunnel, reinterpret_cast<const sockaddr*>(&peer));
}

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
        dk_server_tunnel_request_result(tunnel, DK_REQUEST_RESULT_CONNECT_FAILED);
        // The handle stays in `outgoing` until the tunnel is torn down after the reply.
        (void)abort_connection_with_network_error(tunnel, dk_network_error_code(status), uv_strerror(status));
        return;
    }
    // An address of this host that the own-address table did not know (added a
    // moment ago, or left out at the table's bound) shows here: the connection's
    // two ends are one address. Refused before a byte of the payload goes out.
    if (dk_connection_blocked(tunnel->outgoing)) {
        refuse_blocked(tunnel, tunnel->outgoing);
        return;
    }

    dk_server_tunnel_set_outgoing_stage(tunnel, DK_OUTGOING_STAGE_CONNECTED);
    dk_server_tunnel_log_verbose(tunnel->id, "Connected to %s:%d", tunnel->host, tunnel->port);
    dk_server_tunnel_set_stage(tunnel, DK_SERVER_TUNNEL_STAGE_CONNECTED);
    uv_tcp_nodelay(tunnel->outgoing, 1);

    if (tunnel->pending_data != nullptr) {
        // One write of the buffer's own memory; only the dk_buffer record goes.
        dk_buffer* pending = tunnel->pending_data;
        tunnel->pending_data = nullptr;
        uint8_t* bytes = pending->data;
        size_t length = pending->size;
        dk_server_tunnel_count_bytes(tunnel, DK_METRICS_UP, length);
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
    dk_server_tunnel_set_outgoing_stage(tunnel, DK_OUTGOING_STAGE_CONNECTING);
    // Checked on the address itself, after the lookup: a name cannot smuggle a private one in.
    if (dk_target_blocked(address)) return refuse_target(tunnel, address);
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
    dk_server_tunnel_request_result(tunnel, DK_REQUEST_RESULT_CONNECT_FAILED);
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

// The end of the tunnel's lookup: connects, or answers the failure. Returns
// whether the tunnel still exists.
bool lookup_ended(dk_server_tunnel* tunnel, const dk_lookup_result& result) {
    tunnel->dns_request = nullptr;
    if (lookup_let_go(tunnel)) return true;
    dk_server_tunnel_log_verbose(tunnel->id, "%s",
                                 result.backend == DK_LOOKUP_ARES ? "ares_resolver completed" : "resolver completed");
    if (!dk_lookup_succeeded(result)) {
        dk_server_tunnel_request_result(tunnel, DK_REQUEST_RESULT_DNS_FAILED);
        if (char text[64]; dk_lookup_error_text(result, text, sizeof text)) {
            dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "DNS error: %s", text);
        }
        return abort_connection_with_network_error(tunnel, DK_REPLY_DNS_FAILED, "DNS Failed");
    }
    return connect_first_address(tunnel, result.address, result.family);
}

// Lookup completion; never runs inside dk_resolver_lookup.
void on_resolved(void* owner, const dk_lookup_result& result) noexcept {
    (void)lookup_ended(static_cast<dk_server_tunnel*>(owner), result);
}

}  // namespace

bool dk_server_tunnel_resolve(dk_server_tunnel* tunnel) {
    // The thread pool is given no hints: the family applies to c-ares only.
    const dk_lookup_query query{tunnel->host, tunnel->port, g_config.ipv6 ? AF_UNSPEC : AF_INET, false};
    int error = 0;
    dk_resolve_request* record = dk_resolver_lookup(loop_of(tunnel), query, on_resolved, tunnel, &error);
    if (record == nullptr && error == UV_EBUSY) {
        // The resolver is saturated: this request fails like an unanswered lookup.
        dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Too many DNS lookups in flight");
        dk_server_tunnel_request_result(tunnel, DK_REQUEST_RESULT_LIMIT);
        dk_server_tunnel_set_outgoing_stage(tunnel, DK_OUTGOING_STAGE_NONE);
        return abort_connection_with_network_error(tunnel, DK_REPLY_DNS_FAILED, "DNS Failed");
    }
    if (record == nullptr && error > 0) {
        // c-ares failed the name at once: answered here as that lookup's failure.
        if (!lookup_ended(tunnel, dk_lookup_result{DK_LOOKUP_ARES, error, nullptr, 0, AF_UNSPEC})) return false;
        dk_server_tunnel_log_verbose(tunnel->id, "ares_getaddrinfo: %s", tunnel->host);
        return true;
    }
    if (record == nullptr) {
        // No completion will come, and the client gets no reply.
        dk_server_tunnel_log(tunnel->id, DK_LOG_ERR, "getaddrinfo call error %s", uv_err_name(error));
        dk_server_tunnel_request_result(tunnel, DK_REQUEST_RESULT_DNS_FAILED);
        dk_server_tunnel_close_all(tunnel);
        return false;
    }
    tunnel->dns_request = record;
    if (record->backend == DK_LOOKUP_ARES) {
        dk_server_tunnel_log_verbose(tunnel->id, "ares_getaddrinfo: %s", tunnel->host);
    }
    return true;
}
