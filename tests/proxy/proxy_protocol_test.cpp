// PROXY protocol headers: what the parser takes and refuses, however the bytes
// arrive; what the writer produces; the address lists; the settings.
#include "proxy/proxy_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters without any terminator, so a header's length is exactly its text.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The 12-byte signature, version/command, family/transport and the length.
Bytes v2(uint8_t version_command, uint8_t family_transport, const Bytes& block) {
    // The fixed 12-byte signature. The next byte holds the version in its high nibble and the
    // command in its low one: 0x21 is version 2 with the proxy command, 0x20 is local.
    Bytes out = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    out.push_back(version_command);
    out.push_back(family_transport);
    // The block length as a big-endian 16-bit value; the 4080-byte block of the limit case is
    // written as 0x0F, 0xF0.
    out.push_back(static_cast<uint8_t>(block.size() >> 8));
    out.push_back(static_cast<uint8_t>(block.size() & 0xFF));
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

// 12 bytes, which is two 4-byte addresses and two ports; the parser refuses an IPv4 block of 11.
const Bytes kInet4Block = {
    192, 0,  2, 7,     // source 192.0.2.7
    10,  0,  0, 1,     // destination 10.0.0.1
    0x04, 0xD2,        // source port 1234
    0x1F, 0x90,        // destination port 8080
};

// 36 bytes, which is two 16-byte addresses and two ports; the parser refuses an IPv6 block of 35.
// Port 443 is 0x01BB.
Bytes inet6_block() {
    Bytes block(36, 0);
    block[0] = 0x20;  // source 2001:db8::5
    block[1] = 0x01;
    block[2] = 0x0d;
    block[3] = 0xb8;
    block[15] = 0x05;
    block[31] = 0x01;  // destination ::1
    block[32] = 0x00;  // source port 80
    block[33] = 0x50;
    block[34] = 0x01;  // destination port 443
    block[35] = 0xBB;
    return block;
}

// Appends entries made of a type byte, a big-endian 16-bit length and that many value bytes. The
// length written by v2 counts them, so the parser must skip them and still read the addresses in
// front.
Bytes with_tlvs(Bytes block) {
    const Bytes tlvs = {
        0x01, 0x00, 0x02, 'h', '2',  // PP2_TYPE_ALPN "h2"
        0x04, 0x00, 0x00,            // PP2_TYPE_NOOP, empty
    };
    block.insert(block.end(), tlvs.begin(), tlvs.end());
    return block;
}

// Formats an address as "a.b.c.d:port" or "[v6]:port", and any other family as "none", so parsed
// addresses can be compared as text. INET6_ADDRSTRLEN is large enough for either form.
std::string address_text(const sockaddr_storage& address) {
    char buffer[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer);
        return std::string(buffer) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer);
        return "[" + std::string(buffer) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    return "none";
}

// accepted is the listener setting handed to the parser. local is true only for the version-2
// local command. Destination is read only when source is not "none".
struct ValidCase {
    const char* name;
    dk_proxy_version accepted;
    Bytes wire;
    bool local;
    const char* source;  // "none": no addresses
    const char* destination;
};

// A v1 UNKNOWN line is taken whatever follows the word, and it yields no addresses. A v2 local
// header yields none even with an address block behind it. The UNSPEC family gives no addresses
// without being local. The limit case is 16 fixed bytes plus a 4080-byte block, which is exactly
// 4096.
std::vector<ValidCase> valid_cases() {
    return {
        {"v1 TCP4", DK_PROXY_V1, text("PROXY TCP4 192.0.2.7 10.0.0.1 1234 8080\r\n"), false, "192.0.2.7:1234",
         "10.0.0.1:8080"},
        {"v1 TCP6", DK_PROXY_V1, text("PROXY TCP6 2001:db8::5 ::1 80 443\r\n"), false, "[2001:db8::5]:80",
         "[::1]:443"},
        {"v1 TCP4 ports 0 and 65535", DK_PROXY_V1, text("PROXY TCP4 1.2.3.4 5.6.7.8 0 65535\r\n"), false,
         "1.2.3.4:0", "5.6.7.8:65535"},
        {"v1 UNKNOWN", DK_PROXY_V1, text("PROXY UNKNOWN\r\n"), false, "none", "none"},
        {"v1 UNKNOWN with addresses", DK_PROXY_V1, text("PROXY UNKNOWN ffff:f...f ffff:f...f 65535 65535\r\n"),
         false, "none", "none"},
        {"v1 longest TCP6 line (104 bytes)", DK_PROXY_V1,
         text("PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 "
              "65535\r\n"),
         false, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535", "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
        {"v1 read as any", DK_PROXY_ANY, text("PROXY TCP4 192.0.2.7 10.0.0.1 1234 8080\r\n"), false,
         "192.0.2.7:1234", "10.0.0.1:8080"},
        {"v2 PROXY TCP4", DK_PROXY_V2, v2(0x21, 0x11, kInet4Block), false, "192.0.2.7:1234", "10.0.0.1:8080"},
        {"v2 PROXY TCP6", DK_PROXY_V2, v2(0x21, 0x21, inet6_block()), false, "[2001:db8::5]:80", "[::1]:443"},
        {"v2 TCP4 with TLVs skipped", DK_PROXY_V2, v2(0x21, 0x11, with_tlvs(kInet4Block)), false, "192.0.2.7:1234",
         "10.0.0.1:8080"},
        {"v2 TCP6 with TLVs skipped", DK_PROXY_V2, v2(0x21, 0x21, with_tlvs(inet6_block())), false,
         "[2001:db8::5]:80", "[::1]:443"},
        {"v2 LOCAL (a health check)", DK_PROXY_V2, v2(0x20, 0x00, {}), true, "none", "none"},
        {"v2 LOCAL with an address block", DK_PROXY_V2, v2(0x20, 0x11, kInet4Block), true, "none", "none"},
        {"v2 PROXY UNSPEC", DK_PROXY_V2, v2(0x21, 0x00, {}), false, "none", "none"},
        {"v2 read as any", DK_PROXY_ANY, v2(0x21, 0x11, kInet4Block), false, "192.0.2.7:1234", "10.0.0.1:8080"},
        {"v2 at the 4096-byte limit", DK_PROXY_V2, v2(0x21, 0x11, [] {
             Bytes block = kInet4Block;
             // The block is padded with zeros after its 12 address bytes, up to 4096 - 16 = 4080
             // bytes.
             block.resize(4096 - 16, 0);
             return block;
         }()),
         false, "192.0.2.7:1234", "10.0.0.1:8080"},
    };
}

// Fed whole, followed by client bytes, and one byte more at a time: every prefix
// waits for more, the whole header is taken, and what follows is left alone.
TEST(ProxyParseTest, ValidHeadersAreTakenWholeAndByteByByte) {
    for (const ValidCase& c : valid_cases()) {
        SCOPED_TRACE(c.name);
        Bytes wire = c.wire;
        // These three bytes stand for the client's own data. The parse must return only the
        // header's size, which shows it never reads into what follows.
        wire.insert(wire.end(), {0x16, 0x03, 0x01});  // the client's own bytes after it
        dk_proxy_header header{};
        // why starts as an empty string, so streaming it after a failed assertion never streams a
        // null pointer.
        const char* why = "";
        ASSERT_EQ(dk_proxy_parse(wire.data(), wire.size(), c.accepted, &header, &why), static_cast<int>(c.wire.size()))
            << why;
        EXPECT_EQ(header.local, c.local);
        EXPECT_EQ(header.has_addresses, std::string(c.source) != "none");
        EXPECT_EQ(header.has_addresses ? address_text(header.source) : "none", c.source);
        EXPECT_EQ(header.has_addresses ? address_text(header.destination) : "none", c.destination);
        // Every proper prefix, including zero bytes, must wait for more, so no header is taken or
        // refused before its last byte arrives.
        for (size_t n = 0; n < c.wire.size(); ++n) {
            dk_proxy_header partial{};
            ASSERT_EQ(dk_proxy_parse(c.wire.data(), n, c.accepted, &partial, &why), DK_PROXY_NEED_MORE)
                << "at " << n << " bytes: " << why;
        }
    }
}

struct BadCase {
    const char* name;
    dk_proxy_version accepted;
    Bytes wire;
};

std::vector<BadCase> bad_cases() {
    // 107 bytes without CR LF, which fills the version-1 bound without ending the line.
    Bytes long_line = text("PROXY UNKNOWN ");
    long_line.resize(107, 'x');
    // 106 bytes plus CR LF makes 108, one past the 107-byte bound, even though the line does end.
    Bytes line_108 = text("PROXY UNKNOWN ");
    line_108.resize(106, 'x');
    line_108.push_back('\r');
    line_108.push_back('\n');
    // Padded to 4081 bytes, so the header totals 4097, one byte over the 4096 that the valid cases
    // accept.
    Bytes over = kInet4Block;
    over.resize(4096 - 16 + 1, 0);
    return {
        {"plain client bytes", DK_PROXY_V1, text("GET / HTTP/1.1\r\n\r\n")},
        {"lower-case proxy", DK_PROXY_V1, text("proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n")},
        {"v2 where v1 is expected", DK_PROXY_V1, v2(0x21, 0x11, kInet4Block)},
        {"v1 where v2 is expected", DK_PROXY_V2, text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n")},
        {"any: neither signature", DK_PROXY_ANY, text("\x16\x03\x01")},
        {"v1 no CR LF in 107 bytes", DK_PROXY_V1, long_line},
        {"v1 108 bytes with CR LF", DK_PROXY_V1, line_108},
        {"v1 bare LF", DK_PROXY_V1, text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n")},
        {"v1 bare CR", DK_PROXY_V1, text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX")},
        {"v1 TCP5", DK_PROXY_V1, text("PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n")},
        {"v1 missing port", DK_PROXY_V1, text("PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n")},
        {"v1 extra field", DK_PROXY_V1, text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n")},
        {"v1 trailing space", DK_PROXY_V1, text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n")},
        {"v1 double space", DK_PROXY_V1, text("PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n")},
        {"v1 IPv6 address under TCP4", DK_PROXY_V1, text("PROXY TCP4 ::1 ::1 1 2\r\n")},
        {"v1 IPv4 address under TCP6", DK_PROXY_V1, text("PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n")},
        {"v1 octet above 255", DK_PROXY_V1, text("PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n")},
        {"v1 port above 65535", DK_PROXY_V1, text("PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n")},
        {"v1 port with a leading zero", DK_PROXY_V1, text("PROXY TCP4 1.2.3.4 5.6.7.8 080 2\r\n")},
        {"v1 signed port", DK_PROXY_V1, text("PROXY TCP4 1.2.3.4 5.6.7.8 +80 2\r\n")},
        {"v1 NUL inside an address", DK_PROXY_V1,
         Bytes{'P', 'R', 'O', 'X', 'Y', ' ', 'T', 'C', 'P', '4', ' ', '1', '.', '2', '.', '3', '.', '4', 0, 'x', ' ',
               '5', '.', '6', '.', '7', '.', '8', ' ', '1', ' ', '2', '\r', '\n'}},
        {"v1 UNKNOWNX", DK_PROXY_V1, text("PROXY UNKNOWNX\r\n")},
        {"v2 bad signature byte", DK_PROXY_V2,
         [] {
             Bytes b = v2(0x21, 0x11, kInet4Block);
             // Alters one byte of the signature, so it no longer matches while everything after it
             // stays valid.
             b[7] = 0x52;
             return b;
         }()},
        {"v2 version 1", DK_PROXY_V2, v2(0x11, 0x11, kInet4Block)},
        {"v2 command 2", DK_PROXY_V2, v2(0x22, 0x11, kInet4Block)},
        {"v2 family 4", DK_PROXY_V2, v2(0x21, 0x41, kInet4Block)},
        {"v2 transport 3", DK_PROXY_V2, v2(0x21, 0x13, kInet4Block)},
        {"v2 UDP over IPv4", DK_PROXY_V2, v2(0x21, 0x12, kInet4Block)},
        {"v2 unix socket", DK_PROXY_V2, v2(0x21, 0x31, Bytes(216, 0))},
        {"v2 short IPv4 block", DK_PROXY_V2, v2(0x21, 0x11, Bytes(11, 0))},
        {"v2 short IPv6 block", DK_PROXY_V2, v2(0x21, 0x21, Bytes(35, 0))},
        {"v2 over 4096 bytes", DK_PROXY_V2, v2(0x21, 0x11, over)},
    };
}

// Refused as soon as the bytes show it (never taken at any prefix), and refused whole.
TEST(ProxyParseTest, MalformedHeadersAreRefusedHoweverTheyArrive) {
    for (const BadCase& c : bad_cases()) {
        SCOPED_TRACE(c.name);
        dk_proxy_header header{};
        const char* why = nullptr;
        // The whole header must be refused with a reason set.
        EXPECT_EQ(dk_proxy_parse(c.wire.data(), c.wire.size(), c.accepted, &header, &why), DK_PROXY_ERROR);
        EXPECT_NE(why, nullptr);
        for (size_t n = 0; n < c.wire.size(); ++n) {
            // EXPECT_LE against DK_PROXY_NEED_MORE lets a prefix either wait or be refused early,
            // but never return a positive taken length.
            EXPECT_LE(dk_proxy_parse(c.wire.data(), n, c.accepted, &header, &why), DK_PROXY_NEED_MORE)
                << "at " << n << " bytes";
        }
    }
}

// A bounded header is refused once its bound is passed, not after the peer sent more.
TEST(ProxyParseTest, LengthBoundsAreEnforcedBeforeTheRestArrives) {
    // A line that fills DK_PROXY_V1_MAX without CR LF. One byte short of the bound it still waits;
    // at the bound it is refused without waiting for more.
    Bytes line = text("PROXY TCP4 ");
    line.resize(DK_PROXY_V1_MAX, '1');
    const char* why = "";
    dk_proxy_header header{};
    EXPECT_EQ(dk_proxy_parse(line.data(), DK_PROXY_V1_MAX - 1, DK_PROXY_V1, &header, &why), DK_PROXY_NEED_MORE);
    EXPECT_EQ(dk_proxy_parse(line.data(), DK_PROXY_V1_MAX, DK_PROXY_V1, &header, &why), DK_PROXY_ERROR);
    // A CR as the 107th byte: its LF would be the 108th.
    line[DK_PROXY_V1_MAX - 1] = '\r';
    EXPECT_EQ(dk_proxy_parse(line.data(), DK_PROXY_V1_MAX, DK_PROXY_V1, &header, &why), DK_PROXY_ERROR);
    // Only the 16 fixed bytes of a version-2 header that claims 65535 more.
    Bytes fixed = v2(0x21, 0x11, {});
    // A claimed body of 65535 bytes is far over the 4096 - 16 allowed, so the 16 fixed bytes alone
    // are enough to refuse it.
    fixed[14] = 0xFF;
    fixed[15] = 0xFF;
    EXPECT_EQ(dk_proxy_parse(fixed.data(), fixed.size(), DK_PROXY_V2, &header, &why), DK_PROXY_ERROR);
}

// Tries the text as IPv4 first, then as IPv6. Text that is neither leaves the zeroed storage,
// whose family is 0.
sockaddr_storage endpoint(const char* address, uint16_t port) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
    }
    return storage;
}

// What the server sends to the fallback reads back as the same connection.
TEST(ProxyWriteTest, HeadersReadBackAsTheConnectionTheyDescribe) {
    struct Case {
        const char* name;
        dk_proxy_version version;
        const char* source;
        const char* destination;
        // Null for version 2, whose binary output is checked only by reading it back.
        const char* v1_line;  // expected text for version 1
        const char* read_source;
        const char* read_destination;
    };
    // Addresses mapped from IPv4 into IPv6 are written as IPv4. When source and destination differ
    // in family, version 1 writes "PROXY UNKNOWN\r\n" and version 2 reads back with no addresses.
    static const Case kCases[] = {
        {"v1 IPv4", DK_PROXY_V1, "203.0.113.9", "127.0.0.1", "PROXY TCP4 203.0.113.9 127.0.0.1 40000 7177\r\n",
         "203.0.113.9:40000", "127.0.0.1:7177"},
        {"v1 IPv6", DK_PROXY_V1, "2001:db8::9", "::1", "PROXY TCP6 2001:db8::9 ::1 40000 7177\r\n",
         "[2001:db8::9]:40000", "[::1]:7177"},
        {"v1 IPv4-mapped as IPv4", DK_PROXY_V1, "::ffff:203.0.113.9", "::ffff:127.0.0.1",
         "PROXY TCP4 203.0.113.9 127.0.0.1 40000 7177\r\n", "203.0.113.9:40000", "127.0.0.1:7177"},
        {"v1 mixed families", DK_PROXY_V1, "203.0.113.9", "::1", "PROXY UNKNOWN\r\n", "none", "none"},
        {"v2 IPv4", DK_PROXY_V2, "203.0.113.9", "127.0.0.1", nullptr, "203.0.113.9:40000", "127.0.0.1:7177"},
        {"v2 IPv6", DK_PROXY_V2, "2001:db8::9", "::1", nullptr, "[2001:db8::9]:40000", "[::1]:7177"},
        {"v2 IPv4-mapped as IPv4", DK_PROXY_V2, "::ffff:203.0.113.9", "127.0.0.1", nullptr, "203.0.113.9:40000",
         "127.0.0.1:7177"},
        {"v2 mixed families", DK_PROXY_V2, "203.0.113.9", "::1", nullptr, "none", "none"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const sockaddr_storage source = endpoint(c.source, 40000);
        const sockaddr_storage destination = endpoint(c.destination, 7177);
        uint8_t out[DK_PROXY_WRITE_MAX];
        const size_t length = dk_proxy_write(c.version, reinterpret_cast<const sockaddr*>(&source),
                                             reinterpret_cast<const sockaddr*>(&destination), out);
        ASSERT_GT(length, 0u);
        ASSERT_LE(length, DK_PROXY_WRITE_MAX);
        if (c.v1_line != nullptr) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.v1_line);
        }
        dk_proxy_header header{};
        const char* why = "";
        // Parsed with the same version it was written in, the output must be taken whole, byte for
        // byte.
        ASSERT_EQ(dk_proxy_parse(out, length, c.version, &header, &why), static_cast<int>(length)) << why;
        // The writer never produces a local header: each one reads back as a proxied connection.
        EXPECT_FALSE(header.local);
        EXPECT_EQ(header.has_addresses ? address_text(header.source) : "none", c.read_source);
        EXPECT_EQ(header.has_addresses ? address_text(header.destination) : "none", c.read_destination);
    }
}

TEST(ProxyNetworksTest, ListsParseAndMatchByPrefix) {
    dk_proxy_network networks[4];
    // Entries are split on commas, with spaces around a comma allowed. The call returns how many
    // of the 4 slots it filled.
    ASSERT_EQ(dk_proxy_parse_networks("10.0.0.0/8, 192.0.2.1,2001:db8::/32 , 172.16.0.0/12", networks, 4), 4);
    struct Case {
        const char* address;
        bool inside;
    };
    static const Case kCases[] = {
        {"10.0.0.0", true},           {"10.255.255.255", true},      {"11.0.0.0", false},
        {"9.255.255.255", false},     {"192.0.2.1", true},           {"192.0.2.2", false},
        {"172.31.255.255", true},     {"172.32.0.0", false},         {"::ffff:10.1.2.3", true},
        {"::ffff:11.1.2.3", false},   {"2001:db8:ffff::1", true},    {"2001:db9::1", false},
        {"::1", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.address);
        const sockaddr_storage address = endpoint(c.address, 1);
        EXPECT_EQ(dk_proxy_networks_contain(networks, 4, reinterpret_cast<const sockaddr*>(&address)), c.inside);
    }
    // Refused lists: empty; a prefix longer than the family allows; an empty or negative prefix; a
    // shortened dotted address; a host name; a leading or trailing comma; two entries split by a
    // space; five entries for four slots. Each returns -1.
    static const char* const kBad[] = {"",          "10.0.0.0/33", "::/129",     "10.0.0.0/",   "10.0.0.0/-1",
                                       "10.0.0/8",  "host.example", "10.0.0.0/8,", ", 10.0.0.0/8", "1.2.3.4 5.6.7.8",
                                       "1.2.3.4,1.2.3.5,1.2.3.6,1.2.3.7,1.2.3.8"};
    for (const char* text : kBad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(dk_proxy_parse_networks(text, networks, 4), -1);
    }
    // A /0 prefix matches every IPv4 address.
    ASSERT_EQ(dk_proxy_parse_networks("0.0.0.0/0", networks, 4), 1);
    const sockaddr_storage any = endpoint("198.51.100.4", 1);
    EXPECT_TRUE(dk_proxy_networks_contain(networks, 1, reinterpret_cast<const sockaddr*>(&any)));
}

// The handler returns 1 when it takes a value and 0 when it refuses one. A refused value leaves
// the reset defaults: both settings off, no networks, probe_fallback_max 1024. Values are
// case-sensitive, so "V2" is refused, and the fallback setting refuses "any". probe_fallback_max
// takes 0 but refuses negatives and suffixes.
TEST(ProxyConfigTest, KeysAreReadAndBadValuesKeepThePreviousOne) {
    struct Case {
        const char* name;
        const char* value;
        int accepted;
        dk_proxy_version listener;
        dk_proxy_version fallback;
        uint32_t from_count;
        uint32_t fallback_max;
    };
    static constexpr Case kCases[] = {
        {"proxy_protocol", "off", 1, DK_PROXY_OFF, DK_PROXY_OFF, 0, 1024},
        {"proxy_protocol", "v1", 1, DK_PROXY_V1, DK_PROXY_OFF, 0, 1024},
        {"proxy_protocol", "v2", 1, DK_PROXY_V2, DK_PROXY_OFF, 0, 1024},
        {"proxy_protocol", "any", 1, DK_PROXY_ANY, DK_PROXY_OFF, 0, 1024},
        {"proxy_protocol", "V2", 0, DK_PROXY_OFF, DK_PROXY_OFF, 0, 1024},
        {"proxy_protocol", "yes", 0, DK_PROXY_OFF, DK_PROXY_OFF, 0, 1024},
        {"fallback_proxy_protocol", "v1", 1, DK_PROXY_OFF, DK_PROXY_V1, 0, 1024},
        {"fallback_proxy_protocol", "v2", 1, DK_PROXY_OFF, DK_PROXY_V2, 0, 1024},
        {"fallback_proxy_protocol", "any", 0, DK_PROXY_OFF, DK_PROXY_OFF, 0, 1024},
        {"proxy_protocol_from", "10.0.0.0/8, ::1", 1, DK_PROXY_OFF, DK_PROXY_OFF, 2, 1024},
        {"proxy_protocol_from", "10.0.0.0/40", 0, DK_PROXY_OFF, DK_PROXY_OFF, 0, 1024},
        {"probe_fallback_max", "16", 1, DK_PROXY_OFF, DK_PROXY_OFF, 0, 16},
        {"probe_fallback_max", "0", 1, DK_PROXY_OFF, DK_PROXY_OFF, 0, 0},
        {"probe_fallback_max", "-1", 0, DK_PROXY_OFF, DK_PROXY_OFF, 0, 1024},
        {"probe_fallback_max", "16k", 0, DK_PROXY_OFF, DK_PROXY_OFF, 0, 1024},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.value);
        dk_config config;
        // Each case starts from a fresh reset, so no value from an earlier case can hide a
        // refusal.
        dk_config_reset(&config);
        EXPECT_EQ(dk_config_handler(&config, "drelk-server", c.name, c.value), c.accepted);
        EXPECT_EQ(config.proxy_protocol, c.listener);
        EXPECT_EQ(config.fallback_proxy_protocol, c.fallback);
        EXPECT_EQ(config.proxy_protocol_from_count, c.from_count);
        EXPECT_EQ(config.probe_fallback_max, c.fallback_max);
    }
    // A bad list leaves the one read before it.
    dk_config config;
    dk_config_reset(&config);
    ASSERT_EQ(dk_config_handler(&config, "drelk-server", "proxy_protocol_from", "192.0.2.0/24"), 1);
    // A list with one bad entry is refused as a whole, so the single network read before it stays
    // in place.
    EXPECT_EQ(dk_config_handler(&config, "drelk-server", "proxy_protocol_from", "192.0.2.0/24, nonsense"), 0);
    ASSERT_EQ(config.proxy_protocol_from_count, 1u);
    const sockaddr_storage inside = endpoint("192.0.2.200", 1);
    EXPECT_TRUE(dk_proxy_networks_contain(config.proxy_protocol_from, 1, reinterpret_cast<const sockaddr*>(&inside)));
}

}  // namespace
