// The name cache of a UDP association: one lookup per distinct name, datagrams
// queued while it runs, the first address kept while the name stays cached.
//
// Bounds, all per association:
// - numeric names (IPv4 or IPv6 text) are sent to at once and never cached;
// - at most DK_UDP_NAME_CACHE_LIMIT names: a new name evicts the least recently
//   used one; a name whose lookup is still in flight is evicted like any other,
//   its lookup detached and its queued datagrams dropped;
// - at most DK_UDP_NAME_QUEUE_PACKETS datagrams and DK_UDP_NAME_QUEUE_BYTES payload
//   bytes wait for one lookup; later ones are dropped and counted;
// - a lookup needs one of the resolver's process-wide places: without one the
//   datagram is dropped and the tunnel stays.
// Names are found through an open-addressing table keyed by a keyed hash, so a
// client cannot choose names that collide.
//
// A node is either looking up (`resolver` set, datagrams queued) or resolved
// (`address` has a family). A failed lookup ends the whole tunnel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/config.h"
#include "log/log.h"
#include "resolver/resolver.h"
#include "udp/udp_internal.h"

namespace {

// Twice the cache bound: probes stay short, and a free slot always exists.
constexpr size_t kTableSlots = 2 * DK_UDP_NAME_CACHE_LIMIT;
static_assert((kTableSlots & (kTableSlots - 1)) == 0, "the slot mask needs a power of two");

void log_send_error(int error) { dk_log(nullptr, DK_LOG_WARN, "UDP socket send error: %s", uv_strerror(error)); }

// The hash key, drawn once per process (by whichever worker thread asks first).
struct name_key {
    unsigned char bytes[crypto_shorthash_KEYBYTES];
};
const name_key& hash_key() {
    static const name_key key = [] {
        name_key drawn;
        randombytes_buf(drawn.bytes, sizeof drawn.bytes);
        return drawn;
    }();
    return key;
}

// The table slot a name starts probing at.
size_t home_slot(const char* name) {
    const name_key& key = hash_key();
    unsigned char hash[crypto_shorthash_BYTES];
    crypto_shorthash(hash, reinterpret_cast<const unsigned char*>(name), std::strlen(name), key.bytes);
    size_t value;
    std::memcpy(&value, hash, sizeof value);
    return value & (kTableSlots - 1);
}

size_t next_slot(size_t slot) { return (slot + 1) & (kTableSlots - 1); }

dk_udp_hostname_node* find_node(const dk_udp_association* association, const char* name) {
    for (size_t slot = home_slot(name); association->table[slot] != nullptr; slot = next_slot(slot)) {
        if (std::strcmp(association->table[slot]->name, name) == 0) return association->table[slot];
    }
    return nullptr;
}

void insert_node(dk_udp_association* association, dk_udp_hostname_node* node) {
    size_t slot = home_slot(node->name);
    while (association->table[slot] != nullptr) slot = next_slot(slot);
    association->table[slot] = node;
    ++association->names;
}

// Takes the node out of the table, moving later members of its probe run back
// so that every remaining name is still found from its home slot.
void erase_node(dk_udp_association* association, const dk_udp_hostname_node* node) {
    size_t hole = home_slot(node->name);
    while (association->table[hole] != node) hole = next_slot(hole);
    for (size_t slot = next_slot(hole); association->table[slot] != nullptr; slot = next_slot(slot)) {
        const size_t home = home_slot(association->table[slot]->name);
        // Movable when its home does not lie cyclically in (hole, slot].
        const bool home_after_hole = hole < slot ? (home > hole && home <= slot) : (home > hole || home <= slot);
        if (!home_after_hole) {
            association->table[hole] = association->table[slot];
            hole = slot;
        }
    }
    association->table[hole] = nullptr;
    --association->names;
}

void unlink_recency(dk_udp_association* association, dk_udp_hostname_node* node) {
    (node->newer != nullptr ? node->newer->older : association->newest) = node->older;
    (node->older != nullptr ? node->older->newer : association->oldest) = node->newer;
    node->newer = node->older = nullptr;
}

void push_newest(dk_udp_association* association, dk_udp_hostname_node* node) {
    node->older = association->newest;
    node->newer = nullptr;
    (association->newest != nullptr ? association->newest->newer : association->oldest) = node;
    association->newest = node;
}

void free_queue(dk_udp_hostname_node* node) {
    while (node->queue != nullptr) {
        dk_udp_queued_packet* packet = node->queue;
        node->queue = packet->next;
        std::free(packet->payload);
        delete packet;
    }
    node->queue_tail = nullptr;
    node->queued_packets = 0;
    node->queued_bytes = 0;
}

// Frees a node that is already out of the table and the recency list. A lookup in
// flight is not cancelled: its completion finds no node and only frees.
void free_node(dk_udp_hostname_node* node) {
    dk_detach(node->resolver);
    free_queue(node);
    delete node;
}

// Makes room for one more name by dropping the least recently used one.
void evict_oldest(dk_udp_association* association) {
    dk_udp_hostname_node* victim = association->oldest;
    dk_log(nullptr, DK_LOG_TRACE, "evict hostname node: %s", victim->name);
    ++association->counters.evictions;
    association->counters.queue_drops += victim->queued_packets;
    g_server_metrics.udp_datagrams[DK_METRICS_UP][DK_UDP_RESULT_DROPPED_QUEUE] += victim->queued_packets;
    erase_node(association, victim);
    unlink_recency(association, victim);
    free_node(victim);
}

// Queues a datagram behind the node's lookup, or drops it beyond the queue's bounds.
// Takes ownership of payload.
void append_packet(dk_udp_hostname_node* node, uint8_t* payload, size_t length, uint16_t port) {
    if (node->queued_packets >= DK_UDP_NAME_QUEUE_PACKETS || length > DK_UDP_NAME_QUEUE_BYTES - node->queued_bytes) {
        std::free(payload);
        ++node->association->counters.queue_drops;
        ++g_server_metrics.udp_datagrams[DK_METRICS_UP][DK_UDP_RESULT_DROPPED_QUEUE];
        dk_log(nullptr, DK_LOG_VERBOSE, "UDP packet dropped, queue full for: %s", node->name);
        return;
    }
    auto* packet = new (std::nothrow) dk_udp_queued_packet{payload, length, port, nullptr};
    if (packet == nullptr) {
        std::free(payload);
        log_send_error(UV_ENOMEM);
        return;
    }
    (node->queue_tail != nullptr ? node->queue_tail->next : node->queue) = packet;
    node->queue_tail = packet;
    ++node->queued_packets;
    node->queued_bytes += length;
}

void set_port(sockaddr_storage* address, uint16_t port) {
    if (address->ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(address)->sin_port = port;
    } else if (address->ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(address)->sin6_port = port;
    }
}

// An IPv4 or IPv6 address written as text, with the frame's port (network byte
// order). False for anything that needs a lookup.
bool numeric_address(const char* host, uint16_t port, sockaddr_storage* address) {
    sockaddr_in in{};
    if (inet_pton(AF_INET, host, &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        in.sin_port = port;
        std::memcpy(address, &in, sizeof in);
        return true;
    }
    sockaddr_in6 in6{};
    if (inet_pton(AF_INET6, host, &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = port;
        std::memcpy(address, &in6, sizeof in6);
        return true;
    }
    return false;
}

// The lookup of `node` succeeded with `first` (`length` bytes): keep it and send
// the queue, oldest first. The node's `resolver` is already cleared.
void on_node_resolved(dk_server_tunnel* tunnel, dk_udp_hostname_node* node, const sockaddr* first, size_t length) {
    std::memcpy(&node->address, first, length < sizeof node->address ? length : sizeof node->address);
    char text[INET6_ADDRSTRLEN];
    if (first->sa_family == AF_INET) {
        uv_ip4_name(reinterpret_cast<const sockaddr_in*>(first), text, sizeof text);
        dk_log(nullptr, DK_LOG_VERBOSE, "UDP DNS completed: %s -> %s", node->name, text);
    } else if (first->sa_family == AF_INET6) {
        uv_ip6_name(reinterpret_cast<const sockaddr_in6*>(first), text, sizeof text);
        dk_log(nullptr, DK_LOG_VERBOSE, "UDP DNS completed: %s -> %s", node->name, text);
    } else {
        // Kept all the same: dk_udp_send refuses it for every datagram.
        dk_log(nullptr, DK_LOG_ERR, "Unknown DNS type: %d", first->sa_family);
    }
    while (node->queue != nullptr) {
        dk_udp_queued_packet* packet = node->queue;
        node->queue = packet->next;
        set_port(&node->address, packet->port);
        dk_log(nullptr, DK_LOG_TRACE, "Send queued packet");
        dk_udp_send(tunnel, packet->payload, packet->length, reinterpret_cast<const sockaddr*>(&node->address));
        delete packet;
    }
    node->queue_tail = nullptr;
    node->queued_packets = 0;
    node->queued_bytes = 0;
}

// Lookup completion, whose owner is the node; never runs inside dk_resolver_lookup.
// A node exists only while its tunnel does: evicted or let-go nodes detached theirs.
void on_lookup_done(void* owner, const dk_lookup_result& result) noexcept {
    auto* node = static_cast<dk_udp_hostname_node*>(owner);
    dk_log(nullptr, DK_LOG_VERBOSE, "%s",
           result.backend == DK_LOOKUP_ARES ? "udp ares_resolver completed" : "udp resolver completed");
    node->resolver = nullptr;
    dk_server_tunnel* tunnel = node->association->tunnel;

    if (dk_lookup_succeeded(result)) {
        on_node_resolved(tunnel, node, result.address, result.address_length);
        return;
    }
    if (char text[64]; dk_lookup_error_text(result, text, sizeof text)) {
        dk_log(nullptr, DK_LOG_WARN, "DNS error: %s", text);
    }
    // The queued datagrams go with the rest of the cache (dk_udp_names_release).
    dk_server_tunnel_close_all(tunnel);
}

}  // namespace

bool dk_udp_send_to_name(dk_server_tunnel* tunnel, const char* host, uint16_t port, uint8_t* payload, size_t length) {
    sockaddr_storage numeric{};
    if (numeric_address(host, port, &numeric)) {
        dk_log(nullptr, DK_LOG_TRACE, "Forward UDP packet to %s:%d", host, ntohs(port));
        dk_udp_send(tunnel, payload, length, reinterpret_cast<const sockaddr*>(&numeric));
        return true;
    }
    dk_udp_association* association = tunnel->udp;
    if (association != nullptr && association->table == nullptr) {
        association->table = new (std::nothrow) dk_udp_hostname_node* [kTableSlots] {};
    }
    if (association == nullptr || association->table == nullptr) {
        std::free(payload);
        log_send_error(association == nullptr ? UV_EBADF : UV_ENOMEM);
        return true;
    }

    if (dk_udp_hostname_node* node = find_node(association, host); node != nullptr) {
        unlink_recency(association, node);
        push_newest(association, node);
        if (node->resolver != nullptr) {
            dk_log(nullptr, DK_LOG_TRACE, "resolver exists, add to queue");
            append_packet(node, payload, length, port);
            return true;
        }
        dk_log(nullptr, DK_LOG_TRACE, "result exists, send directly");
        set_port(&node->address, port);
        dk_udp_send(tunnel, payload, length, reinterpret_cast<const sockaddr*>(&node->address));
        return true;
    }

    // The lookup's place first: without one nothing is created.
    if (dk_resolver_lookups_in_flight() >= DK_RESOLVER_MAX_LOOKUPS) {
        std::free(payload);
        ++association->counters.lookup_limit_drops;
        ++g_server_metrics.udp_datagrams[DK_METRICS_UP][DK_UDP_RESULT_DROPPED_LOOKUP];
        dk_log(nullptr, DK_LOG_WARN, "DNS lookup limit reached, UDP packet dropped");
        return true;
    }
    auto* node = new (std::nothrow) dk_udp_hostname_node{};
    if (node == nullptr) {
        std::free(payload);
        log_send_error(UV_ENOMEM);
        return true;
    }
    dk_log(nullptr, DK_LOG_TRACE, "create new hostname node: %s", host);
    if (association->names >= DK_UDP_NAME_CACHE_LIMIT) evict_oldest(association);
    std::snprintf(node->name, sizeof node->name, "%s", host);
    node->association = association;
    insert_node(association, node);
    push_newest(association, node);
    append_packet(node, payload, length, port);

    const dk_lookup_query query{node->name, ntohs(port), g_config.ipv6 ? AF_UNSPEC : AF_INET, true};
    int error = 0;
    node->resolver = dk_resolver_lookup(association->handle.loop, query, on_lookup_done, node, &error);
    if (node->resolver != nullptr) return true;
    if (error > 0) {
        // c-ares failed the name at once: that lookup's failure, which ends the tunnel.
        on_lookup_done(node, dk_lookup_result{DK_LOOKUP_ARES, error, nullptr, 0, AF_UNSPEC});
        return false;
    }
    if (error == UV_ENOMEM) {
        // The node goes again, with the datagram just queued.
        erase_node(association, node);
        unlink_recency(association, node);
        free_node(node);
        log_send_error(UV_ENOMEM);
        return true;
    }
    // The lookup failed before it started; the node goes with the cache.
    dk_log(nullptr, DK_LOG_ERR, "getaddrinfo call error %s", uv_err_name(error));
    dk_server_tunnel_close_all(tunnel);
    return false;
}

void dk_udp_names_release(dk_udp_association* association) {
    while (association->newest != nullptr) {
        dk_udp_hostname_node* node = association->newest;
        association->newest = node->older;
        free_node(node);
    }
    association->oldest = nullptr;
    association->names = 0;
    delete[] association->table;
    association->table = nullptr;
}
