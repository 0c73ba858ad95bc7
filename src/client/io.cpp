#include "client/io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log/log.h"
#include "relay/writes.h"
#include "util/lifetime.h"
#include "util/relay_block.h"

void dk_client_alloc_read_buffer(uv_handle_t*, size_t suggested, uv_buf_t* buf) noexcept {
    const size_t size = suggested * 4;
    buf->base = static_cast<char*>(std::malloc(size));
    buf->len = buf->base != nullptr ? size : 0;
}

int dk_client_write_copy(uv_stream_t* stream, const void* bytes, size_t length) {
    auto* copy = static_cast<uint8_t*>(std::malloc(length));
    if (copy == nullptr) return UV_ENOMEM;
    std::memcpy(copy, bytes, length);
    return dk_relay_writes_issue(nullptr, stream, copy, 0, copy, length, nullptr, nullptr);
}

const char* dk_client_address_text(const sockaddr* address, char* out) {
    char ip[INET6_ADDRSTRLEN] = "?";
    if (address->sa_family == AF_INET) {
        const auto* a4 = reinterpret_cast<const sockaddr_in*>(address);
        uv_ip4_name(a4, ip, sizeof ip);
        std::snprintf(out, 64, "%s:%u", ip, ntohs(a4->sin_port));
    } else if (address->sa_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(address);
        uv_ip6_name(a6, ip, sizeof ip);
        std::snprintf(out, 64, "[%s]:%u", ip, ntohs(a6->sin6_port));
    } else {
        std::snprintf(out, 64, "(unknown address)");
    }
    return out;
}

int dk_client_parse_address(const char* host, uint16_t port, sockaddr_storage* out) {
    *out = {};
    if (uv_ip4_addr(host, port, reinterpret_cast<sockaddr_in*>(out)) == 0) return 0;
    return uv_ip6_addr(host, port, reinterpret_cast<sockaddr_in6*>(out));
}

namespace {

// A descriptor held back for the moment the process has none left. libuv keeps one of
// its own for that: when accept fails for lack of descriptors it gives its spare up,
// accepts and closes what waits in the backlog (the clients see their connection
// end) and takes the spare again, all without a word to us. Only when its spare is
// gone does it report the failure, and then it tries the accept again at once, for
// as long as the error lasts: ours is given up there so that the retry succeeds and
// the connection is closed below, until the backlog is empty.
int g_spare_fd = -1;
bool g_spare_given_up = false;  // for a failed accept, and not taken again yet

void take_spare() {
    if (g_spare_fd < 0) g_spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (g_spare_fd >= 0) g_spare_given_up = false;
}

}  // namespace

uv_tcp_t* dk_client_accept(uv_stream_t* listener, int status, const char* tag) {
    if (status == UV_EMFILE || status == UV_ENFILE) {
        dk_log(tag, DK_LOG_WARN, "No file descriptor for a new connection: %s", uv_strerror(status));
        if (g_spare_fd >= 0) {
            close(g_spare_fd);
            g_spare_fd = -1;
            g_spare_given_up = true;
        }
        return nullptr;
    }
    if (status < 0) {
        dk_log(tag, DK_LOG_ERR, "New connection error: %s", uv_strerror(status));
        return nullptr;
    }
    auto* tcp = new (std::nothrow) uv_tcp_t{};
    if (tcp == nullptr) {
        dk_log(tag, DK_LOG_ERR, "Out of memory for a new connection");
        return nullptr;
    }
    uv_tcp_init(listener->loop, tcp);
    if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(tcp)) != 0) {
        dk_log(tag, DK_LOG_ERR, "Failed to accept new connection!");
        dk_close_handle(tcp);
        return nullptr;
    }
    if (g_spare_given_up) take_spare();
    if (g_spare_given_up) {
        dk_log(tag, DK_LOG_WARN, "No file descriptor left: new connection closed");
        dk_close_handle(tcp);
        return nullptr;
    }
    return tcp;
}

int dk_client_listen_tcp(uv_loop_t* loop, const char* host, uint16_t port, uv_tcp_t** listener, void* data,
                         uv_connection_cb cb, sockaddr_storage* bound) {
    sockaddr_storage address;
    int rc = dk_client_parse_address(host, port, &address);
    if (rc != 0) {
        dk_log("client_main", DK_LOG_ERR, "Invalid listen address %s: %s", host, uv_strerror(rc));
        return rc;
    }
    take_spare();
    auto* tcp = new (std::nothrow) uv_tcp_t{};
    if (tcp == nullptr) {
        dk_log("client_main", DK_LOG_ERR, "Cannot listen on %s: %s", host, uv_strerror(UV_ENOMEM));
        return UV_ENOMEM;
    }
    uv_tcp_init(loop, tcp);
    tcp->data = data;
    rc = uv_tcp_bind(tcp, reinterpret_cast<sockaddr*>(&address), 0);
    if (rc == 0) rc = uv_listen(reinterpret_cast<uv_stream_t*>(tcp), 1024, cb);
    int length = sizeof *bound;
    if (rc == 0) rc = uv_tcp_getsockname(tcp, reinterpret_cast<sockaddr*>(bound), &length);
    if (rc != 0) {
        char text[64];
        dk_log("client_main", DK_LOG_ERR, "Cannot listen on %s: %s",
               dk_client_address_text(reinterpret_cast<sockaddr*>(&address), text), uv_strerror(rc));
        dk_close_handle(tcp);
        return rc;
    }
    *listener = tcp;
    return 0;
}
