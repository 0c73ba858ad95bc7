// The key trial: which keys a connection costs, counted in key derivations.
#include "users/users.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "users/users_internal.h"

namespace {

// The first bytes a client holding `psk` sends: its salt and first sealed header.
std::vector<uint8_t> opening(const char* psk) {
    dk_cipher_stream* stream = dk_cipher_stream_new(psk);
    uint8_t* out = nullptr;
    size_t length = 0;
    const uint8_t hello[] = {1, 2, 3};
    EXPECT_EQ(dk_cipher_stream_seal(stream, hello, sizeof hello, &out, &length), DK_ENCRYPT_RESULT_OK);
    std::vector<uint8_t> bytes(out, out + DK_SALT_SIZE + DK_SEALED_HEADER_SIZE);
    std::free(out);
    dk_cipher_stream_free(stream);
    return bytes;
}

sockaddr_storage address(const char* text) {
    sockaddr_storage storage{};
    if (std::string(text).find(':') != std::string::npos) {
        uv_ip6_addr(text, 1000, reinterpret_cast<sockaddr_in6*>(&storage));
    } else {
        uv_ip4_addr(text, 1000, reinterpret_cast<sockaddr_in*>(&storage));
    }
    return storage;
}

class KeyTrial : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sodium_init() >= 0, true);
        uv_loop_init(&loop_);
        dk_user_list list;
        for (const char* name : {"a", "b", "c"}) {
            dk_user_settings user;
            user.name = name;
            user.psk = std::string("key-") + name;
            list.users.push_back(user);
        }
        list.users.push_back({.name = "off", .psk = "key-off", .enabled = false});
        dk_users_start(&loop_, list, "key-main", "");
    }
    void TearDown() override {
        dk_users_stop();
        uv_run(&loop_, UV_RUN_DEFAULT);
        EXPECT_EQ(uv_loop_close(&loop_), 0);
    }

    struct outcome {
        std::string user;  // "" when refused
        uint64_t derivations;
    };
    outcome connect_from(const char* from, const char* psk, uint64_t now_ms = 1000) {
        const std::vector<uint8_t> bytes = opening(psk);
        const sockaddr_storage peer = address(from);
        uint8_t key[DK_KEY_SIZE];
        const uint64_t before = dk_derive_key_count();
        dk_user* user = dk_users_choose(reinterpret_cast<const sockaddr*>(&peer), now_ms, bytes.data(),
                                        bytes.data() + DK_SALT_SIZE, key);
        return {user != nullptr ? user->settings.name : "", dk_derive_key_count() - before};
    }

    uv_loop_t loop_;
};

// Keys are tried in the file's order, the main key first, except that the key that
// last opened a tunnel from the same address goes first.
TEST_F(KeyTrial, TheAddressesLastKeyIsTriedFirst) {
    struct step {
        const char* from;
        const char* psk;
        const char* user;
        uint64_t derivations;
    };
    constexpr step kSteps[] = {
        {"192.0.2.1", "key-c", "c", 4},          // main, a, b, c
        {"192.0.2.1", "key-c", "c", 1},          // c at once
        {"192.0.2.1", "key-a", "a", 3},          // c, main, a
        {"192.0.2.1", "key-a", "a", 1},          // a at once
        {"192.0.2.2", "key-main", "default", 1}, // a new address starts at the top
        {"2001:db8::1", "key-b", "b", 3},
        {"2001:db8::2", "key-b", "b", 3},        // the whole address counts, not its /64
        {"192.0.2.1", "key-off", "", 4},         // a disabled key is never tried
    };
    for (const auto& s : kSteps) {
        SCOPED_TRACE(std::string(s.from) + " " + s.psk);
        const outcome o = connect_from(s.from, s.psk);
        EXPECT_EQ(o.user, s.user);
        EXPECT_EQ(o.derivations, s.derivations);
    }
}

// After DK_USER_GARBAGE_FAILURES failures within the window an address gets one key
// tried, its last good one or the main key, until the window passes.
TEST_F(KeyTrial, GarbageFromOneAddressCostsOneDerivationOnceLimited) {
    for (uint32_t i = 0; i < DK_USER_GARBAGE_FAILURES; ++i) {
        EXPECT_EQ(connect_from("198.51.100.7", "garbage").derivations, 4u) << i;
    }
    EXPECT_EQ(connect_from("198.51.100.7", "garbage").derivations, 1u);
    const outcome main_key = connect_from("198.51.100.7", "key-main");
    EXPECT_EQ(main_key.user, "default");
    EXPECT_EQ(main_key.derivations, 1u);
    EXPECT_EQ(connect_from("198.51.100.7", "key-b").user, "") << "other keys wait for the window to pass";
    // The window passes: every key is tried again.
    const outcome later = connect_from("198.51.100.7", "key-b", 1000 + DK_USER_GARBAGE_WINDOW_MS);
    EXPECT_EQ(later.user, "b");
    // Other addresses never noticed.
    EXPECT_EQ(connect_from("198.51.100.8", "garbage").derivations, 4u);
}

TEST_F(KeyTrial, AnIpv6SixtyFourIsLimitedAsOneAddress) {
    // One failure from each of several addresses inside one /64.
    const char* kFrom[] = {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff::3", "2001:db8:1:2::4"};
    for (const char* from : kFrom) EXPECT_EQ(connect_from(from, "garbage").derivations, 4u) << from;
    EXPECT_EQ(connect_from("2001:db8:1:2::99", "garbage").derivations, 1u);
    EXPECT_EQ(connect_from("2001:db8:1:3::1", "garbage").derivations, 4u) << "the next /64 is another address";
}

// A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d: each is its own address,
// and the same one as over IPv4.
TEST_F(KeyTrial, MappedIpv4ClientsAreTheirIpv4Address) {
    for (uint32_t i = 0; i < DK_USER_GARBAGE_FAILURES; ++i) (void)connect_from("::ffff:192.0.2.70", "garbage");
    EXPECT_EQ(connect_from("::ffff:192.0.2.71", "garbage").derivations, 4u) << "a neighbour is not limited";
    EXPECT_EQ(connect_from("192.0.2.70", "garbage").derivations, 1u) << "the same client over IPv4";
}

TEST_F(KeyTrial, ALimitedAddressKeepsItsLastGoodKey) {
    EXPECT_EQ(connect_from("192.0.2.50", "key-b").user, "b");
    for (uint32_t i = 0; i < DK_USER_GARBAGE_FAILURES; ++i) (void)connect_from("192.0.2.50", "garbage");
    const outcome good = connect_from("192.0.2.50", "key-b");
    EXPECT_EQ(good.user, "b");
    EXPECT_EQ(good.derivations, 1u);
    EXPECT_EQ(connect_from("192.0.2.50", "garbage").derivations, 1u);
}

// Reloading takes a removed key out of the trial at once, and the address table
// forgets it.
TEST_F(KeyTrial, AReloadChangesWhichKeysAreTried) {
    EXPECT_EQ(connect_from("192.0.2.60", "key-c").user, "c");
    dk_user_list next;
    next.users.push_back({.name = "a", .psk = "key-a"});
    next.users.push_back({.name = "d", .psk = "key-d"});
    next.users.push_back({.name = "b", .psk = "key-b2"});
    dk_users_apply(next, "key-main");
    EXPECT_EQ(connect_from("192.0.2.61", "key-c").user, "");
    EXPECT_EQ(connect_from("192.0.2.61", "key-d").user, "d");
    EXPECT_EQ(connect_from("192.0.2.62", "key-b").user, "");
    const outcome b = connect_from("192.0.2.63", "key-b2");
    EXPECT_EQ(b.user, "b");
    EXPECT_EQ(b.derivations, 4u) << "main, a, d, b: the file's new order";
}

TEST(UsersTables, TheAddressTableKeepsItsBound) {
    dk_lru<int> table(DK_USER_ADDRESS_TABLE_MAX);
    for (size_t i = 0; i < DK_USER_ADDRESS_TABLE_MAX + 100; ++i) table.put(std::to_string(i), static_cast<int>(i));
    EXPECT_EQ(table.size(), DK_USER_ADDRESS_TABLE_MAX);
    EXPECT_EQ(table.find("0"), nullptr) << "the least recently used went first";
    ASSERT_NE(table.find(std::to_string(DK_USER_ADDRESS_TABLE_MAX + 99)), nullptr);
}

}  // namespace
