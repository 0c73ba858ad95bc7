// Reading and writing PROXY protocol headers, and the address lists of the peers
// allowed to send them.
#include "proxy/proxy_protocol.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Both the fixed start of a v1 line and, through its first byte, the sign dk_proxy_parse uses
// under ANY to pick the text form.
constexpr std::string_view kV1Prefix = "PROXY ";
// Compared in full by agrees before any v2 field is read. Under ANY, dk_proxy_parse looks only at
// its first byte.
constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// Signature (12), version/command, family/transport and two length bytes. The length counts only
// what follows these 16.
constexpr size_t kV2FixedSize = 16;
// Version 2 in the high nibble of byte 12, the command in the low one.
constexpr uint8_t kV2Version = 0x20;
// Only these two commands are accepted; any other low nibble of byte 12 is an error.
constexpr uint8_t kV2CommandLocal = 0x0;
constexpr uint8_t kV2CommandProxy = 0x1;
// Byte 13: the address family in the high nibble, the transport in the low one.
constexpr uint8_t kV2FamilyUnspec = 0x0;
constexpr uint8_t kV2FamilyInet = 0x1;
constexpr uint8_t kV2FamilyInet6 = 0x2;
constexpr uint8_t kV2FamilyUnix = 0x3;
constexpr uint8_t kV2TransportUnspec = 0x0;
constexpr uint8_t kV2TransportStream = 0x1;
constexpr uint8_t kV2TransportDgram = 0x2;
// Address blocks: two addresses and two ports.
constexpr size_t kV2Inet4Size = 12;
// Two 16-byte addresses plus two 2-byte ports. The IPv4 block is 4 + 4 + 2 + 2.
constexpr size_t kV2Inet6Size = 36;

// Whether the first `length` bytes of `bytes` agree with `expected` so far.
bool agrees(const uint8_t* bytes, size_t length, const uint8_t* expected, size_t expected_length) {
    // Comparing only the shorter length lets a partial batch that fits the prefix so far wait for
    // more; e.g. the 3 bytes "PRO" agree with "PROXY ".
    const size_t n = length < expected_length ? length : expected_length;
    return std::memcmp(bytes, expected, n) == 0;
}

// Stores the static reason and gives DK_PROXY_ERROR, so each failure path is a single return.
int fail(const char** why, const char* text) {
    *why = text;
    return DK_PROXY_ERROR;
}

// A decimal port: 1 to 5 digits, no leading zero (but "0" itself), at most 65535.
bool parse_port(std::string_view text, uint16_t* port) {
    // Five digits keep the value below 100000, so the uint32_t sum cannot overflow. "08" is
    // refused, "0" passes.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    // e.g. "65536" passes the length check and is refused here.
    if (value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// A numeric address of `family` and a port into `out`.
bool parse_endpoint(int family, std::string_view address, std::string_view port, sockaddr_storage* out) {
    // inet_pton needs a terminated string. An address too long for the buffer is refused before
    // the copy, so the terminator always fits.
    char text[INET6_ADDRSTRLEN];
    uint16_t number = 0;
    if (address.size() >= sizeof text || !parse_port(port, &number)) return false;
    std::memcpy(text, address.data(), address.size());
    text[address.size()] = '\0';
    *out = {};
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(out);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(number);
        return inet_pton(AF_INET, text, &v4->sin_addr) == 1;
    }
    // Any family other than AF_INET is built as AF_INET6; parse_v1 passes only these two.
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(number);
    return inet_pton(AF_INET6, text, &v6->sin6_addr) == 1;
}

// "PROXY TCP4 src dst sport dport\r\n", "PROXY TCP6 ...", or "PROXY UNKNOWN...\r\n".
int parse_v1(const uint8_t* bytes, size_t length, dk_proxy_header* out, const char** why) {
    if (!agrees(bytes, length, reinterpret_cast<const uint8_t*>(kV1Prefix.data()), kV1Prefix.size())) {
        return fail(why, "not a PROXY header");
    }
    // Only the first 107 bytes are scanned for the CR, however many have arrived.
    const size_t scan = length < DK_PROXY_V1_MAX ? length : DK_PROXY_V1_MAX;
    size_t end = 0;
    for (size_t i = 0; i < scan; ++i) {
        // An LF before any CR is refused at once.
        if (bytes[i] == '\n') return fail(why, "bare LF in a PROXY v1 header");
        if (bytes[i] != '\r') continue;
        // A CR in the last allowed byte leaves no room for its LF.
        if (i + 1 >= DK_PROXY_V1_MAX) return fail(why, "PROXY v1 header longer than 107 bytes");
        // The CR is the last byte received, so the LF may still come.
        if (i + 1 == length) return DK_PROXY_NEED_MORE;
        if (bytes[i + 1] != '\n') return fail(why, "bare CR in a PROXY v1 header");
        end = i;
        break;
    }
    // No CR in the scanned bytes: with 107 or more of them the line cannot end in bounds, with
    // fewer it may still complete.
    if (end == 0) {
        return length >= DK_PROXY_V1_MAX ? fail(why, "PROXY v1 header longer than 107 bytes") : DK_PROXY_NEED_MORE;
    }
    std::string_view line(reinterpret_cast<const char*>(bytes) + kV1Prefix.size(), end - kV1Prefix.size());
    for (char c : line) {
        if (c < 0x20 || c > 0x7e) return fail(why, "control byte in a PROXY v1 header");
    }
    // CR and LF are counted: 35 for that example.
    const int consumed = static_cast<int>(end + 2);
    *out = {};
    // Whatever follows UNKNOWN is not looked at: the connection's own addresses stand.
    if (line.substr(0, 7) == "UNKNOWN" && (line.size() == 7 || line[7] == ' ')) return consumed;

    // Splits on single spaces into exactly five fields. Two spaces in a row give an empty field,
    // which a later address, port or protocol check refuses.
    std::string_view fields[5];
    size_t count = 0;
    while (count < 5) {
        const size_t space = line.find(' ');
        fields[count++] = line.substr(0, space);
        if (space == std::string_view::npos) {
            line = {};
            break;
        }
        line.remove_prefix(space + 1);
        // A fifth space means text follows the fifth field.
        if (count == 5) return fail(why, "extra field in a PROXY v1 header");
    }
    // e.g. a line that stops after the destination address.
    if (count != 5) return fail(why, "missing field in a PROXY v1 header");
    int family = 0;
    if (fields[0] == "TCP4") {
        family = AF_INET;
    } else if (fields[0] == "TCP6") {
        family = AF_INET6;
    } else {
        return fail(why, "unknown protocol in a PROXY v1 header");
    }
    // Fields 1 and 3 are the source address and port, fields 2 and 4 the destination's.
    if (!parse_endpoint(family, fields[1], fields[3], &out->source) ||
        !parse_endpoint(family, fields[2], fields[4], &out->destination)) {
        return fail(why, "bad address or port in a PROXY v1 header");
    }
    out->has_addresses = true;
    return consumed;
}

// Address and port bytes are copied as they stand: the v2 block holds them in network order, as
// sockaddr_in does.
void set_v4(sockaddr_storage* out, const uint8_t* address, const uint8_t* port) {
    *out = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, address, 4);
    std::memcpy(&v4->sin_port, port, 2);
}

void set_v6(sockaddr_storage* out, const uint8_t* address, const uint8_t* port) {
    *out = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_addr, address, 16);
    std::memcpy(&v6->sin6_port, port, 2);
}

// The signature, version/command, family/transport, a 16-bit length, the address
// block, then TLVs (skipped).
int parse_v2(const uint8_t* bytes, size_t length, dk_proxy_header* out, const char** why) {
    // A batch shorter than the signature that agrees so far reaches the length check below and
    // waits.
    if (!agrees(bytes, length, kV2Signature, sizeof kV2Signature)) return fail(why, "not a PROXY header");
    // Version, family and length are read only once all 16 fixed bytes are there.
    if (length < kV2FixedSize) return DK_PROXY_NEED_MORE;
    if ((bytes[12] & 0xF0) != kV2Version) return fail(why, "unknown PROXY v2 version");
    const uint8_t command = bytes[12] & 0x0F;
    if (command != kV2CommandLocal && command != kV2CommandProxy) return fail(why, "unknown PROXY v2 command");
    const uint8_t family = bytes[13] >> 4;
    const uint8_t transport = bytes[13] & 0x0F;
    // Values above Unix or datagram are unknown. Known but unused combinations are refused further
    // down.
    if (family > kV2FamilyUnix || transport > kV2TransportDgram) return fail(why, "unknown PROXY v2 family");
    // Big-endian length of what follows the fixed part; e.g. 0x00 0x0C gives 28 bytes in all.
    const size_t total = kV2FixedSize + ((static_cast<size_t>(bytes[14]) << 8) | bytes[15]);
    // Checked before waiting, so a header claiming more than 4096 bytes fails at once instead of
    // holding the reader.
    if (total > DK_PROXY_V2_MAX) return fail(why, "PROXY v2 header longer than 4096 bytes");
    if (length < total) return DK_PROXY_NEED_MORE;
    *out = {};
    const auto consumed = static_cast<int>(total);
    // LOCAL is accepted whatever its family. Its block and TLVs are skipped by consuming the whole
    // total.
    if (command == kV2CommandLocal) {
        out->local = true;
        return consumed;
    }
    // UNSPEC under PROXY keeps the connection's own addresses, as v1 UNKNOWN does.
    if (family == kV2FamilyUnspec) return consumed;
    if (family == kV2FamilyUnix || transport != kV2TransportStream) {
        return fail(why, "PROXY v2 header for other than TCP");
    }
    // The block may be longer than the addresses. The rest (TLVs) is consumed without being read.
    const uint8_t* block = bytes + kV2FixedSize;
    const size_t block_size = total - kV2FixedSize;
    if (family == kV2FamilyInet) {
        if (block_size < kV2Inet4Size) return fail(why, "short PROXY v2 address block");
        // IPv4 block order: source address, destination address, source port, destination port.
        set_v4(&out->source, block, block + 8);
        set_v4(&out->destination, block + 4, block + 10);
    } else {
        if (block_size < kV2Inet6Size) return fail(why, "short PROXY v2 address block");
        set_v6(&out->source, block, block + 32);
        set_v6(&out->destination, block + 16, block + 34);
    }
    out->has_addresses = true;
    return consumed;
}

// An IPv4 address (network order) for AF_INET and IPv4-mapped AF_INET6; null otherwise.
const uint8_t* ipv4_of(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        // The last 4 of the 16 bytes of ::ffff:a.b.c.d are a.b.c.d. The pointer points into
        // *address.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return v6->sin6_addr.s6_addr + 12;
    }
    return nullptr;
}

// The port (network order) of an AF_INET or AF_INET6 address.
uint16_t port_of(const sockaddr* address) {
    // The caller makes sure the family is one of the two; any address not AF_INET is read as
    // sockaddr_in6.
    return address->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(address)->sin_port
                                         : reinterpret_cast<const sockaddr_in6*>(address)->sin6_port;
}

bool is_inet(const sockaddr* address) {
    return address != nullptr && (address->sa_family == AF_INET || address->sa_family == AF_INET6);
}

// Compares whole bytes, then the top bits of the next one; e.g. prefix 20 compares 2 bytes, then
// byte 2 under mask 0xF0. A full 32 or 128 never reads a byte past the address.
bool prefix_matches(const uint8_t* network, const uint8_t* address, unsigned prefix) {
    const unsigned whole = prefix / 8;
    if (std::memcmp(network, address, whole) != 0) return false;
    const unsigned rest = prefix % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return ((network[whole] ^ address[whole]) & mask) == 0;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// One "address[/prefix]" into *out.
bool parse_network(std::string_view text, dk_proxy_network* out) {
    // Without a slash, substr(0, npos) is the whole text, and the prefix stays the family's full
    // length.
    const size_t slash = text.find('/');
    const std::string_view address = text.substr(0, slash);
    char buffer[INET6_ADDRSTRLEN];
    if (address.empty() || address.size() >= sizeof buffer) return false;
    std::memcpy(buffer, address.data(), address.size());
    buffer[address.size()] = '\0';
    *out = {};
    unsigned most = 32;
    // IPv4 is tried first, so a dotted quad is kept as AF_INET with at most 32 bits.
    if (inet_pton(AF_INET, buffer, out->address) == 1) {
        out->family = AF_INET;
    } else if (inet_pton(AF_INET6, buffer, out->address) == 1) {
        out->family = AF_INET6;
        most = 128;
    } else {
        return false;
    }
    unsigned prefix = most;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        // Three digits keep the value below 1000 before the range check. "/033" reads as 33; "/33"
        // on IPv4 or "/129" on IPv6 fails at the bound.
        if (digits.empty() || digits.size() > 3) return false;
        prefix = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            prefix = prefix * 10 + static_cast<unsigned>(c - '0');
        }
        if (prefix > most) return false;
    }
    out->prefix = static_cast<uint8_t>(prefix);
    return true;
}

}  // namespace

// Under ANY, the first byte alone chooses the reader, so neither reader is tried on the other
// form's bytes.
int dk_proxy_parse(const uint8_t* bytes, size_t length, dk_proxy_version accepted, dk_proxy_header* out,
                   const char** why) {
    // Nothing to decide on yet, and bytes[0] below must exist.
    if (length == 0) return DK_PROXY_NEED_MORE;
    switch (accepted) {
        case DK_PROXY_V1: return parse_v1(bytes, length, out, why);
        case DK_PROXY_V2: return parse_v2(bytes, length, out, why);
        case DK_PROXY_ANY:
            if (bytes[0] == kV1Prefix[0]) return parse_v1(bytes, length, out, why);
            if (bytes[0] == kV2Signature[0]) return parse_v2(bytes, length, out, why);
            return fail(why, "not a PROXY header");
        // OFF, or a value outside the enum, leaves the switch and ends as an error.
        case DK_PROXY_OFF: break;
    }
    return fail(why, "PROXY protocol is off");
}

// A v2 header is 16 bytes plus a block of 12, 36 or 0, so at most 52 bytes, within
// DK_PROXY_WRITE_MAX.
size_t dk_proxy_write(dk_proxy_version version, const sockaddr* source, const sockaddr* destination, uint8_t* out) {
    // Both sides as IPv4 (mapped ones included), or both as IPv6, or unknown.
    const uint8_t* source_v4 = is_inet(source) ? ipv4_of(source) : nullptr;
    const uint8_t* destination_v4 = is_inet(destination) ? ipv4_of(destination) : nullptr;
    // family stays 0 for a null address, a non-IP family, or one IPv4 side paired with one plain
    // IPv6 side.
    int family = 0;
    if (source_v4 != nullptr && destination_v4 != nullptr) {
        family = AF_INET;
    } else if (is_inet(source) && is_inet(destination) && source_v4 == nullptr && destination_v4 == nullptr) {
        family = AF_INET6;
    }
    // Read only for AF_INET6, where both sides are known to be unmapped IPv6.
    const uint8_t* source_v6 =
        family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(source)->sin6_addr.s6_addr : nullptr;
    const uint8_t* destination_v6 =
        family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(destination)->sin6_addr.s6_addr : nullptr;

    if (version == DK_PROXY_V1) {
        if (family == 0) {
            // The 15 bytes are the text alone, with no terminator.
            std::memcpy(out, "PROXY UNKNOWN\r\n", 15);
            return 15;
        }
        char from[INET6_ADDRSTRLEN];
        char to[INET6_ADDRSTRLEN];
        inet_ntop(family, family == AF_INET ? source_v4 : source_v6, from, sizeof from);
        inet_ntop(family, family == AF_INET ? destination_v4 : destination_v6, to, sizeof to);
        // Ports are turned back to host order for the decimal text; a negative result gives 0.
        const int n = std::snprintf(reinterpret_cast<char*>(out), DK_PROXY_WRITE_MAX, "PROXY %s %s %s %u %u\r\n",
                                    family == AF_INET ? "TCP4" : "TCP6", from, to, ntohs(port_of(source)),
                                    ntohs(port_of(destination)));
        return n > 0 ? static_cast<size_t>(n) : 0;
    }

    std::memcpy(out, kV2Signature, sizeof kV2Signature);
    // This writer always sends the PROXY command, never LOCAL.
    out[12] = kV2Version | kV2CommandProxy;
    size_t block = 0;
    uint8_t* at = out + kV2FixedSize;
    if (family == AF_INET) {
        out[13] = static_cast<uint8_t>(kV2FamilyInet << 4 | kV2TransportStream);
        block = kV2Inet4Size;
        std::memcpy(at, source_v4, 4);
        std::memcpy(at + 4, destination_v4, 4);
        at += 8;
    } else if (family == AF_INET6) {
        out[13] = static_cast<uint8_t>(kV2FamilyInet6 << 4 | kV2TransportStream);
        block = kV2Inet6Size;
        std::memcpy(at, source_v6, 16);
        std::memcpy(at + 16, destination_v6, 16);
        at += 32;
    } else {
        out[13] = static_cast<uint8_t>(kV2FamilyUnspec << 4 | kV2TransportUnspec);
    }
    // Ports go in network order straight from the sockaddr, as the v2 block needs.
    if (block != 0) {
        const uint16_t source_port = port_of(source);
        const uint16_t destination_port = port_of(destination);
        std::memcpy(at, &source_port, 2);
        std::memcpy(at + 2, &destination_port, 2);
    }
    // The length's high byte is 0, since the block is at most 36 bytes.
    out[14] = 0;
    out[15] = static_cast<uint8_t>(block);
    return kV2FixedSize + block;
}

// An empty item (empty text, a trailing comma, ",,") fails parse_network and makes the whole list
// -1. Entries written before the failure stay in `out`.
int dk_proxy_parse_networks(const char* text, dk_proxy_network* out, size_t capacity) {
    std::string_view rest(text);
    size_t count = 0;
    for (;;) {
        const size_t comma = rest.find(',');
        const std::string_view item = trim(rest.substr(0, comma));
        // capacity is checked before writing, so a list of capacity + 1 items fails at its last
        // item without writing past `out`.
        if (count == capacity || !parse_network(item, &out[count])) return -1;
        ++count;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return static_cast<int>(count);
}

bool dk_proxy_networks_contain(const dk_proxy_network* networks, size_t count, const sockaddr* address) {
    // A null or non-IP address is in no list.
    if (!is_inet(address)) return false;
    const uint8_t* v4 = ipv4_of(address);
    const uint8_t* v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
    for (size_t i = 0; i < count; ++i) {
        const dk_proxy_network& network = networks[i];
        if (network.family == AF_INET && v4 != nullptr && prefix_matches(network.address, v4, network.prefix)) {
            return true;
        }
        // v6 is used only for a real AF_INET6 address. A mapped address can match both an IPv4
        // entry and an IPv6 entry such as ::ffff:0:0/96.
        if (network.family == AF_INET6 && address->sa_family == AF_INET6 &&
            prefix_matches(network.address, v6, network.prefix)) {
            return true;
        }
    }
    return false;
}
