// Which addresses count as the server's own host or network.
#include "net/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <unistd.h>

#include <cstring>
#include <vector>

#include "config/config.h"
#include "net/address_internal.h"
#include "support/sockets.h"

namespace {

// Tries IPv4 first, then IPv6, and gives either form port 443, which is the port the text test
// expects to see printed. Text that parses as neither leaves the storage zeroed, so its family
// stays 0, and the table test asserts against that.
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

// One expectation per address. The own-address test reuses is_private to mean "is one of the
// host's own addresses".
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
    {"223.255.255.255", false},
    {"224.0.0.0", true},        // multicast
    {"224.0.0.251", true},      // mDNS
    {"239.255.255.250", true},  // SSDP
    {"239.255.255.255", true},
    {"240.0.0.0", true},  // reserved
    {"255.255.255.254", true},
    {"255.255.255.255", true},  // limited broadcast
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
    {"fec0::", true},  // site-local
    {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"ff00::", true},  // multicast
    {"ff02::fb", true},
    {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"2001:4860:4860::8888", false},
    {"::ffff:127.0.0.1", true},
    {"::ffff:10.1.2.3", true},
    {"::ffff:169.254.169.254", true},
    {"::ffff:8.8.8.8", false},
    {"::ffff:224.0.0.251", true},
    {"::ffff:255.255.255.255", true},
    {"::ffff:223.255.255.255", false},
    {"::10.0.0.1", true},
    {"::8.8.8.8", false},
    {"::239.255.255.250", true},
    // The translated form ::ffff:0:0:0/96, judged as its IPv4 address too.
    {"::ffff:0:10.0.0.1", true},
    {"::ffff:0:8.8.8.8", false},
    {"::fffe:0:10.0.0.1", false},
    // NAT64 well-known prefix 64:ff9b::/96: the IPv4 address in its last 32 bits decides.
    {"64:ff9a:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"64:ff9b::", true},  // 0.0.0.0
    {"64:ff9b::8.8.8.8", false},
    {"64:ff9b::1.0.0.0", false},
    {"64:ff9b::10.0.0.1", true},
    {"64:ff9b::127.0.0.1", true},
    {"64:ff9b::169.254.169.254", true},
    {"64:ff9b::224.0.0.251", true},
    {"64:ff9b::255.255.255.255", true},
    {"64:ff9b::1:0:0", false},  // past the /96
    {"64:ff9b:0:ffff:ffff:ffff:ffff:ffff", false},
    // Local-use NAT64 64:ff9b:1::/48: refused whole, since the operator's prefix
    // length decides where its IPv4 address sits.
    {"64:ff9b:1::", true},
    {"64:ff9b:1::808:808", true},
    {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", true},
    {"64:ff9b:2::", false},
};

// Asserting on the family first makes a mistyped table entry fail loudly, instead of quietly
// testing a family-0 address.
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

// Starts from a reset configuration so a setting left by another test cannot leak in. A nonzero
// result from the handler means it accepted the key. The loopback address is blocked only while
// block_private is yes; a public address is never blocked.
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

// The own-address table answers for an address in every form that reaches it:
// IPv4 as such, mapped, translated, compatible and behind the NAT64 prefix.
TEST(Address, OwnAddressesAreFoundInEveryForm) {
    const sockaddr_storage own4 = parse("198.51.100.1"), own6 = parse("2001:db8::1");
    sockaddr_storage unix_family{};
    unix_family.ss_family = AF_UNIX;
    const sockaddr* table[] = {reinterpret_cast<const sockaddr*>(&own4), reinterpret_cast<const sockaddr*>(&own6),
                               reinterpret_cast<const sockaddr*>(&unix_family)};
    // The table is replaced whole. The AF_UNIX entry is not stored, so only two of the three
    // entries count.
    ASSERT_EQ(dk_own_addresses_replace(table, 3), 2u) << "other families are skipped";
    const Case cases[] = {
        {"198.51.100.1", true},
        {"::ffff:198.51.100.1", true},
        {"::ffff:0:198.51.100.1", true},
        {"::198.51.100.1", true},
        {"64:ff9b::198.51.100.1", true},
        {"2001:db8::1", true},
        {"198.51.100.2", false},
        {"64:ff9b:0:0:1::c633:6401", false},
        {"2001:db8::2", false},
        {"::", false},
    };
    // With block_private on, dk_target_blocked refuses both own and private addresses.
    dk_config_reset(&g_config);
    ASSERT_NE(dk_config_handler(&g_config, "drelk-server", "block_private", "yes"), 0);
    for (const Case& c : cases) {
        const sockaddr_storage address = parse(c.address);
        const auto* a = reinterpret_cast<const sockaddr*>(&address);
        EXPECT_EQ(dk_address_is_own(a), c.is_private) << c.address;
        // "::" is not own but is private, so it is still expected to be blocked.
        EXPECT_EQ(dk_target_blocked(a), c.is_private || dk_address_is_private(a)) << c.address;
    }
    dk_config_reset(&g_config);
    // After the reset block_private is off, and even an own address passes, so the table is
    // consulted only under the setting.
    EXPECT_FALSE(dk_target_blocked(reinterpret_cast<const sockaddr*>(&own4))) << "block_private off";
    // The table is process-wide state. Emptying it here keeps the addresses out of later tests,
    // and the next line checks that the clear took effect.
    dk_own_addresses_replace(nullptr, 0);
    EXPECT_FALSE(dk_address_is_own(reinterpret_cast<const sockaddr*>(&own4)));
}

// A host with more addresses than the table holds: the first ones are kept,
// repeats do not count, and the rest are left out.
TEST(Address, OwnAddressTableStopsAtItsBound) {
    std::vector<sockaddr_storage> storage;
    // Consecutive IPv4 addresses, MAX+10 of them, with index 5 pushed twice, so the table passed
    // on holds MAX+11 entries.
    for (size_t i = 0; i < DK_OWN_ADDRESSES_MAX + 10; ++i) {
        sockaddr_storage address{};
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(0xc6336400u + static_cast<uint32_t>(i));  // 198.51.100.0 on
        storage.push_back(address);
        if (i == 5) storage.push_back(address);
    }
    std::vector<const sockaddr*> table;
    for (const sockaddr_storage& address : storage) table.push_back(reinterpret_cast<const sockaddr*>(&address));
    // The repeat is not counted, so exactly MAX distinct addresses are kept. With the duplicate at
    // position 6, table[MAX] holds address number MAX-1, the last one kept, and table.back() holds
    // number MAX+9, which is dropped.
    EXPECT_EQ(dk_own_addresses_replace(table.data(), table.size()), DK_OWN_ADDRESSES_MAX);
    EXPECT_TRUE(dk_address_is_own(table.front()));
    EXPECT_TRUE(dk_address_is_own(table[DK_OWN_ADDRESSES_MAX]));  // the repeat moved it one on
    EXPECT_FALSE(dk_address_is_own(table.back()));
    dk_own_addresses_replace(nullptr, 0);
}

// A connection is refused when its two ends are one address, whatever the
// ports; a connection between two different addresses of the host is not.
TEST(Address, ConnectionToItselfIsBlocked) {
    struct Connection {
        const char* from;  // nullptr: the kernel picks
        const char* to;
        bool blocked;
    };
    const Connection cases[] = {
        {nullptr, "127.0.0.1", true},
        {"127.0.0.2", "127.0.0.1", false},
        {nullptr, "::1", true},
    };
    dk_config_reset(&g_config);
    ASSERT_NE(dk_config_handler(&g_config, "drelk-server", "block_private", "yes"), 0);
    // A loop of the test's own runs each connect to completion before the handle is checked.
    uv_loop_t loop;
    ASSERT_EQ(uv_loop_init(&loop), 0);
    for (const Connection& c : cases) {
        SCOPED_TRACE(c.to);
        // The family of the listener follows the target: any colon means IPv6.
        const bool ipv6 = std::strchr(c.to, ':') != nullptr;
        uint16_t port = 0;
        const int listener = dk_test::bind_loopback(SOCK_STREAM, &port, 4, ipv6);
        ASSERT_GE(listener, 0);
        sockaddr_storage target = parse(c.to);
        reinterpret_cast<sockaddr_in*>(&target)->sin_port = htons(port);  // same offset in both families

        uv_tcp_t handle;
        ASSERT_EQ(uv_tcp_init(&loop, &handle), 0);
        if (c.from != nullptr) {
            sockaddr_storage source = parse(c.from);
            // Port 0 lets the kernel choose the source port, so only the source address is fixed.
            reinterpret_cast<sockaddr_in*>(&source)->sin_port = 0;
            ASSERT_EQ(uv_tcp_bind(&handle, reinterpret_cast<const sockaddr*>(&source), 0), 0);
        }
        uv_connect_t connect;
        // Starts at 1 so that a 0 can only come from the callback. libuv reports failures as
        // negative values.
        int status = 1;
        connect.data = &status;
        ASSERT_EQ(
            uv_tcp_connect(&connect, &handle, reinterpret_cast<const sockaddr*>(&target),
                           [](uv_connect_t* req, int result) noexcept { *static_cast<int*>(req->data) = result; }),
            0);
        // uv_run returns once nothing is active on the loop, which is right after the connect
        // callback has stored its result.
        uv_run(&loop, UV_RUN_DEFAULT);
        ASSERT_EQ(status, 0);
        // Judged from the connected handle's two ends, not from an address table.
        EXPECT_EQ(dk_connection_blocked(&handle), c.blocked);
        // Turning the setting off must unblock the same live connection. It is then switched back
        // on for the next case.
        dk_config_reset(&g_config);
        EXPECT_FALSE(dk_connection_blocked(&handle)) << "block_private off";
        ASSERT_NE(dk_config_handler(&g_config, "drelk-server", "block_private", "yes"), 0);
        // The close has to finish on the loop before the stack handle is reused, or uv_loop_close
        // below would report handles still open.
        uv_close(reinterpret_cast<uv_handle_t*>(&handle), nullptr);
        uv_run(&loop, UV_RUN_DEFAULT);
        close(listener);
    }
    EXPECT_EQ(uv_loop_close(&loop), 0);
    dk_config_reset(&g_config);
}

// IPv4 prints as address:port, and IPv6 prints in brackets before its port.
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
