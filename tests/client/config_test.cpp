#include "client/config.h"

#include <gtest/gtest.h>
#include <ini.h>

namespace {

dk_client_config parse(const char* text) {
    dk_client_config config;
    ini_parse_string(text, dk_client_config_handler, &config);
    return config;
}

TEST(ClientConfig, ReadsEveryKey) {
    const dk_client_config c = parse(
        "[drelk-client]\n"
        "server = proxy.example.com:7177\n"
        "psk = secret words\n"
        "obfs = http\n"
        "socks = [::1]:1081\n"
        "forward = 127.0.0.1:9000 db.internal:5432\n"
        "forward = 127.0.0.1:0   [2001:db8::1]:22\n");
    EXPECT_EQ(c.server_host, "proxy.example.com");
    EXPECT_EQ(c.server_port, 7177);
    EXPECT_EQ(c.psk, "secret words");
    EXPECT_EQ(c.obfs, DK_OBFS_TYPE_HTTP);
    EXPECT_TRUE(c.socks_enabled);
    EXPECT_EQ(c.socks_host, "::1");
    EXPECT_EQ(c.socks_port, 1081);
    ASSERT_EQ(c.forwards.size(), 2u);
    EXPECT_EQ(c.forwards[0].listen_host, "127.0.0.1");
    EXPECT_EQ(c.forwards[0].listen_port, 9000);
    EXPECT_EQ(c.forwards[0].target_host, "db.internal");
    EXPECT_EQ(c.forwards[0].target_port, 5432);
    EXPECT_EQ(c.forwards[1].listen_port, 0);
    EXPECT_EQ(c.forwards[1].target_host, "2001:db8::1");
    EXPECT_EQ(c.forwards[1].target_port, 22);
}

TEST(ClientConfig, DefaultsAndOtherSections) {
    const dk_client_config c = parse("[drelk-server]\npsk = not ours\nlisten = 0.0.0.0:1\n");
    EXPECT_TRUE(c.psk.empty());
    EXPECT_TRUE(c.server_host.empty());
    EXPECT_EQ(c.obfs, DK_OBFS_TYPE_NONE);
    EXPECT_TRUE(c.socks_enabled);
    EXPECT_EQ(c.socks_host, "127.0.0.1");
    EXPECT_EQ(c.socks_port, 1080);
    EXPECT_TRUE(c.forwards.empty());
}

// A rejected value leaves what was there before.
TEST(ClientConfig, RejectedValuesKeepThePreviousOne) {
    static constexpr struct {
        const char* name;
        const char* line;
    } kCases[] = {
        {"server without port", "server = example.com"},
        {"server port 0", "server = example.com:0"},
        {"server port too big", "server = example.com:65536"},
        {"server port not a number", "server = example.com:80x"},
        {"server empty host", "server = :80"},
        {"obfs in capitals", "obfs = HTTP"},
        {"socks garbage", "socks = localhost"},
        {"forward one word", "forward = 127.0.0.1:9000"},
        {"forward three words", "forward = 127.0.0.1:9000 a:1 b:2"},
        {"forward target port 0", "forward = 127.0.0.1:9000 a:0"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string text =
            std::string("[drelk-client]\nserver = old.example:1\nobfs = http\nsocks = off\n") + c.line + "\n";
        const dk_client_config config = parse(text.c_str());
        EXPECT_EQ(config.server_host, "old.example");
        EXPECT_EQ(config.server_port, 1);
        EXPECT_EQ(config.obfs, DK_OBFS_TYPE_HTTP);
        EXPECT_FALSE(config.socks_enabled);
        EXPECT_TRUE(config.forwards.empty());
    }
}

TEST(ClientConfig, SocksOffThenOnAgain) {
    EXPECT_FALSE(parse("[drelk-client]\nsocks = off\n").socks_enabled);
    const dk_client_config c = parse("[drelk-client]\nsocks = off\nsocks = 127.0.0.2:0\n");
    EXPECT_TRUE(c.socks_enabled);
    EXPECT_EQ(c.socks_host, "127.0.0.2");
    EXPECT_EQ(c.socks_port, 0);
}

TEST(ClientConfig, HttpPortAndCredentials) {
    const dk_client_config off = parse("[drelk-client]\n");
    EXPECT_FALSE(off.http_enabled);
    EXPECT_TRUE(dk_client_config_check(off));

    const dk_client_config c = parse(
        "[drelk-client]\n"
        "http = [::1]:0\n"
        "socks_user = bob\n"
        "socks_pass = two words\n"
        "http_user = alice\n"
        "http_pass = pass:with:colons\n");
    EXPECT_TRUE(c.http_enabled);
    EXPECT_EQ(c.http_host, "::1");
    EXPECT_EQ(c.http_port, 0);
    EXPECT_EQ(c.socks_user, "bob");
    EXPECT_EQ(c.socks_pass, "two words");
    EXPECT_EQ(c.http_user, "alice");
    EXPECT_EQ(c.http_pass, "pass:with:colons");
    EXPECT_TRUE(dk_client_config_check(c));
    EXPECT_FALSE(parse("[drelk-client]\nhttp = 127.0.0.1:8118\nhttp = off\n").http_enabled);

    static const struct {
        const char* name;
        std::string text;
        bool accepted;  // by the key handler
        bool complete;  // by dk_client_config_check
    } kCases[] = {
        {"http without port", "http = 127.0.0.1", false, true},
        {"user name with a colon", "http_user = a:b\nhttp_pass = p", false, false},
        {"user without password", "http_user = alice", true, false},
        {"password without user", "socks_pass = p", true, false},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        const std::string text = "[drelk-client]\n" + k.text + "\n";
        dk_client_config config;
        EXPECT_EQ(ini_parse_string(text.c_str(), dk_client_config_handler, &config) == 0, k.accepted);
        EXPECT_EQ(dk_client_config_check(config), k.complete);
    }
    // RFC 1929 carries at most 255 bytes (inih's lines are shorter: the handler
    // is called directly).
    dk_client_config config;
    const std::string longest(255, 'u');
    EXPECT_NE(dk_client_config_handler(&config, "drelk-client", "socks_user", longest.c_str()), 0);
    EXPECT_EQ(dk_client_config_handler(&config, "drelk-client", "socks_pass", (longest + "p").c_str()), 0);
    EXPECT_EQ(config.socks_user, longest);
    EXPECT_TRUE(config.socks_pass.empty());
}

}  // namespace
