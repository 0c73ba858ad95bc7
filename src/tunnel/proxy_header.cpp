// The PROXY header a load balancer sends before anything of the client's: read
// before the disguise and the salt, within the handshake deadline. Its source
// becomes the tunnel's client address. A header that fails ends the connection
// with no probe reaction: a balancer that speaks it wrongly is no prober.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "config/config.h"
#include "log/log.h"
#include "net/address.h"
#include "proxy/proxy_protocol.h"
#include "tunnel/tunnel_internal.h"

bool dk_server_tunnel_read_proxy_header(dk_server_tunnel* tunnel, uint8_t* block, size_t* length) {
    // Only the bytes that may still belong to the header are kept.
    const size_t kept = tunnel->proxy_input != nullptr ? tunnel->proxy_input->size : 0;
    const size_t take = std::min(*length, DK_PROXY_HEADER_MAX - kept);
    const uint8_t* data = block;
    size_t have = take;
    if (kept > 0) {
        if (dk_buffer_append(tunnel->proxy_input, block, take) != 0) {
            dk_server_tunnel_log(tunnel->id, DK_LOG_ERR, "Out of memory, closing connection");
            dk_server_tunnel_close_all(tunnel);
            return false;
        }
        data = tunnel->proxy_input->data;
        have = tunnel->proxy_input->size;
    }

    dk_proxy_header header{};
    const char* why = "";
    const int result = dk_proxy_parse(data, have, g_config.proxy_protocol, &header, &why);
    if (result == DK_PROXY_ERROR) {
        dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Malformed PROXY header (%s), from: %s", why,
                             dk_server_tunnel_peer_text(tunnel));
        dk_server_tunnel_close_all(tunnel);
        return false;
    }
    if (result == DK_PROXY_NEED_MORE) {
        if (kept == 0) {
            tunnel->proxy_input = dk_buffer_new(take);
            if (tunnel->proxy_input == nullptr || dk_buffer_append(tunnel->proxy_input, block, take) != 0) {
                dk_server_tunnel_log(tunnel->id, DK_LOG_ERR, "Out of memory, closing connection");
                dk_server_tunnel_close_all(tunnel);
                return false;
            }
        }
        *length = 0;
        return true;
    }

    dk_buffer_free(tunnel->proxy_input);
    tunnel->proxy_input = nullptr;
    tunnel->proxy_pending = false;
    if (header.has_addresses) {
        tunnel->proxied = new (std::nothrow) dk_proxy_header(header);
        if (tunnel->proxied == nullptr) {
            dk_server_tunnel_log(tunnel->id, DK_LOG_ERR, "Out of memory, closing connection");
            dk_server_tunnel_close_all(tunnel);
            return false;
        }
    }
    if (dk_log_enabled(DK_LOG_VERBOSE)) {
        char balancer[64];
        struct sockaddr_storage address {};
        int size = sizeof address;
        if (uv_tcp_getpeername(tunnel->incoming, reinterpret_cast<struct sockaddr*>(&address), &size) != 0) {
            address.ss_family = AF_UNSPEC;
        }
        dk_address_text(reinterpret_cast<const struct sockaddr*>(&address), balancer, sizeof balancer);
        dk_server_tunnel_log_verbose(tunnel->id, "PROXY header from %s: %s", balancer,
                                     header.local           ? "LOCAL"
                                     : header.has_addresses ? "client address given"
                                                            : "no address");
    }
    dk_server_tunnel_log(tunnel->id, DK_LOG_INFO, "New connection from: %s", dk_server_tunnel_peer_text(tunnel));

    // The header ends inside this read (the bytes kept before did not complete it):
    // what follows it is the client's.
    assert(static_cast<size_t>(result) > kept);
    const size_t in_this_read = static_cast<size_t>(result) - kept;
    *length -= in_this_read;
    std::memmove(block, block + in_this_read, *length);
    return true;
}
