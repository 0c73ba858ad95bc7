/*
 * Exercises the client's routing rules through their C interface. Rules are built from text lines,
 * multi-line text or a file with dk_rules_new and dk_rules_add, dk_rules_add_text or
 * dk_rules_add_file. dk_rules_match then answers proxy, direct or block for a host and port,
 * optionally given a looked-up address. Most table cases build a fresh rule set each, so one row
 * cannot affect another. Other tests cover the name-only answer used for DNS, the refusal of
 * malformed lines with an error message, the normalised view of stored rules, and a keyword index
 * checked against a plain scan in rule order.
 */
#include "client/rules.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/log.h"

namespace {

// Builds a rule set from multi-line text. It fails the current test, naming the text, when
// dk_rules_add_text returns anything but zero. The failure does not abort, so the set is still
// returned and the caller goes on.
dk_rules_ptr make_rules(const char* text) {
    dk_rules_ptr rules = dk_rules_new();
    EXPECT_EQ(dk_rules_add_text(rules.get(), text, "test", "test"), 0u) << text;
    return rules;
}

// Short aliases for the three actions keep each table row compact.
constexpr dk_rule_action P = DK_RULE_PROXY;
constexpr dk_rule_action D = DK_RULE_DIRECT;
constexpr dk_rule_action B = DK_RULE_BLOCK;

// Each kind of match, first-match order, and what falls through to proxy.
TEST(ClientRules, MatchesAsATable) {
    // Each row holds a label shown by SCOPED_TRACE, rule text with lines split by \n, a host and
    // port, and the expected action. Domain rules match the name or names below it at a label
    // boundary, case-insensitively and with a trailing dot tolerated. Keyword rules match a
    // substring. IP rules match literal addresses, IPv4-mapped IPv6 included, against prefixes.
    // The first rule in order wins, even over a longer prefix that comes later.
    static constexpr struct {
        const char* name;
        const char* rules;
        const char* host;
        uint16_t port;
        dk_rule_action want;
    } kCases[] = {
        {"no rules: proxy", "", "example.com", 443, P},
        {"domain itself", "direct domain:example.com", "example.com", 443, D},
        {"domain below", "direct domain:example.com", "a.b.Example.COM", 443, D},
        {"domain final dot", "direct domain:example.com.", "www.example.com.", 80, D},
        {"domain is not a suffix of a label", "direct domain:example.com", "badexample.com", 443, P},
        {"domain longer than the name", "direct domain:www.example.com", "example.com", 443, P},
        {"domain not for a literal", "direct domain:1.2.3.4", "1.2.3.4", 443, P},
        {"keyword anywhere", "block keyword:track", "cdn.TRACKer.net", 443, B},
        {"keyword missing", "block keyword:track", "cdn.example.net", 443, P},
        {"first match wins", "block domain:ads.example.com\ndirect domain:example.com", "ads.example.com", 80, B},
        {"first match wins across kinds", "direct domain:example.com\nblock keyword:exam", "example.com", 80, D},
        {"keyword before domain", "block keyword:exam\ndirect domain:example.com", "example.com", 80, B},
        {"longer domain later loses", "direct domain:example.com\nblock domain:ads.example.com", "ads.example.com", 80,
         D},
        {"duplicate domain: the first", "block domain:x.org\ndirect domain:x.org", "x.org", 80, B},
        {"ipv4 cidr", "direct ip:192.0.2.0/24", "192.0.2.77", 80, D},
        {"ipv4 cidr outside", "direct ip:192.0.2.0/24", "192.0.3.1", 80, P},
        {"ipv4 bare address", "block ip:198.51.100.7", "198.51.100.7", 80, B},
        {"ipv4 host bits cleared", "direct ip:10.1.2.3/8", "10.200.0.1", 80, D},
        {"ipv4 /0", "block ip:0.0.0.0/0", "8.8.8.8", 53, B},
        {"ipv4 mapped in ipv6", "direct ip:192.0.2.0/24", "::ffff:192.0.2.9", 80, D},
        {"ip rules skip names", "direct ip:0.0.0.0/0", "example.com", 80, P},
        {"ipv6 cidr", "direct ip:2001:db8::/32", "[2001:db8:1::5]", 80, D},
        {"ipv6 cidr outside", "direct ip:2001:db8::/32", "2001:db9::1", 80, P},
        {"ipv6 odd length", "block ip:2001:db8:8000::/33", "2001:db8:ffff::1", 80, B},
        {"ipv6 odd length outside", "block ip:2001:db8:8000::/33", "2001:db8:7fff::1", 80, P},
        {"ipv6 full length", "block ip:2001:db8::1/128", "2001:db8::1", 80, B},
        {"ipv6 above 64 bits", "block ip:2001:db8::abcd:0/112", "2001:db8::abcd:1234", 80, B},
        {"ipv6 not ipv4", "direct ip:0.0.0.0/0", "2001:db8::1", 80, P},
        {"smaller rule number wins among prefixes", "block ip:10.0.0.0/8\ndirect ip:10.1.0.0/16", "10.1.2.3", 80, B},
        {"longer prefix first", "direct ip:10.1.0.0/16\nblock ip:10.0.0.0/8", "10.1.2.3", 80, D},
        {"port", "block port:25", "mail.example.com", 25, B},
        {"port other", "block port:25", "mail.example.com", 587, P},
        {"port range low end", "direct port:8000-8080", "1.2.3.4", 8000, D},
        {"port range high end", "direct port:8000-8080", "1.2.3.4", 8080, D},
        {"port range outside", "direct port:8000-8080", "1.2.3.4", 8081, P},
        {"lan loopback", "direct lan", "127.0.0.1", 80, D},
        {"lan 10/8", "direct lan", "10.9.8.7", 80, D},
        {"lan 172.16/12", "direct lan", "172.31.0.1", 80, D},
        {"lan not 172.32", "direct lan", "172.32.0.1", 80, P},
        {"lan 192.168/16", "direct lan", "192.168.1.1", 80, D},
        {"lan link-local", "direct lan", "169.254.3.4", 80, D},
        {"lan cgnat", "direct lan", "100.127.255.255", 80, D},
        {"lan not beyond cgnat", "direct lan", "100.128.0.1", 80, P},
        {"lan ::1", "direct lan", "::1", 80, D},
        {"lan fe80::/10", "direct lan", "fe80::1", 80, D},
        {"lan fc00::/7", "direct lan", "fd12:3456::1", 80, D},
        {"lan not public v6", "direct lan", "2001:db8::1", 80, P},
        {"lan not a name", "direct lan", "localhost", 80, P},
        {"all", "direct domain:a.org\nblock all", "b.org", 80, B},
        {"all after a match", "direct domain:a.org\nblock all", "a.org", 80, D},
        {"all first", "proxy all\ndirect domain:a.org", "a.org", 80, P},
        {"comments and blanks", "# a list\n\n  direct   domain:a.org   # ours\n", "a.org", 80, D},
    };
    // An empty rule text yields no rules, and its host falls through to proxy.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        dk_rules_ptr rules = make_rules(c.rules);
        EXPECT_EQ(dk_rules_match(rules.get(), c.host, c.port), c.want);
    }
}

// A name looked up for the rules is matched by ip and lan rules, after any domain
// rule that comes first.
TEST(ClientRules, LookedUpAddressesMeetIpRules) {
    dk_rules_ptr rules = make_rules("block domain:bad.example\ndirect ip:192.0.2.0/24\nblock lan\n");
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.10", &v4.sin_addr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::1", &v6.sin6_addr);
    // Both structures are passed through the generic sockaddr pointer, and the family set above
    // tells which one each is.
    const auto* a4 = reinterpret_cast<const sockaddr*>(&v4);
    const auto* a6 = reinterpret_cast<const sockaddr*>(&v6);
    EXPECT_EQ(dk_rules_match(rules.get(), "www.example", 80, a4), D);
    EXPECT_EQ(dk_rules_match(rules.get(), "www.example", 80, a6), B);
    EXPECT_EQ(dk_rules_match(rules.get(), "bad.example", 80, a4), B);
    // Without an address, a non-numeric name can meet no ip or lan rule, so it falls through to
    // proxy.
    EXPECT_EQ(dk_rules_match(rules.get(), "www.example", 80), P);
    // A set holding ip and lan rules reports true. One with only domain and port rules reports
    // false.
    EXPECT_TRUE(dk_rules_match_addresses(rules.get()));
    EXPECT_FALSE(dk_rules_match_addresses(make_rules("direct domain:a.org\nblock port:1").get()));
}

// A name alone, as a DNS forwarder has it: the first rule a name can meet without a
// port or a lookup decides.
TEST(ClientRules, NameAloneIsDirectByItsFirstNameRule) {
    // Each row gives rule text, a name (possibly with a final dot, possibly numeric) and whether
    // dk_rules_name_is_direct should call it direct.
    static constexpr struct {
        const char* name;
        const char* rules;
        const char* host;
        bool direct;
    } kCases[] = {
        {"domain direct", "direct domain:corp.example", "www.corp.example.", true},
        {"keyword direct", "direct keyword:bank", "mybank.example", true},
        {"an earlier proxy rule wins", "proxy domain:www.corp.example\ndirect domain:corp.example",
         "www.corp.example", false},
        {"an earlier block is not direct", "block keyword:ads\ndirect all", "ads.example", false},
        {"port rules are passed over", "proxy port:1-65535\ndirect all", "any.example", true},
        {"ip rules are passed over for a name", "proxy ip:0.0.0.0/0\ndirect all", "any.example", true},
        {"ip rules for a numeric name", "direct lan\nproxy all", "192.168.1.5", true},
        {"no match", "direct domain:a.org", "b.org", false},
    };
    // Port rules are passed over, and so are ip rules for a non-numeric name. The first remaining
    // match decides, and only a direct action yields true, so an earlier proxy or block rule beats
    // a later direct one.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dk_rules_name_is_direct(make_rules(c.rules).get(), c.host), c.direct);
    }
    // A null rule set is answered false.
    EXPECT_FALSE(dk_rules_name_is_direct(nullptr, "a.org"));
}

// Every line here must be refused with -1 and a non-null error message. The final count of zero
// shows that a refused line stores nothing. Cases include unknown or capitalised actions, trailing
// words, empty or malformed values, prefix lengths past 32 or 128, bracketed IPv6, ports 0 or
// 65536, reversed ranges, and arguments on lan or all.
TEST(ClientRules, RefusesBadLines) {
    static constexpr const char* kBad[] = {
        "",
        "direct",
        "allow domain:a.org",
        "Direct domain:a.org",
        "direct domain:a.org extra",
        "direct domain:",
        "direct domain:.a.org",
        "direct domain:a..org",
        "direct domain:a org",
        "direct domain:a/b",
        "direct keyword:",
        "direct host:a.org",
        "direct ip:",
        "direct ip:1.2.3",
        "direct ip:1.2.3.4/33",
        "direct ip:1.2.3.4/",
        "direct ip:1.2.3.4/-1",
        "direct ip:2001:db8::/129",
        "direct ip:[2001:db8::]/32",
        "direct ip:example.com/8",
        "direct port:0",
        "direct port:65536",
        "direct port:20-10",
        "direct port:1-",
        "direct port:x",
        "direct lan:1",
        "direct all:",
    };
    // One set is shared by all the bad lines, so the closing count covers them together.
    dk_rules_ptr rules = dk_rules_new();
    for (const char* line : kBad) {
        SCOPED_TRACE(line);
        const char* error = nullptr;
        EXPECT_EQ(dk_rules_add(rules.get(), line, &error), -1);
        EXPECT_NE(error, nullptr);
    }
    EXPECT_EQ(dk_rules_count(rules.get()), 0u);
}

// What PAC generation and the log see: the rules in order, normalised.
TEST(ClientRules, ViewsTheRulesInOrder) {
    dk_rules_ptr rules =
        make_rules("direct domain:Example.COM.\nblock ip:10.1.2.3/8\nproxy ip:2001:DB8::1/32\ndirect port:80\n"
                   "block port:1-1024\ndirect lan\nproxy all\nblock keyword:AdS\n");
    std::string seen;
    dk_rules_each(rules.get(), [&](const dk_rule_view& rule) {
        // kind is printed as its number. Per the expected string, domain is 0, keyword 1, ip 2,
        // port 3, lan 4 and all 5, and lan and all carry an empty value.
        seen += std::string(dk_rule_action_name(rule.action)) + " " + std::to_string(rule.kind) + " " + rule.value + ";";
        // Returning true here lets every rule be visited in order.
        return true;
    });
    EXPECT_EQ(seen,
              "direct 0 example.com;block 2 10.0.0.0/8;proxy 2 2001:db8::/32;direct 3 80;block 3 1-1024;direct 4 ;"
              "proxy 5 ;block 1 ads;");
    // dk_rules_have reports whether any rule carries the given action.
    EXPECT_TRUE(dk_rules_have(rules.get(), DK_RULE_DIRECT));
    EXPECT_FALSE(dk_rules_have(make_rules("block all").get(), DK_RULE_DIRECT));
}

// A file's bad lines are skipped (the good ones around them kept, in order), and a
// line far longer than any buffer is read whole.
TEST(ClientRules, ReadsAFile) {
    // mkstemp replaces XXXXXX in place, so path names the created file for the later reads and the
    // unlink.
    char path[] = "/tmp/dk_rules_test_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only a.org, b.org, the 200-byte keyword and c.org are accepted, giving added 4. The CRLF
    // ending, the nonsense line, the twenty bad lines and the 100000-byte domain are all skipped.
    std::string text = "direct domain:a.org\r\nnonsense here\nblock domain:b.org\n";
    for (int i = 0; i < 20; ++i) text += "bad line " + std::to_string(i) + "\n";
    text += "direct keyword:" + std::string(200, 'k') + "\n";
    text += "block domain:" + std::string(100000, 'x') + "\n";  // too long for a name: skipped
    text += "direct domain:c.org";                               // no final newline
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    dk_rules_ptr rules = dk_rules_new();
    size_t added = 0;
    // A file with bad lines still returns 0, and the number of rules kept comes back through
    // added.
    ASSERT_EQ(dk_rules_add_file(rules.get(), path, "test", &added), 0);
    EXPECT_EQ(added, 4u);
    EXPECT_EQ(dk_rules_match(rules.get(), "www.a.org", 1), D);
    EXPECT_EQ(dk_rules_match(rules.get(), "b.org", 1), B);
    EXPECT_EQ(dk_rules_match(rules.get(), "c.org", 1), D);
    // The 300-k host contains the 200-k keyword, which shows the long keyword line was read whole.
    EXPECT_EQ(dk_rules_match(rules.get(), std::string(300, 'k') + ".org", 1), D);
    unlink(path);
    // Once the file is unlinked it cannot be read, so -1 comes back and the count stays at 4.
    EXPECT_EQ(dk_rules_add_file(rules.get(), path, "test"), -1);
    EXPECT_EQ(dk_rules_count(rules.get()), 4u);
}

}  // namespace

namespace {

// Past a handful, keywords are found through an index of their first bytes: the
// answers must stay those of a scan in rule order, short keywords and shared
// beginnings included.
TEST(ClientRules, ManyKeywordsMatchAsAScanWould) {
    // Twenty keywords with shared beginnings (ab, abc, abcd, abcde, abcdz), one-byte keywords and
    // punctuation.
    static constexpr const char* kKeywords[] = {"x",      "ab",   "abc",     "abcd",  "abcde", "abcdz", "track",
                                                "tracker", "ads",  "adserv",  "zz",    "q",     "mail",  "cdn1",
                                                "cdn",     "beta", "betamax", "e.co", "-",     "_x"};
    // The hosts include uppercase letters, one-byte names and an empty host, which contains no
    // keyword and so expects proxy.
    static constexpr const char* kHosts[] = {"www.example.com", "abcdz.org",  "tracker.net", "mail.cdn1.org",
                                             "betamax.tv",      "adservice.io", "qq.com",     "a-b.org",
                                             "ABCDE.org",       "site.e.com",  "nothing.net", "b",
                                             "z",               "_xy",         ""};
    dk_rules_ptr rules = dk_rules_new();
    for (size_t i = 0; i < std::size(kKeywords); ++i) {
        // Actions alternate by index, even positions direct and odd ones block, so the answer
        // shows which keyword matched first.
        const std::string line = std::string(i % 2 ? "block" : "direct") + " keyword:" + kKeywords[i];
        const char* error = nullptr;
        ASSERT_EQ(dk_rules_add(rules.get(), line, &error), 0) << line;
    }
    for (const char* host : kHosts) {
        SCOPED_TRACE(host);
        std::string lowered(host);
        // The reference scan lowercases the host itself, since matching ignores case.
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        dk_rule_action want = DK_RULE_PROXY;
        // Keywords are tried in rule order and the first substring hit decides. For abcdz.org,
        // "ab" at index 1 is found before "abcdz" at index 5, so the answer is block.
        for (size_t i = 0; i < std::size(kKeywords); ++i) {
            if (lowered.find(kKeywords[i]) != std::string::npos) {
                want = i % 2 ? DK_RULE_BLOCK : DK_RULE_DIRECT;
                break;
            }
        }
        EXPECT_EQ(dk_rules_match(rules.get(), host, 80), want);
    }
}

}  // namespace
