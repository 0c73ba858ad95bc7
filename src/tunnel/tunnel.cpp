// The tunnel record's shared machinery: per-tunnel logging, start, the one timer,
// the read allocator, and the client's read switch. What goes to the client is in
// to_client.cpp, what goes to the target in to_target.cpp.
#include "tunnel/tunnel.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log/log.h"
#include "proxy/proxy_protocol.h"
#include "resolver/resolver.h"
#include "tunnel/probe.h"
#include "tunnel/tunnel_internal.h"
#include "users/users.h"
#include "util/relay_block.h"

void dk_record_free(dk_write_request* record) noexcept {
    if (record->block != nullptr) {
        dk_write_block_put(record->block, record->capacity);
    } else {
        std::free(record->buf.base);
    }
    delete record;
}

void dk_record_free(dk_shutdown_request* record) noexcept { delete record; }

dk_write_request* dk_write_request_new(uint8_t* bytes, size_t length) {
    auto* record = new (std::nothrow) dk_write_request{};
    if (record == nullptr) {
        std::free(bytes);
        return nullptr;
    }
    record->buf = uv_buf_init(reinterpret_cast<char*>(bytes), static_cast<unsigned int>(length));
    return record;
}

void dk_server_tunnel_log(uint64_t id, int level, const char* format, ...) {
    // The tag costs a format call; skip it for lines the mask drops anyway.
    if (!dk_log_enabled(level)) return;
    char tag[40];
    std::snprintf(tag, sizeof tag, "server_tunnel-%" PRIu64, id);
    va_list args;
    va_start(args, format);
    dk_log_v(tag, level, format, args);
    va_end(args);
}

void dk_server_tunnel_log_verbose(uint64_t id, const char* format, ...) {
    if (!dk_log_enabled(DK_LOG_VERBOSE)) return;
    char tag[40];
    std::snprintf(tag, sizeof tag, "server_tunnel-%" PRIu64, id);
    va_list args;
    va_start(args, format);
    dk_log_v(tag, DK_LOG_VERBOSE, format, args);
    va_end(args);
}

namespace {

void on_handshake_timeout(uv_timer_t* timer) noexcept {
    auto* tunnel = static_cast<dk_server_tunnel*>(timer->data);
    if (tunnel == nullptr) return;
    if (tunnel->proxy_pending) {
        // No probe reaction: nothing is known of whom the balancer carries.
        dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "No PROXY header before the handshake deadline, from: %s",
                             dk_server_tunnel_peer_text(tunnel));
        dk_server_tunnel_close_all(tunnel);
        return;
    }
    dk_server_tunnel_log(tunnel->id, DK_LOG_INFO, "Connection timeout before handshake");
    dk_server_tunnel_auth_failed(tunnel, DK_AUTH_FAILURE_TIMEOUT);
    dk_probe_on_handshake_timeout(tunnel);
}

void on_idle_timeout(uv_timer_t* timer) noexcept {
    auto* tunnel = static_cast<dk_server_tunnel*>(timer->data);
    if (tunnel == nullptr) return;
    dk_server_tunnel_log(tunnel->id, DK_LOG_INFO, "Connection idle before handshake");
    dk_server_tunnel_close_all(tunnel);
}

}  // namespace

void dk_server_tunnel_alloc_buffer(uv_handle_t*, size_t suggested, uv_buf_t* buf) noexcept {
    size_t size = suggested * 4;
    auto* base = static_cast<char*>(std::malloc(size));
    // A zero-length buffer makes libuv report UV_ENOBUFS to the read callback.
    *buf = uv_buf_init(base, base != nullptr ? static_cast<unsigned int>(size) : 0);
}

void dk_server_tunnel_arm_idle(dk_server_tunnel* tunnel, uint64_t timeout_ms) {
    if (tunnel->timer == nullptr) return;
    uv_timer_stop(tunnel->timer);
    uv_timer_start(tunnel->timer, on_idle_timeout, timeout_ms, 0);
}

void dk_server_tunnel_read_client(dk_server_tunnel* tunnel) {
    if (tunnel->incoming_reading || tunnel->incoming == nullptr) return;
    // Waiting for its user's rate: the bucket's timer resumes it (dk_server_tunnel_rate_resume).
    if (tunnel->rate_wait[DK_USER_UP]) return;
    tunnel->incoming_reading = true;
    uv_read_start(reinterpret_cast<uv_stream_t*>(tunnel->incoming), dk_read_block_alloc,
                  dk_server_tunnel_on_client_read);
}

void dk_server_tunnel_pause_client(dk_server_tunnel* tunnel) {
    if (tunnel->incoming != nullptr) uv_read_stop(reinterpret_cast<uv_stream_t*>(tunnel->incoming));
    tunnel->incoming_reading = false;
}

bool dk_server_tunnel_client_addresses(const dk_server_tunnel* tunnel, struct sockaddr_storage* source,
                                       struct sockaddr_storage* destination) {
    if (tunnel->proxied != nullptr) {
        if (source != nullptr) *source = tunnel->proxied->source;
        if (destination != nullptr) *destination = tunnel->proxied->destination;
        return true;
    }
    if (tunnel->incoming == nullptr) return false;
    int length = sizeof(struct sockaddr_storage);
    if (source != nullptr) {
        *source = {};
        if (uv_tcp_getpeername(tunnel->incoming, reinterpret_cast<struct sockaddr*>(source), &length) != 0) {
            return false;
        }
    }
    length = sizeof(struct sockaddr_storage);
    if (destination != nullptr) {
        *destination = {};
        if (uv_tcp_getsockname(tunnel->incoming, reinterpret_cast<struct sockaddr*>(destination), &length) != 0) {
            return false;
        }
    }
    return true;
}

int dk_server_tunnel_peer_address(const dk_server_tunnel* tunnel, sockaddr_storage* address) {
    return dk_server_tunnel_client_addresses(tunnel, address, nullptr) ? 0 : UV_ENOTCONN;
}

void dk_server_tunnel_rate_resume(dk_server_tunnel* tunnel, int direction) {
    if (direction == 0) {
        // The client side: what would have read on had the rate not held it.
        if (tunnel->incoming_reading || tunnel->incoming == nullptr) return;
        if (tunnel->stage == DK_SERVER_TUNNEL_STAGE_INIT) {
            (void)dk_server_tunnel_next_request(tunnel, true);
        } else if ((tunnel->stage == DK_SERVER_TUNNEL_STAGE_CONNECTED && tunnel->outgoing_write == nullptr) ||
                   tunnel->stage == DK_SERVER_TUNNEL_STAGE_UDP) {
            dk_server_tunnel_read_client(tunnel);
        }
        return;
    }
    // The target side reads again once the client has taken what it was sent.
    if (tunnel->outgoing != nullptr && tunnel->incoming != nullptr &&
        (tunnel->outgoing_stage == DK_OUTGOING_STAGE_CONNECTED ||
         tunnel->outgoing_stage == DK_OUTGOING_STAGE_WRITE_CLOSED) &&
        uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(tunnel->incoming)) == 0) {
        dk_server_tunnel_read_outgoing(tunnel);
    }
}

const char* dk_server_tunnel_peer_text(dk_server_tunnel* tunnel) {
    // One buffer for every tunnel of a thread: the text is used at once, by one log line.
    thread_local char text[47];
    struct sockaddr_storage address {};
    if (!dk_server_tunnel_client_addresses(tunnel, &address, nullptr)) return "unknown";
    int status = UV_EAFNOSUPPORT;
    if (address.ss_family == AF_INET) {
        status = uv_ip4_name(reinterpret_cast<const struct sockaddr_in*>(&address), text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        status = uv_ip6_name(reinterpret_cast<const struct sockaddr_in6*>(&address), text, sizeof text);
    }
    return status == 0 ? text : "unknown";
}

void dk_server_tunnel_start(dk_server_tunnel* tunnel) {
    dk_server_tunnel_count_open(tunnel);
    tunnel->timer = new (std::nothrow) uv_timer_t{};
    if (tunnel->timer == nullptr) {
        dk_server_tunnel_log(tunnel->id, DK_LOG_ERR, "Out of memory, connection dropped");
        dk_server_tunnel_close_all(tunnel);
        return;
    }
    // The client handle's loop is the server's loop; tests run tunnels on loops of their own.
    uv_timer_init(tunnel->incoming->loop, tunnel->timer);
    tunnel->timer->data = tunnel;
    uv_timer_start(tunnel->timer, on_handshake_timeout, dk_probe_handshake_timeout_ms(), 0);

    // Behind a balancer the client is known once its PROXY header is read.
    if (!tunnel->proxy_pending) {
        dk_server_tunnel_log(tunnel->id, DK_LOG_INFO, "New connection from: %s", dk_server_tunnel_peer_text(tunnel));
    }
    dk_server_tunnel_read_client(tunnel);
}
