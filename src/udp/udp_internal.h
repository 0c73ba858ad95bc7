// The records behind a UDP association, shared by udp.cpp and udp_names.cpp and
// read by the tests; not part of the module's public face.
#pragma once
#include <sys/socket.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "udp/udp.h"

// Names one association keeps; the least recently used one goes to make room.
inline constexpr size_t DK_UDP_NAME_CACHE_LIMIT = 256;
// Datagrams waiting for one name's lookup: beyond either bound they are dropped.
inline constexpr uint32_t DK_UDP_NAME_QUEUE_PACKETS = 64;
inline constexpr size_t DK_UDP_NAME_QUEUE_BYTES = 1 << 20;

struct dk_udp_association;

struct dk_udp_queued_packet {
    uint8_t* payload;  // owned, malloc'd
    size_t length;
    uint16_t port;  // network byte order, as in the frame
    dk_udp_queued_packet* next;
};

// One cached name. States: looking up (`resolver` set, datagrams queued) and
// resolved (`address` has a family). A node is created looking up; a failed
// lookup ends the tunnel.
struct dk_udp_hostname_node {
    char name[256];
    dk_resolve_request* resolver;  // lookup in flight; its req.data is this node
    dk_udp_queued_packet* queue;   // oldest first
    dk_udp_queued_packet* queue_tail;
    uint32_t queued_packets;
    size_t queued_bytes;
    struct sockaddr_storage address;  // family 0 until resolved
    dk_udp_association* association;
    // Recency list of the association, most recently used first.
    dk_udp_hostname_node* newer;
    dk_udp_hostname_node* older;
};

// What an association dropped rather than hold; read by tests and the drop logs.
struct dk_udp_counters {
    uint64_t client_backlog_drops;  // datagrams for a client that has too much queued
    uint64_t rate_drops;            // datagrams for a client whose user's rate is spent
    uint64_t queue_drops;           // datagrams beyond a pending name's queue bounds
    uint64_t lookup_limit_drops;    // datagrams whose lookup hit the process-wide cap
    uint64_t evictions;             // names evicted from the cache
};

// Owned by its socket: made by dk_udp_start, let go by dk_udp_release (which
// clears `tunnel`), freed by the socket's close callback.
struct dk_udp_association {
    uv_udp_t handle;           // handle.data points to this record for its whole life
    dk_server_tunnel* tunnel;  // null once the tunnel let go
    bool dual_stack;           // an IPv6 socket that reaches IPv4 peers v4-mapped
    // The buffer libuv is filling or handing out now, null between reads. Freed by
    // the call that hands the whole buffer back, or by the close callback.
    char* receive_block;

    // Name cache: an open-addressing table of node pointers (null: free slot),
    // made at the first name; `names` counts the nodes.
    dk_udp_hostname_node** table;
    size_t names;
    dk_udp_hostname_node* newest;
    dk_udp_hostname_node* oldest;

    dk_udp_counters counters;
};

// Frees the whole name cache, detaching lookups in flight.
void dk_udp_names_release(dk_udp_association* association);
