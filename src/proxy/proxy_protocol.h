// The PROXY protocol header (versions 1 and 2) that a load balancer puts in front
// of a connection to say whom it carries, and that the server puts in front of a
// connection it hands to the fallback web server. Reading is strict: exactly the
// forms below, bounded, nothing guessed. Also the address lists that say which
// peers may send such a header.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Which header a listener expects, or which one the server writes.
enum dk_proxy_version : uint8_t {
    DK_PROXY_OFF = 0,
    DK_PROXY_V1 = 1,   // the text line
    DK_PROXY_V2 = 2,   // the binary form
    DK_PROXY_ANY = 3,  // either, told apart by the first byte (reading only)
};

// A version-1 line is at most this long, CR LF included.
inline constexpr size_t DK_PROXY_V1_MAX = 107;
// A version-2 header (16 fixed bytes plus its length) longer than this is refused.
inline constexpr size_t DK_PROXY_V2_MAX = 4096;
// The most bytes a header that is read can take.
inline constexpr size_t DK_PROXY_HEADER_MAX = DK_PROXY_V2_MAX;
// Room for any header dk_proxy_write produces.
inline constexpr size_t DK_PROXY_WRITE_MAX = DK_PROXY_V1_MAX;

// dk_proxy_parse results other than a header length.
inline constexpr int DK_PROXY_NEED_MORE = 0;
inline constexpr int DK_PROXY_ERROR = -1;

// What a header says.
struct dk_proxy_header {
    // The connection is the balancer's own (version 2 LOCAL, its health check):
    // the connection's own addresses stand.
    bool local;
    // TCP over IPv4 or IPv6: source and destination hold the client's connection.
    // False for LOCAL, version-1 UNKNOWN and version-2 UNSPEC.
    bool has_addresses;
    struct sockaddr_storage source;
    struct sockaddr_storage destination;
};

// Reads a header from the start of `bytes` (`length` bytes so far). Returns the
// header's length (> 0) with *out filled when it is complete, DK_PROXY_NEED_MORE
// when it may still complete, or DK_PROXY_ERROR with *why (static text) set.
// `accepted` is V1, V2 or ANY. Bytes after the header are not looked at.
int dk_proxy_parse(const uint8_t* bytes, size_t length, dk_proxy_version accepted, dk_proxy_header* out,
                   const char** why);

// Writes a header (`version` V1 or V2) for a connection from `source` to
// `destination` into `out` (DK_PROXY_WRITE_MAX bytes) and returns its length.
// IPv4-mapped IPv6 addresses are written as IPv4; addresses of other families, or
// of two different families, are written as UNKNOWN (v1) or UNSPEC (v2).
size_t dk_proxy_write(dk_proxy_version version, const struct sockaddr* source, const struct sockaddr* destination,
                      uint8_t* out);

// An address block: `prefix` leading bits of `address` (IPv4 kept as IPv4).
struct dk_proxy_network {
    sa_family_t family;  // AF_INET or AF_INET6
    uint8_t prefix;
    uint8_t address[16];
};

// Reads "CIDR[, CIDR...]" (an address alone is a /32 or /128) into `out`
// (`capacity` entries). Returns the number read, or -1 when the text is malformed,
// empty or lists more than `capacity`.
int dk_proxy_parse_networks(const char* text, dk_proxy_network* out, size_t capacity);

// Whether `address` lies in one of the `count` networks; an IPv4-mapped IPv6
// address is looked up as IPv4.
bool dk_proxy_networks_contain(const dk_proxy_network* networks, size_t count, const struct sockaddr* address);
