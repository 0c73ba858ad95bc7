#include "net/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "config/config.h"
#include "log/log.h"
#include "net/address_internal.h"

namespace {

// `ip` in host byte order.
bool ipv4_is_private(uint32_t ip) {
    const uint8_t a = ip >> 24;
    const uint8_t b = (ip >> 16) & 0xff;
    return a == 0                             // "this network", 0.0.0.0 included
           || a == 10                         // private
           || a == 127                        // loopback
           || (a == 100 && (b & 0xc0) == 64)  // shared address space (carrier-grade NAT)
           || (a == 169 && b == 254)          // link-local, cloud metadata services
           || (a == 172 && (b & 0xf0) == 16)  // private
           || (a == 192 && b == 168)          // private
           || a >= 224;  // multicast 224/4 (LAN discovery), reserved 240/4, broadcast 255.255.255.255
}

// The IPv4 address an IPv6 one stands for, in host byte order: ::ffff:a.b.c.d
// (mapped, which the kernel sends as IPv4), ::ffff:0:a.b.c.d (translated),
// ::a.b.c.d (the old compatible form) and 64:ff9b::a.b.c.d (the NAT64 well-known
// prefix, which a NAT64 gateway turns into IPv4). False for any other address.
bool embedded_ipv4(const in6_addr& ip, uint32_t* v4) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr uint8_t kTranslated[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0};
    static constexpr uint8_t kCompatible[12] = {};
    static constexpr uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t* b = ip.s6_addr;
    for (const uint8_t* prefix : {kMapped, kTranslated, kCompatible, kNat64}) {
        if (std::memcmp(b, prefix, 12) == 0) {
            uint32_t word;
            std::memcpy(&word, b + 12, 4);
            *v4 = ntohl(word);
            return true;
        }
    }
    return false;
}

bool ipv6_is_private(const in6_addr& ip) {
    const uint8_t* b = ip.s6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&ip) || IN6_IS_ADDR_LOOPBACK(&ip)) return true;
    if (uint32_t v4; embedded_ipv4(ip, &v4)) return ipv4_is_private(v4);
    if (b[0] == 0xff) return true;                           // multicast ff00::/8
    if ((b[0] & 0xfe) == 0xfc) return true;                  // unique-local fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;  // site-local fec0::/10
    // Local-use NAT64 64:ff9b:1::/48: where the IPv4 address sits depends on a
    // prefix length only the operator knows, so none of it is let through.
    static constexpr uint8_t kLocalNat64[6] = {0, 0x64, 0xff, 0x9b, 0, 1};
    return std::memcmp(b, kLocalNat64, sizeof kLocalNat64) == 0;
}

// An address as the own-address table keys it: 16 bytes, IPv4 (given as such or
// carried in IPv6) in its mapped form, so that every form of it finds one entry.
using own_key = std::array<uint8_t, 16>;

bool key_of(const sockaddr* address, own_key* key) {
    uint32_t v4;
    if (address->sa_family == AF_INET) {
        v4 = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    } else if (address->sa_family == AF_INET6) {
        const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (!embedded_ipv4(ip, &v4) || IN6_IS_ADDR_UNSPECIFIED(&ip) || IN6_IS_ADDR_LOOPBACK(&ip)) {
            std::memcpy(key->data(), ip.s6_addr, 16);
            return true;
        }
    } else {
        return false;
    }
    *key = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const uint32_t word = htonl(v4);
    std::memcpy(key->data() + 12, &word, 4);
    return true;
}

struct own_key_hash {
    size_t operator()(const own_key& key) const noexcept {
        uint64_t high, low;
        std::memcpy(&high, key.data(), 8);
        std::memcpy(&low, key.data() + 8, 8);
        return std::hash<uint64_t>{}(high * 0x9E3779B97F4A7C15ull ^ low);
    }
};

// Filled only from the host's own interface list, never from peers' bytes, and
// at most DK_OWN_ADDRESSES_MAX entries.
// Replaced by the watcher on the first loop, read by every worker's tunnels: readers
// share the lock for one lookup, the watcher takes it only to swap in a table built
// outside it.
std::unordered_set<own_key, own_key_hash> g_own;
std::shared_mutex g_own_lock;
std::atomic<unsigned long> g_readings{0};

}  // namespace

bool dk_address_is_private(const struct sockaddr* address) {
    if (address->sa_family == AF_INET) {
        return ipv4_is_private(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        return ipv6_is_private(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    }
    return true;
}

bool dk_address_is_own(const struct sockaddr* address) {
    own_key key;
    if (!key_of(address, &key)) return false;
    std::shared_lock<std::shared_mutex> lock(g_own_lock);
    return !g_own.empty() && g_own.contains(key);
}

bool dk_target_blocked(const struct sockaddr* address) {
    return g_config.block_private && (dk_address_is_private(address) || dk_address_is_own(address));
}

bool dk_connection_blocked(const uv_tcp_t* handle) {
    if (!g_config.block_private) return false;
    sockaddr_storage local{}, peer{};
    int local_length = sizeof local, peer_length = sizeof peer;
    own_key local_key, peer_key;
    if (uv_tcp_getsockname(handle, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        uv_tcp_getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
        !key_of(reinterpret_cast<const sockaddr*>(&local), &local_key) ||
        !key_of(reinterpret_cast<const sockaddr*>(&peer), &peer_key)) {
        // A connection that cannot say where it leads is not kept.
        return true;
    }
    return local_key == peer_key;
}

size_t dk_own_addresses_replace(const struct sockaddr* const* addresses, size_t count) {
    std::unordered_set<own_key, own_key_hash> table;
    size_t left_out = 0;
    for (size_t i = 0; i < count; ++i) {
        own_key key;
        if (!key_of(addresses[i], &key)) continue;
        if (table.size() < DK_OWN_ADDRESSES_MAX) {
            table.insert(key);
        } else if (!table.contains(key)) {
            ++left_out;
        }
    }
    if (left_out > 0) {
        dk_log(nullptr, DK_LOG_WARN, "Own addresses: %zu beyond the first %zu not kept", left_out,
               DK_OWN_ADDRESSES_MAX);
    }
    const size_t kept = table.size();
    {
        std::unique_lock<std::shared_mutex> lock(g_own_lock);
        g_own.swap(table);
    }
    // The old table is freed here, outside the lock.
    g_readings.fetch_add(1, std::memory_order_relaxed);
    return kept;
}

unsigned long dk_own_addresses_readings() { return g_readings.load(std::memory_order_relaxed); }

void dk_address_text(const struct sockaddr* address, char* text, unsigned long size) {
    char ip[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
        std::snprintf(text, size, "%s:%u", ip, ntohs(in->sin_port));
    } else if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
        std::snprintf(text, size, "[%s]:%u", ip, ntohs(in6->sin6_port));
    } else {
        std::snprintf(text, size, "unknown");
    }
}
