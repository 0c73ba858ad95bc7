// UDP associations carried inside a tunnel, and their per-tunnel name cache.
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

struct dk_udp_queued_packet {
    uint8_t* payload;  // owned, malloc'd
    size_t length;
    uint16_t port;  // network byte order, as in the frame
    dk_udp_queued_packet* next;
};

struct dk_udp_hostname_node {
    char name[256];
    dk_resolve_request* resolver;  // lookup in progress, not owned
    dk_udp_queued_packet* queue;
    struct sockaddr_storage address;  // family 0 until resolved
    dk_udp_hostname_node* next;
};

// Opens the association's socket and starts receiving.
void dk_udp_start(dk_server_tunnel* tunnel);
// Handles `count` frames lying back to back in `data`. The caller keeps data and
// sizes. Returns whether the tunnel still exists.
[[nodiscard]] bool dk_udp_handle_frames(dk_server_tunnel* tunnel, const uint8_t* data, uint32_t count,
                                        const int32_t* sizes);
// Closes the socket and frees the name cache (teardown).
void dk_udp_release(dk_server_tunnel* tunnel);
// Sends one datagram; takes ownership of payload (malloc'd).
void dk_udp_send(dk_server_tunnel* tunnel, uint8_t* payload, size_t length, const struct sockaddr* destination);
// Sends to a host name through the cache; takes ownership of payload. port is in
// network byte order. Returns whether the tunnel still exists.
[[nodiscard]] bool dk_udp_send_to_name(dk_server_tunnel* tunnel, const char* host, uint16_t port, uint8_t* payload,
                                       size_t length);
void dk_udp_names_release(dk_server_tunnel* tunnel);
