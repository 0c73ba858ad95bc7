/*
 * Tests the client's config reader by feeding INI text through inih's ini_parse_string with
 * dk_client_config_handler and then checking the fields of dk_client_config. Some tests also call
 * dk_client_config_finish, which gives servers the section's psk and obfs, and
 * dk_client_config_check, which decides whether credentials are complete. A rejected line leaves
 * the earlier value in place, so several tests set a known value first and then check that it
 * survives a bad line.
 */
#include "client/config.h"

#include <gtest/gtest.h>
#include <ini.h>

namespace {

// The return value of ini_parse_string is dropped. Tests that care about rejection call it
// directly, and the others check only the fields left in config.
dk_client_config parse(const char* text) {
    dk_client_config config;
    ini_parse_string(text, dk_client_config_handler, &config);
    return config;
}

TEST(ClientConfig, ReadsEveryKey) {
    // Covers host:port splitting for a name, a bracketed IPv6 listen address and an IPv6 target,
    // whose brackets are removed. The second forward line shows that several spaces between its
    // two words are accepted.
    const dk_client_config c = parse(
        "[drelk-client]\n"
        "server = proxy.example.com:7177\n"
        "psk = secret words\n"
        "obfs = http\n"
        "socks = [::1]:1081\n"
        "forward = 127.0.0.1:9000 db.internal:5432\n"
        "forward = 127.0.0.1:0   [2001:db8::1]:22\n");
    ASSERT_EQ(c.servers.size(), 1u);
    EXPECT_EQ(c.servers[0].host, "proxy.example.com");
    EXPECT_EQ(c.servers[0].port, 7177);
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
    // Keys under another section are ignored, so every field keeps its default.
    const dk_client_config c = parse("[drelk-server]\npsk = not ours\nlisten = 0.0.0.0:1\n");
    EXPECT_TRUE(c.psk.empty());
    EXPECT_TRUE(c.servers.empty());
    // Durations are stored in milliseconds, so 10000 is a 10 s check interval.
    EXPECT_EQ(c.check_interval_ms, 10000u);
    EXPECT_EQ(c.check_timeout_ms, 5000u);
    EXPECT_EQ(c.http_idle_ms, 120000u);
    EXPECT_EQ(c.socks_handshake_ms, 30000u);
    EXPECT_EQ(c.obfs, DK_OBFS_TYPE_NONE);
    EXPECT_TRUE(c.socks_enabled);
    EXPECT_EQ(c.socks_host, "127.0.0.1");
    EXPECT_EQ(c.socks_port, 1080);
    EXPECT_TRUE(c.forwards.empty());
}

// A rejected value leaves what was there before.
TEST(ClientConfig, RejectedValuesKeepThePreviousOne) {
    // Covers ports outside 1 to 65535 and per-server options that are unknown, empty, in capitals
    // or repeated. It also covers durations under 10 ms or with an unknown unit, and forward lines
    // without exactly two words.
    static constexpr struct {
        const char* name;
        const char* line;
    } kCases[] = {
        {"server without port", "server = example.com"},
        {"server port 0", "server = example.com:0"},
        {"server port too big", "server = example.com:65536"},
        {"server port not a number", "server = example.com:80x"},
        {"server empty host", "server = :80"},
        {"server unknown option", "server = example.com:1 cipher=x"},
        {"server empty psk", "server = example.com:1 psk="},
        {"server obfs in capitals", "server = example.com:1 obfs=HTTP"},
        {"server psk twice", "server = example.com:1 psk=a psk=b"},
        {"check_interval not a number", "check_interval = soon"},
        {"check_interval zero", "check_interval = 0"},
        {"check_interval below 10 ms", "check_interval = 5ms"},
        {"check_interval negative", "check_interval = -1"},
        {"check_interval unknown unit", "check_interval = 2m"},
        {"http_idle_timeout not a number", "http_idle_timeout = never"},
        {"obfs in capitals", "obfs = HTTP"},
        {"socks garbage", "socks = localhost"},
        {"forward one word", "forward = 127.0.0.1:9000"},
        {"forward three words", "forward = 127.0.0.1:9000 a:1 b:2"},
        {"forward target port 0", "forward = 127.0.0.1:9000 a:0"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The base text sets a server, obfs http and socks off. Each bad line must then leave all
        // of these, the default check interval and the empty forward list as they were.
        const std::string text =
            std::string("[drelk-client]\nserver = old.example:1\nobfs = http\nsocks = off\n") + c.line + "\n";
        const dk_client_config config = parse(text.c_str());
        ASSERT_EQ(config.servers.size(), 1u);
        EXPECT_EQ(config.servers[0].host, "old.example");
        EXPECT_EQ(config.servers[0].port, 1);
        EXPECT_EQ(config.check_interval_ms, 10000u);
        EXPECT_EQ(config.obfs, DK_OBFS_TYPE_HTTP);
        EXPECT_FALSE(config.socks_enabled);
        EXPECT_TRUE(config.forwards.empty());
    }
}

// Servers without their own psk/obfs take the section's, whichever line comes first.
TEST(ClientConfig, SeveralServersAndTheirDefaults) {
    // The psk option is split at its first '=' only, so "psk=x=y" gives "x=y". The option obfs=off
    // gives DK_OBFS_TYPE_NONE even though the section says http.
    static constexpr struct {
        const char* line;
        const char* host;
        uint16_t port;
        const char* psk;
        dk_obfs_type obfs;
    } kServers[] = {
        {"a.example:1", "a.example", 1, "shared words", DK_OBFS_TYPE_HTTP},
        {"[2001:db8::1]:2 psk=own", "2001:db8::1", 2, "own", DK_OBFS_TYPE_HTTP},
        {"c.example:3   obfs=off", "c.example", 3, "shared words", DK_OBFS_TYPE_NONE},
        {"d.example:4 obfs=http psk=x=y", "d.example", 4, "x=y", DK_OBFS_TYPE_HTTP},
    };
    // Putting the section's psk and obfs both before and after the server lines shows that
    // dk_client_config_finish, not the order of lines, fills in servers that lack their own.
    for (const bool defaults_last : {false, true}) {
        SCOPED_TRACE(defaults_last ? "psk/obfs after the servers" : "psk/obfs before the servers");
        const std::string defaults = "psk = shared words\nobfs = http\n";
        std::string text = "[drelk-client]\n";
        if (!defaults_last) text += defaults;
        for (const auto& s : kServers) text += std::string("server = ") + s.line + "\n";
        if (defaults_last) text += defaults;
        // A bare number is seconds, so 0.5 becomes 500 ms, while 250ms is taken as written.
        text += "check_interval = 0.5\ncheck_timeout = 250ms\n";
        dk_client_config c = parse(text.c_str());
        dk_client_config_finish(&c);
        ASSERT_EQ(c.servers.size(), std::size(kServers));
        for (size_t i = 0; i < std::size(kServers); ++i) {
            SCOPED_TRACE(kServers[i].line);
            EXPECT_EQ(c.servers[i].host, kServers[i].host);
            EXPECT_EQ(c.servers[i].port, kServers[i].port);
            EXPECT_EQ(c.servers[i].psk, kServers[i].psk);
            EXPECT_EQ(c.servers[i].obfs, kServers[i].obfs);
        }
        EXPECT_EQ(c.check_interval_ms, 500u);
        EXPECT_EQ(c.check_timeout_ms, 250u);
    }
}

TEST(ClientConfig, Durations) {
    // A bare number means seconds and may have a fraction, and an "s" or "ms" suffix must follow
    // with no space. Values below 10 ms, exponents and nan are refused, and 86400 shows that a
    // whole day of 86400000 ms is accepted.
    static constexpr struct {
        const char* text;
        int rc;
        uint64_t ms;
    } kCases[] = {
        {"10", 0, 10000}, {"0.5", 0, 500}, {"2s", 0, 2000},        {"250ms", 0, 250}, {"0.01", 0, 10},
        {"", -1, 0},      {"ms", -1, 0},   {"0.001", -1, 0},       {"1e9", -1, 0},    {"1 s", -1, 0},
        {"nan", -1, 0},   {"5x", -1, 0},   {"86400", 0, 86400000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // The start value 7 shows that a failed parse leaves the output untouched.
        uint64_t ms = 7;
        EXPECT_EQ(dk_client_parse_duration(c.text, &ms), c.rc);
        EXPECT_EQ(ms, c.rc == 0 ? c.ms : 7u);
    }
}

TEST(ClientConfig, SocksOffThenOnAgain) {
    EXPECT_FALSE(parse("[drelk-client]\nsocks = off\n").socks_enabled);
    // A later socks line turns the listener back on, and port 0 is accepted.
    const dk_client_config c = parse("[drelk-client]\nsocks = off\nsocks = 127.0.0.2:0\n");
    EXPECT_TRUE(c.socks_enabled);
    EXPECT_EQ(c.socks_host, "127.0.0.2");
    EXPECT_EQ(c.socks_port, 0);
}

TEST(ClientConfig, HttpPortAndCredentials) {
    const dk_client_config off = parse("[drelk-client]\n");
    EXPECT_FALSE(off.http_enabled);
    // With no credentials set, the check passes.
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
    // A later "http = off" turns off a listener that an earlier line set.
    EXPECT_FALSE(parse("[drelk-client]\nhttp = 127.0.0.1:8118\nhttp = off\n").http_enabled);

    // Acceptance and completeness are separate. A refused http line leaves http off, which the
    // check accepts. A user name with a colon is refused and leaves its password alone, which the
    // check rejects.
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
        // ini_parse_string returns 0 only when the handler accepted every line.
        EXPECT_EQ(ini_parse_string(text.c_str(), dk_client_config_handler, &config) == 0, k.accepted);
        EXPECT_EQ(dk_client_config_check(config), k.complete);
    }
    // RFC 1929 carries at most 255 bytes (inih's lines are shorter: the handler
    // is called directly).
    dk_client_config config;
    const std::string longest(255, 'u');
    // The handler returns nonzero to accept. A 255-byte user is kept, while a 256-byte password is
    // refused and socks_pass stays empty.
    EXPECT_NE(dk_client_config_handler(&config, "drelk-client", "socks_user", longest.c_str()), 0);
    EXPECT_EQ(dk_client_config_handler(&config, "drelk-client", "socks_pass", (longest + "p").c_str()), 0);
    EXPECT_EQ(config.socks_user, longest);
    EXPECT_TRUE(config.socks_pass.empty());
}

// The bounds on connections before their request: a count from 1 to 1000000, or the
// default stays.
TEST(ClientConfig, UnfinishedHandshakeBounds) {
    static constexpr struct {
        const char* value;
        size_t expected;  // 0: rejected
    } kCases[] = {
        {"100", 100}, {"1", 1}, {"1000000", 1000000}, {"0", 0}, {"-5", 0}, {"12x", 0}, {"", 0}, {"1000001", 0},
    };
    // Empty text yields the defaults: 512 in total and 64 per source.
    const dk_client_config defaults = parse("");
    EXPECT_EQ(defaults.max_unfinished, 512u);
    EXPECT_EQ(defaults.max_unfinished_per_source, 64u);
    // Each value is tried on each key alone. A rejected value keeps that key's default, and the
    // other key is never touched.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        const dk_client_config total =
            parse((std::string("[drelk-client]\nmax_unfinished_handshakes = ") + c.value + "\n").c_str());
        EXPECT_EQ(total.max_unfinished, c.expected != 0 ? c.expected : 512u);
        EXPECT_EQ(total.max_unfinished_per_source, 64u);
        const dk_client_config per_source =
            parse((std::string("[drelk-client]\nmax_unfinished_per_source = ") + c.value + "\n").c_str());
        EXPECT_EQ(per_source.max_unfinished_per_source, c.expected != 0 ? c.expected : 64u);
        EXPECT_EQ(per_source.max_unfinished, 512u);
    }
}

// The metrics endpoint is off unless configured; its address is read like a listen address.
TEST(ClientConfig, MetricsAddress) {
    EXPECT_FALSE(parse("[drelk-client]\n").metrics_enabled);
    const dk_client_config on = parse("[drelk-client]\nmetrics = [::1]:0\n");
    EXPECT_TRUE(on.metrics_enabled);
    EXPECT_EQ(on.metrics_host, "::1");
    EXPECT_EQ(on.metrics_port, 0);
    // A port without a host is refused, which leaves metrics off.
    EXPECT_FALSE(parse("[drelk-client]\nmetrics = 9178\n").metrics_enabled);
}

}  // namespace

namespace {

// Rule lines and rules files keep their order (a file's rules stand where its line
// stands); a bad rule line is refused when the file is read.
TEST(ClientConfig, RulesKeepTheirOrder) {
    // Six lines yield four rules. The unknown action and the /33 prefix are refused when parsed,
    // and the two rules_file lines are stored as paths with file set, in line order.
    const dk_client_config c = parse(
        "[drelk-client]\n"
        "rule = direct lan\n"
        "rules_file = /etc/drelk/one.txt\n"
        "rule = allow everything\n"
        "rule = block ip:10.0.0.0/33\n"
        "rule = proxy all\n"
        "rules_file = /etc/drelk/two.txt\n");
    ASSERT_EQ(c.rules.size(), 4u);
    EXPECT_FALSE(c.rules[0].file);
    EXPECT_EQ(c.rules[0].text, "direct lan");
    EXPECT_TRUE(c.rules[1].file);
    EXPECT_EQ(c.rules[1].text, "/etc/drelk/one.txt");
    EXPECT_EQ(c.rules[2].text, "proxy all");
    EXPECT_TRUE(c.rules[3].file);
    EXPECT_TRUE(parse("[drelk-client]\nserver = a:1\n").rules.empty());
    EXPECT_FALSE(c.rules_resolve);
    EXPECT_TRUE(parse("[drelk-client]\nrules_resolve = yes\n").rules_resolve);
    // The refused "maybe" keeps the earlier yes.
    EXPECT_TRUE(parse("[drelk-client]\nrules_resolve = yes\nrules_resolve = maybe\n").rules_resolve);  // refused
}

}  // namespace
