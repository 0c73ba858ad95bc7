// Which addresses count as the server's own host or network.
#include "net/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "config/config.h"

namespace {

sockaddr_storage parse(const char* text) {
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(443);
    } else if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(443);
    }
    return storage;
}

struct Case {
    const char* address;
    bool is_private;
};

// Each range with its first and last address and its neighbours on both sides.
const Case kCases[] = {
    {"0.0.0.0", true},
    {"0.255.255.255", true},
    {"1.0.0.0", false},
    {"9.255.255.255", false},
    {"10.0.0.0", true},
    {"10.255.255.255", true},
    {"11.0.0.0", false},
    {"100.63.255.255", false},
    {"100.64.0.0", true},
    {"100.127.255.255", true},
    {"100.128.0.0", false},
    {"126.255.255.255", false},
    {"127.0.0.1", true},
    {"127.255.255.255", true},
    {"128.0.0.0", false},
    {"169.253.255.255", false},
    {"169.254.0.0", true},
    {"169.254.169.254", true},
    {"169.254.255.255", true},
    {"169.255.0.0", false},
    {"172.15.255.255", false},
    {"172.16.0.0", true},
    {"172.31.255.255", true},
    {"172.32.0.0", false},
    {"192.167.255.255", false},
    {"192.168.0.0", true},
    {"192.168.255.255", true},
    {"192.169.0.0", false},
    {"8.8.8.8", false},
    {"1.1.1.1", false},
    {"::", true},
    {"::1", true},
    {"::2", true},  // ::0.0.0.2, old compatible form
    {"fbff:ffff::", false},
    {"fc00::", true},
    {"fdff:ffff:ffff::1", true},
    {"fe00::", false},
    {"fe7f:ffff::", false},
    {"fe80::1", true},
    {"febf:ffff::1", true},
    {"fec0::", false},
    {"2001:4860:4860::8888", false},
    {"::ffff:127.0.0.1", true},
    {"::ffff:10.1.2.3", true},
    {"::ffff:169.254.169.254", true},
    {"::ffff:8.8.8.8", false},
    {"::10.0.0.1", true},
    {"::8.8.8.8", false},
    {"64:ff9b::8.8.8.8", false},
};

TEST(Address, PrivateRangesAndTheirEdges) {
    for (const Case& c : kCases) {
        const sockaddr_storage address = parse(c.address);
        ASSERT_NE(address.ss_family, 0) << c.address;
        EXPECT_EQ(dk_address_is_private(reinterpret_cast<const sockaddr*>(&address)), c.is_private) << c.address;
    }
    // A family that reaches no public host counts as private.
    sockaddr_storage unix_family{};
    unix_family.ss_family = AF_UNIX;
    EXPECT_TRUE(dk_address_is_private(reinterpret_cast<const sockaddr*>(&unix_family)));
}

TEST(Address, BlockingFollowsTheSetting) {
    const sockaddr_storage loopback = parse("127.0.0.1");
    const sockaddr_storage outside = parse("8.8.8.8");
    const auto* lo = reinterpret_cast<const sockaddr*>(&loopback);
    const auto* out = reinterpret_cast<const sockaddr*>(&outside);
    dk_config_reset(&g_config);
    EXPECT_FALSE(dk_target_blocked(lo));
    ASSERT_NE(dk_config_handler(&g_config, "drelk-server", "block_private", "yes"), 0);
    EXPECT_TRUE(dk_target_blocked(lo));
    EXPECT_FALSE(dk_target_blocked(out));
    ASSERT_NE(dk_config_handler(&g_config, "drelk-server", "block_private", "no"), 0);
    EXPECT_FALSE(dk_target_blocked(lo));
    dk_config_reset(&g_config);
}

TEST(Address, TextNamesAddressAndPort) {
    char text[64];
    const sockaddr_storage v4 = parse("127.0.0.1");
    dk_address_text(reinterpret_cast<const sockaddr*>(&v4), text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1:443");
    const sockaddr_storage v6 = parse("fe80::1");
    dk_address_text(reinterpret_cast<const sockaddr*>(&v6), text, sizeof text);
    EXPECT_STREQ(text, "[fe80::1]:443");
}

}  // namespace
