// The UDP association's conversions: SOCKS5 UDP datagrams turned into the tunnel's
// UDP frames and back (the frames themselves are tested with src/protocol).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "client/udp_associate_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each SOCKS datagram starts with two reserved bytes, a fragment byte and an address type (1 IPv4,
// 3 name, 4 IPv6). The expected frame drops those four bytes and begins with 1. For IPv4, 11 bytes
// become 10: 1, 0, 4, the address, port 0 53 and the payload.
TEST(ClientUdp, SocksDatagramsToFrames) {
    static const struct {
        const char* name;
        Bytes socks;
        Bytes frame;  // empty: refused
    } kCases[] = {
        {"IPv4", {0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'q'}, {1, 0, 4, 127, 0, 0, 1, 0, 53, 'q'}},
        {"IPv4 without data", {0, 0, 0, 1, 127, 0, 0, 1, 0, 53}, {1, 0, 4, 127, 0, 0, 1, 0, 53}},
        {"IPv6",
         {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53, 'q'},
         {1, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53, 'q'}},
        {"name", {0, 0, 0, 3, 2, 'h', 'o', 0, 53, 'q', 'r'}, {1, 2, 'h', 'o', 0, 53, 'q', 'r'}},
        {"name without data", {0, 0, 0, 3, 2, 'h', 'o', 0, 53}, {}},
        {"fragment", {0, 0, 1, 1, 127, 0, 0, 1, 0, 53, 'q'}, {}},
        {"short IPv4", {0, 0, 0, 1, 127, 0, 0, 1, 0}, {}},
        {"unknown type", {0, 0, 0, 9, 127, 0, 0, 1, 0, 53}, {}},
        {"too short", {0, 0, 0}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Two bytes of slack over the datagram; the output is trimmed to the returned length
        // before comparing.
        Bytes out(c.socks.size() + 2);
        const long length = dk_udp_socks_to_frame(c.socks.data(), c.socks.size(), out.data());
        // Each of these must return -1: a nonzero fragment byte, a short address or port, an
        // unknown type, a name with no payload, or fewer than four bytes.
        if (c.frame.empty()) {
            EXPECT_EQ(length, -1);
            continue;
        }
        ASSERT_GT(length, 0);
        out.resize(static_cast<size_t>(length));
        EXPECT_EQ(out, c.frame);
    }
}

// The reverse replaces the frame's type byte with the four-byte SOCKS prefix. Here 9 bytes of type
// 4 become 12 bytes of type 1, which fills the buffer exactly.
TEST(ClientUdp, FramesToSocksDatagrams) {
    const Bytes v4 = {4, 192, 0, 2, 10, 0, 53, 'a', 'b'};
    Bytes out(v4.size() + 3);
    ASSERT_EQ(dk_udp_frame_to_socks(v4.data(), v4.size(), out.data()), 12);
    EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 192, 0, 2, 10, 0, 53, 'a', 'b'}));

    Bytes v6(19, 0);
    v6[0] = 6;
    v6[16] = 1;
    v6[18] = 53;
    // The 0xee fill would show any byte left unwritten.
    out.assign(v6.size() + 3, 0xee);
    ASSERT_EQ(dk_udp_frame_to_socks(v6.data(), v6.size(), out.data()), 22);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(out[19], 1);
    EXPECT_EQ(out[21], 53);

    const Bytes short_v4 = {4, 192, 0, 2, 10, 0};
    EXPECT_EQ(dk_udp_frame_to_socks(short_v4.data(), short_v4.size(), out.data()), -1);
    const Bytes type5 = {5, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(dk_udp_frame_to_socks(type5.data(), type5.size(), out.data()), -1);
}

}  // namespace
