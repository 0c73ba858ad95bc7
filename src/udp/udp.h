// UDP associations carried inside a tunnel, and their per-association name cache.
#pragma once
#include <sys/socket.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "tunnel/tunnel.h"

// One datagram being sent; owns buf.base (malloc'd).
struct dk_udp_send_request {
    uv_udp_send_t req;
    uv_buf_t buf;
};
void dk_record_free(dk_udp_send_request* record) noexcept;

// The table the accept step gives every tunnel: dk_udp_start, dk_udp_handle_frames,
// dk_udp_release.
extern const dk_tunnel_udp_ops dk_udp_tunnel_ops;

// Opens the association's socket and starts receiving.
void dk_udp_start(dk_server_tunnel* tunnel);
// Handles `count` frames lying back to back in `data`. The caller keeps data and
// sizes. Returns whether the tunnel still exists.
[[nodiscard]] bool dk_udp_handle_frames(dk_server_tunnel* tunnel, const uint8_t* data, uint32_t count,
                                        const int32_t* sizes);
// Lets go of the association (teardown): closes its socket, frees its name cache and
// clears tunnel->udp. The association record itself lives on until the socket's
// close callback, so that libuv can still hand back a receive buffer.
void dk_udp_release(dk_server_tunnel* tunnel);
// Sends one datagram; takes ownership of payload (malloc'd).
void dk_udp_send(dk_server_tunnel* tunnel, uint8_t* payload, size_t length, const struct sockaddr* destination);
// Sends to a host name through the cache; takes ownership of payload. port is in
// network byte order. Returns whether the tunnel still exists.
[[nodiscard]] bool dk_udp_send_to_name(dk_server_tunnel* tunnel, const char* host, uint16_t port, uint8_t* payload,
                                       size_t length);
