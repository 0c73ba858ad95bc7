// SOCKS5 as drelk-client speaks it towards applications: greeting, requests and
// replies (the UDP datagrams are in udp_associate_test.cpp).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/socks5_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The greeting is version 5, a method count of 2, then methods 2 and 0. Every shorter prefix, even
// an empty one, must ask for more bytes rather than fail.
TEST(Socks5, GreetingAtEverySplitPoint) {
    const Bytes greeting = {5, 2, /* methods: */ 2, 0};
    for (size_t cut = 0; cut < greeting.size(); ++cut) {
        SCOPED_TRACE(cut);
        size_t consumed = 0;
        bool no_auth = false;
        EXPECT_EQ(dk_socks5_parse_greeting(greeting.data(), cut, &consumed, &no_auth), DK_SOCKS5_NEED_MORE);
    }
    size_t consumed = 0;
    bool no_auth = false;
    // no_auth is set because method 0 is among those offered. consumed covers the count byte and
    // every listed method.
    ASSERT_EQ(dk_socks5_parse_greeting(greeting.data(), greeting.size(), &consumed, &no_auth), DK_SOCKS5_OK);
    EXPECT_EQ(consumed, 4u);
    EXPECT_TRUE(no_auth);

    // A greeting that offers only method 2 still parses as OK. Only no_auth tells the caller that
    // "no authentication" was not offered.
    const Bytes only_password = {5, 1, 2};
    ASSERT_EQ(dk_socks5_parse_greeting(only_password.data(), 3, &consumed, &no_auth), DK_SOCKS5_OK);
    EXPECT_FALSE(no_auth);
    // A leading version byte of 4 is refused outright.
    const Bytes socks4 = {4, 1, 0, 80};
    EXPECT_EQ(dk_socks5_parse_greeting(socks4.data(), 4, &consumed, &no_auth), DK_SOCKS5_BAD);
}

// RFC 1929: every cut is incomplete, the whole message is read with its two
// fields (empty ones too), and a wrong version is refused.
TEST(Socks5, PasswordMessages) {
    // The wire layout is version 1, user length, user bytes, password length, password bytes.
    // Either length may be 0.
    static const struct {
        const char* name;
        Bytes wire;
        dk_socks5_parse_result result;
        const char* user;
        const char* pass;
    } kCases[] = {
        {"user and password", {1, 3, 'b', 'o', 'b', 4, 'p', 'a', 's', 's'}, DK_SOCKS5_OK, "bob", "pass"},
        {"empty password", {1, 1, 'u', 0}, DK_SOCKS5_OK, "u", ""},
        {"empty user", {1, 0, 2, 'p', 'w'}, DK_SOCKS5_OK, "", "pw"},
        {"version 5 instead of 1", {5, 1, 'u', 1, 'p'}, DK_SOCKS5_BAD, "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        dk_socks5_password out{};
        size_t consumed = 0;
        // Prefixes are checked only for well-formed messages.
        if (c.result == DK_SOCKS5_OK) {
            for (size_t cut = 0; cut < c.wire.size(); ++cut) {
                ASSERT_EQ(dk_socks5_parse_password(c.wire.data(), cut, &consumed, &out), DK_SOCKS5_NEED_MORE)
                    << "cut at " << cut;
            }
        }
        Bytes wire = c.wire;
        // The extra byte checks that consumed stops at the end of the password message.
        wire.push_back(5);  // the request that follows is not part of it
        ASSERT_EQ(dk_socks5_parse_password(wire.data(), wire.size(), &consumed, &out), c.result);
        if (c.result != DK_SOCKS5_OK) continue;
        EXPECT_EQ(consumed, c.wire.size());
        // The fields are taken by pointer and length, not as NUL-terminated text.
        EXPECT_EQ(std::string(out.user, out.user_length), c.user);
        EXPECT_EQ(std::string(out.pass, out.pass_length), c.pass);
    }
}

// The request layout is version 5, command, reserved 0, address type, address, then port in
// network byte order. Type 1 is IPv4, 3 is a length-prefixed name and 4 is IPv6. Ports 0x1f90 and
// 1,187 are 8080 and 443.
TEST(Socks5, Requests) {
    static const struct {
        const char* name;
        Bytes wire;
        dk_socks5_parse_result result;
        uint8_t command;
        const char* host;
        uint16_t port;
    } kCases[] = {
        {"IPv4 connect",
         {5, 1, 0, 1, /* 10.1.2.3 */ 10, 1, 2, 3, /* port */ 0x1f, 0x90},
         DK_SOCKS5_OK,
         1,
         "10.1.2.3",
         8080},
        {"IPv6 connect",
         {5, 1, 0, 4, /* ::1 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, /* port */ 0, 80},
         DK_SOCKS5_OK,
         1,
         "::1",
         80},
        {"name connect",
         {5, 1, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 1, 187},
         DK_SOCKS5_OK,
         1,
         "example.com",
         443},
        {"UDP associate", {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, DK_SOCKS5_OK, 3, "0.0.0.0", 0},
        {"bind is parsed, refused later", {5, 2, 0, 1, 1, 2, 3, 4, 0, 21}, DK_SOCKS5_OK, 2, "1.2.3.4", 21},
        {"address type 2", {5, 1, 0, 2, 1, 2, 3, 4, 0, 21}, DK_SOCKS5_BAD_ADDRESS, 0, "", 0},
        {"empty name", {5, 1, 0, 3, 0, 0, 80}, DK_SOCKS5_BAD, 0, "", 0},
        {"version 4", {4, 1, 0, 1, 1, 2, 3, 4, 0, 21}, DK_SOCKS5_BAD, 0, "", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        dk_socks5_request request{};
        size_t consumed = 0;
        // Every prefix of a valid request, down to zero bytes, must ask for more.
        if (c.result == DK_SOCKS5_OK) {
            for (size_t cut = 0; cut < c.wire.size(); ++cut) {
                ASSERT_EQ(dk_socks5_parse_request(c.wire.data(), cut, &consumed, &request), DK_SOCKS5_NEED_MORE)
                    << "cut at " << cut;
            }
        }
        // A trailing byte (the application's first data) is not part of the request.
        Bytes with_data = c.wire;
        with_data.push_back('G');
        ASSERT_EQ(dk_socks5_parse_request(with_data.data(), with_data.size(), &consumed, &request), c.result);
        if (c.result != DK_SOCKS5_OK) continue;
        // consumed must exclude the trailing byte, so that the byte can be forwarded as data.
        EXPECT_EQ(consumed, c.wire.size());
        EXPECT_EQ(request.command, c.command);
        // The host comes back as NUL-terminated text, with IP addresses in their usual printed
        // form.
        EXPECT_STREQ(request.host, c.host);
        EXPECT_EQ(request.port, c.port);
    }
}

TEST(Socks5, Replies) {
    uint8_t out[22];
    ASSERT_EQ(dk_socks5_build_reply(0, nullptr, out), 10u);
    EXPECT_EQ(Bytes(out, out + 10), (Bytes{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));

    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(5353);
    inet_pton(AF_INET, "127.0.0.1", &a4.sin_addr);
    ASSERT_EQ(dk_socks5_build_reply(0, reinterpret_cast<sockaddr*>(&a4), out), 10u);
    // Port 5353 is 0x14e9, written high byte first.
    EXPECT_EQ(Bytes(out, out + 10), (Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0x14, 0xe9}));

    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(80);
    inet_pton(AF_INET6, "::1", &a6.sin6_addr);
    // Byte 1 holds the reply code and byte 3 the address type 4. Byte 19 is the last address byte
    // of ::1, and byte 21 is the low byte of the port.
    ASSERT_EQ(dk_socks5_build_reply(7, reinterpret_cast<sockaddr*>(&a6), out), 22u);
    EXPECT_EQ(out[1], 7);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(out[19], 1);
    EXPECT_EQ(out[21], 80);
}

}  // namespace
