// The per-tunnel name cache of a UDP association: one lookup per distinct name,
// datagrams queued while it runs, the first address kept for the tunnel's life.
//
// A node is in one of three states:
//   new         no lookup, no address: only at creation, left at once by starting the lookup
//   looking up  `resolver` set: datagrams are queued; left by the lookup's completion
//   resolved    `address` has a family: datagrams go straight to it with their own port
// A failed lookup ends the whole tunnel.
#include "udp/udp.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/config.h"
#include "log/log.h"
#include "resolver/resolver.h"

namespace {

struct ares_result_deleter {
    void operator()(ares_addrinfo* result) const noexcept { ares_freeaddrinfo(result); }
};
using ares_result_ptr = std::unique_ptr<ares_addrinfo, ares_result_deleter>;

struct uv_result_deleter {
    void operator()(addrinfo* result) const noexcept { uv_freeaddrinfo(result); }
};
using uv_result_ptr = std::unique_ptr<addrinfo, uv_result_deleter>;

// The tunnel whose lookup dk_udp_send_to_name is starting right now. c-ares may
// complete (and fail) the lookup inside ares_getaddrinfo; the completion clears
// this when it tears that tunnel down, which is how the caller learns it.
dk_server_tunnel* g_starting_tunnel = nullptr;

void set_port(sockaddr_storage* address, uint16_t port) {
    if (address->ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(address)->sin_port = port;
    } else if (address->ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(address)->sin6_port = port;
    }
}

void append_packet(dk_udp_hostname_node* node, uint8_t* payload, size_t length, uint16_t port) {
    auto* packet = new dk_udp_queued_packet{payload, length, port, nullptr};
    dk_udp_queued_packet** tail = &node->queue;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = packet;
}

void free_queue(dk_udp_hostname_node* node) {
    while (node->queue != nullptr) {
        dk_udp_queued_packet* packet = node->queue;
        node->queue = packet->next;
        std::free(packet->payload);
        delete packet;
    }
}

dk_udp_hostname_node* find_by_request(dk_server_tunnel* tunnel, const dk_resolve_request* request) {
    for (dk_udp_hostname_node* node = tunnel->udp_names; node != nullptr; node = node->next) {
        if (node->resolver == request) return node;
    }
    return nullptr;
}

void close_tunnel(dk_server_tunnel* tunnel) {
    if (tunnel == g_starting_tunnel) g_starting_tunnel = nullptr;
    dk_server_tunnel_close_all(tunnel);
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
}

// c-ares completion; arg is the dk_resolve_request. May run inside ares_getaddrinfo.
void on_ares_resolved(void* arg, int status, int, ares_addrinfo* result) noexcept {
    auto [request, tunnel] = dk_adopt_record<dk_server_tunnel>(static_cast<dk_resolve_request*>(arg));
    ares_result_ptr owned_result{result};
    if (tunnel == nullptr) return;  // the tunnel let go first
    dk_udp_hostname_node* node = find_by_request(tunnel, request.get());
    if (node == nullptr) return;
    request.reset();
    dk_log(nullptr, DK_LOG_VERBOSE, "udp ares_resolver completed");
    node->resolver = nullptr;

    if (status == ARES_SUCCESS && result != nullptr && result->nodes != nullptr) {
        on_node_resolved(tunnel, node, result->nodes->ai_addr, result->nodes->ai_addrlen);
        return;
    }
    if (status != ARES_SUCCESS && status != ARES_ENODATA && status != ARES_ENOTFOUND) {
        dk_log(nullptr, DK_LOG_WARN, "DNS error: %d", status);
    }
    owned_result.reset();
    // The queued datagrams go with the rest of the cache (dk_udp_names_release).
    close_tunnel(tunnel);
}

// Completion of the thread-pool lookup used when no c-ares channel exists. Never
// runs inside uv_getaddrinfo.
void on_uv_resolved(uv_getaddrinfo_t* req, int status, addrinfo* result) noexcept {
    auto [request, tunnel] = dk_adopt<dk_server_tunnel, dk_resolve_request>(req);
    uv_result_ptr owned_result{result};
    if (tunnel == nullptr) return;
    dk_udp_hostname_node* node = find_by_request(tunnel, request.get());
    if (node == nullptr) return;
    request.reset();
    dk_log(nullptr, DK_LOG_VERBOSE, "udp resolver completed");
    node->resolver = nullptr;

    if (status == 0 && result != nullptr) {
        on_node_resolved(tunnel, node, result->ai_addr, result->ai_addrlen);
        return;
    }
    if (status != UV_EAI_CANCELED) dk_log(nullptr, DK_LOG_WARN, "DNS error: %s", uv_err_name(status));
    owned_result.reset();
    close_tunnel(tunnel);
}

// Starts the lookup of a node that has neither a lookup nor an address, with its
// first datagram already queued. Returns whether the tunnel still exists.
bool start_lookup(dk_server_tunnel* tunnel, dk_udp_hostname_node* node, uint16_t port) {
    char service[6];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(ntohs(port)));
    const int family = g_config.ipv6 ? AF_UNSPEC : AF_INET;

    // The queue and `resolver` are in place before the call: the completion may
    // run inside it.
    auto* request = new dk_resolve_request{};
    request->req.data = tunnel;
    node->resolver = request;

    if (ares_channel channel = dk_resolver_channel(); channel != nullptr) {
        const ares_addrinfo_hints hints = dk_resolver_hints(family);
        g_starting_tunnel = tunnel;
        ares_getaddrinfo(channel, node->name, service, &hints, on_ares_resolved, request);
        const bool alive = g_starting_tunnel != nullptr;
        g_starting_tunnel = nullptr;
        return alive;
    }

    addrinfo hints{};
    hints.ai_family = family;
    const int error =
        uv_getaddrinfo(tunnel->incoming->loop, &request->req, on_uv_resolved, node->name, service, &hints);
    if (error != 0) {
        // No completion will come: the lookup failed before it started.
        dk_log(nullptr, DK_LOG_ERR, "getaddrinfo call error %s", uv_err_name(error));
        node->resolver = nullptr;
        dk_record_free(request);
        dk_server_tunnel_close_all(tunnel);
        return false;
    }
    return true;
}

}  // namespace

bool dk_udp_send_to_name(dk_server_tunnel* tunnel, const char* host, uint16_t port, uint8_t* payload, size_t length) {
    dk_udp_hostname_node** tail = &tunnel->udp_names;
    dk_udp_hostname_node* node = nullptr;
    for (; *tail != nullptr; tail = &(*tail)->next) {
        if (std::strcmp((*tail)->name, host) == 0) {
            node = *tail;
            break;
        }
    }

    if (node != nullptr && node->resolver != nullptr) {
        dk_log(nullptr, DK_LOG_TRACE, "resolver exists, add to queue");
        append_packet(node, payload, length, port);
        return true;
    }
    if (node != nullptr && node->address.ss_family != 0) {
        dk_log(nullptr, DK_LOG_TRACE, "result exists, send directly");
        set_port(&node->address, port);
        dk_udp_send(tunnel, payload, length, reinterpret_cast<const sockaddr*>(&node->address));
        return true;
    }
    if (node == nullptr) {
        dk_log(nullptr, DK_LOG_TRACE, "create new hostname node: %s", host);
        node = new dk_udp_hostname_node{};
        std::snprintf(node->name, sizeof node->name, "%s", host);
        *tail = node;
    }
    append_packet(node, payload, length, port);
    return start_lookup(tunnel, node, port);
}

void dk_udp_names_release(dk_server_tunnel* tunnel) {
    while (tunnel->udp_names != nullptr) {
        dk_udp_hostname_node* node = tunnel->udp_names;
        tunnel->udp_names = node->next;
        // Not cancelled: the completion finds no tunnel and only frees.
        dk_detach(node->resolver);
        free_queue(node);
        delete node;
    }
}
