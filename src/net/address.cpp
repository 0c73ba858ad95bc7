#include "net/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config/config.h"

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
           || (a == 192 && b == 168);         // private
}

bool ipv6_is_private(const in6_addr& ip) {
    const uint8_t* b = ip.s6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&ip) || IN6_IS_ADDR_LOOPBACK(&ip)) return true;
    if ((b[0] & 0xfe) == 0xfc) return true;                  // unique-local fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
    // ::ffff:a.b.c.d reaches the IPv4 host it names; so does the old ::a.b.c.d form.
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr uint8_t kZeroPrefix[12] = {};
    if (std::memcmp(b, kMappedPrefix, 12) == 0 || std::memcmp(b, kZeroPrefix, 12) == 0) {
        uint32_t v4;
        std::memcpy(&v4, b + 12, 4);
        return ipv4_is_private(ntohl(v4));
    }
    return false;
}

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

bool dk_target_blocked(const struct sockaddr* address) {
    return g_config.block_private && dk_address_is_private(address);
}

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
