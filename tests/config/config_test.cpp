/*
 * Tests how the server's configuration record is filled. Each helper resets a dk_config to its
 * defaults and runs inih over text or a file, with dk_config_handler setting the record one key at
 * a time. While the parse runs, stderr is captured. The parser's return value is kept too: 0, or
 * the number of the first line that failed, whether from a refused value or from bad syntax. Table
 * tests mostly write a valid value first and the tested value on the next line, so a refusal shows
 * as the earlier value surviving.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <ini.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "config/capture.h"

namespace {

using namespace std::string_literals;

// Holds one load's outcome, so a test can check the record, the return code and the logged text
// together.
struct load_result {
    dk_config config;
    int rc;           // what ini_parse returned: 0, or the first rejected line
    std::string err;  // what was logged
};

// Resets before parsing, since the handler only overwrites keys that appear. The lambda runs the
// parse while stderr is redirected, so every logged refusal lands in err.
load_result load_text(const std::string& text) {
    load_result result{};
    dk_config_reset(&result.config);
    result.err =
        dk_capture_fd(2, [&] { result.rc = ini_parse_string(text.c_str(), dk_config_handler, &result.config); });
    return result;
}

// Through a real file, so that NUL bytes reach the reader too.
load_result load_file(const std::string& bytes) {
    // The bytes go through a real file because a string parse would stop at the first NUL. The
    // path is unlinked only after ini_parse has opened it by name.
    char path[] = "/tmp/dk_config_test_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    load_result result{};
    dk_config_reset(&result.config);
    result.err = dk_capture_fd(2, [&] { result.rc = ini_parse(path, dk_config_handler, &result.config); });
    unlink(path);
    return result;
}

constexpr const char* kListenError = "Parameter 'listen' should be like 0.0.0.0:3000";

TEST(ConfigTest, DefaultsAreTheDocumentedOnes) {
    dk_config config;
    // Every byte is set to 0x5a first, so any field that reset leaves alone shows up as garbage
    // rather than as a lucky zero.
    std::memset(&config, 0x5a, sizeof config);
    dk_config_reset(&config);
    EXPECT_STREQ(config.config_path, "drelk-server.conf");
    EXPECT_STREQ(config.listen_host, "0.0.0.0");
    EXPECT_EQ(config.listen_port, 7177);
    EXPECT_STREQ(config.psk, "");
    EXPECT_EQ(config.obfs, DK_OBFS_TYPE_NONE);
    EXPECT_FALSE(config.ipv6);
    // memcmp compares every byte, padding included, so this holds only if reset leaves the record
    // byte for byte equal to the global's starting state.
    EXPECT_EQ(std::memcmp(&config, &g_config, sizeof config), 0) << "g_config starts from the same defaults";
}

TEST(ConfigTest, SplitListenValues) {
    struct Case {
        const char* value;
        bool ok;
        const char* host;
        uint16_t port;
    };
    // The host buffer needs room for its terminator, so DK_LISTEN_HOST_SIZE - 1 characters fit and
    // DK_LISTEN_HOST_SIZE are refused.
    const std::string too_long_host = std::string(DK_LISTEN_HOST_SIZE, 'h') + ":80";
    const std::string longest_host = std::string(DK_LISTEN_HOST_SIZE - 1, 'h') + ":80";
    const Case cases[] = {
        {"0.0.0.0:3000", true, "0.0.0.0", 3000},
        {"0.0.0.0:65535", true, "0.0.0.0", 65535},
        {"a:1", true, "a", 1},
        {":::3000", true, "::", 3000},
        {"fe80::1%eth0:443", true, "fe80::1%eth0", 443},
        {"[::1]:3000", true, "[::1]", 3000},  // brackets are left for the listener to refuse
        {"1.2.3.4:3000abc", true, "1.2.3.4", 3000},
        {"1.2.3.4: 80", true, "1.2.3.4", 80},
        {"1.2.3.4:+80", true, "1.2.3.4", 80},
        {"1.2.3.4:80:90", true, "1.2.3.4:80", 90},
        {longest_host.c_str(), true, nullptr, 80},
        {"0.0.0.0:0", false, nullptr, 0},
        {"0.0.0.0:65536", false, nullptr, 0},
        {"0.0.0.0:-80", false, nullptr, 0},
        {"0.0.0.0:99999999999999999999999", false, nullptr, 0},
        {"0.0.0.0:abc", false, nullptr, 0},
        {"7177", false, nullptr, 0},
        {":7177", false, nullptr, 0},
        {"127.0.0.1:", false, nullptr, 0},
        {"::", false, nullptr, 0},
        {"a:", false, nullptr, 0},
        {"", false, nullptr, 0},
        {too_long_host.c_str(), false, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        char host[DK_LISTEN_HOST_SIZE];
        // Sentinel values: a refusal must leave both outputs exactly as they were.
        std::strcpy(host, "untouched");
        uint16_t port = 4321;
        const int rc = dk_split_listen(c.value, host, &port);
        if (c.ok) {
            EXPECT_EQ(rc, 0);
            if (c.host != nullptr) {
                EXPECT_STREQ(host, c.host);
            }
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(host, "untouched");
            EXPECT_EQ(port, 4321);
        }
    }
}

TEST(ConfigTest, RejectedListenKeepsThePreviousAddress) {
    struct Case {
        const char* name;
        const char* text;
        const char* host;
        uint16_t port;
        int errors;
        int first_rejected_line;
    };
    const Case cases[] = {
        {"default stays", "[drelk-server]\nlisten = 7177\n", "0.0.0.0", 7177, 1, 2},
        {"earlier line stays", "[drelk-server]\nlisten = 127.0.0.1:3000\nlisten = 127.0.0.1:\n", "127.0.0.1", 3000, 1,
         3},
        {"later line wins", "[drelk-server]\nlisten = 0.0.0.0:0\nlisten = :::3000\n", "::", 3000, 1, 2},
        {"each rejection reported", "[drelk-server]\nlisten = :1\nlisten = x:65536\n", "0.0.0.0", 7177, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const load_result r = load_text(c.text);
        EXPECT_STREQ(r.config.listen_host, c.host);
        EXPECT_EQ(r.config.listen_port, c.port);
        int errors = 0;
        // Counts every occurrence by restarting the search one byte past the last hit.
        for (size_t at = r.err.find(kListenError); at != std::string::npos; at = r.err.find(kListenError, at + 1)) {
            ++errors;
        }
        EXPECT_EQ(errors, c.errors) << r.err;
        EXPECT_NE(r.err.find("[server_main] <ERR> "), std::string::npos) << r.err;
        EXPECT_EQ(r.rc, c.first_rejected_line);
    }
}

TEST(ConfigTest, ObfsValues) {
    struct Case {
        const char* value;
        dk_obfs_type obfs;
        const char* message;  // null: nothing logged
    };
    // Every case starts from obfs = http, so a value has to switch it off actively.
    const Case cases[] = {
        {"http", DK_OBFS_TYPE_HTTP, nullptr},
        {"off", DK_OBFS_TYPE_NONE, nullptr},
        {"tls", DK_OBFS_TYPE_NONE, nullptr},
        {"HTTP", DK_OBFS_TYPE_HTTP, "Unknown obfs type: HTTP"},
        {"Off", DK_OBFS_TYPE_HTTP, "Unknown obfs type: Off"},
        {"websocket", DK_OBFS_TYPE_HTTP, "Unknown obfs type: websocket"},
        {"", DK_OBFS_TYPE_HTTP, "Unknown obfs type: \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const load_result r = load_text(std::string("[drelk-server]\nobfs = http\nobfs = ") + c.value + "\n");
        EXPECT_EQ(r.config.obfs, c.obfs);
        if (c.message == nullptr) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.rc, 0);
        } else {
            // For the empty value, the message must end right after the colon and blank.
            EXPECT_NE(r.err.find(std::string("[server_main] <ERR> ") + c.message), std::string::npos) << r.err;
            EXPECT_EQ(r.rc, 3);
        }
    }
}

// The cases fit a first-character rule: y, Y, t, T or 1 read as true. Anything else, "on" and
// empty included, reads as false, and no value is ever logged.
TEST(ConfigTest, Ipv6Values) {
    struct Case {
        const char* value;
        bool ipv6;
    };
    const Case cases[] = {
        {"yes", true}, {"true", true}, {"1", true},    {"True", true},    {"Y", true},  {"t", true},
        {"T", true},   {"on", false},  {"no", false},  {"false", false},  {"0", false}, {"", false},
        {"N", false},  {"2", false},   {"off", false}, {"enable", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Starts from true for the false cases and from false for the true ones.
        const char* before = c.ipv6 ? "no" : "yes";
        const load_result r = load_text(std::string("[drelk-server]\nipv6 = ") + before + "\nipv6 = " + c.value + "\n");
        EXPECT_EQ(r.config.ipv6, c.ipv6);
        EXPECT_EQ(r.err, "");
    }
}

// How the file syntax decides what reaches the handler, seen through "psk".
TEST(ConfigTest, PskAsTheReaderDeliversIt) {
    struct Case {
        const char* name;
        std::string text;
        const char* psk;
    };
    // A semicolon ends the value only after a blank, and a hash never does. A continuation line
    // replaces the value rather than appending to it, and an empty value clears it. Section and
    // key names match case-sensitively.
    const Case cases[] = {
        {"plain", "[drelk-server]\npsk = secret\n", "secret"},
        {"colon separator", "[drelk-server]\npsk : secret\n", "secret"},
        {"second line wins, shorter", "[drelk-server]\npsk = a-long-first-key\npsk = b\n", "b"},
        {"blanks trimmed", "[drelk-server]\n   psk   =   with inner space \t \n", "with inner space"},
        {"inline comment after blank", "[drelk-server]\npsk = abc ;comment\n", "abc"},
        {"semicolon inside value", "[drelk-server]\npsk = abc;def\n", "abc;def"},
        {"hash is part of the value", "[drelk-server]\npsk = abc #def\n", "abc #def"},
        {"separator inside value", "[drelk-server]\npsk = a=b:c\n", "a=b:c"},
        {"continuation replaces", "[drelk-server]\npsk = first\n  second\n", "second"},
        {"comment lines", "; psk = no\n# psk = no\n[drelk-server]\n;psk = no\npsk = yes\n", "yes"},
        {"BOM skipped", "\xEF\xBB\xBF[drelk-server]\npsk = bom\n", "bom"},
        {"CRLF line ends", "[drelk-server]\r\npsk = crlf\r\n", "crlf"},
        {"no section", "psk = orphan\n", ""},
        {"other section", "[other]\npsk = theirs\n", ""},
        {"section name is case-sensitive", "[Drelk-server]\npsk = no\n", ""},
        {"key name is case-sensitive", "[drelk-server]\nPSK = no\n", ""},
        {"section switch ends ours", "[drelk-server]\npsk = ours\n[other]\npsk = theirs\n", "ours"},
        {"empty value", "[drelk-server]\npsk = old\npsk =\n", ""},
        {"unknown key ignored", "[drelk-server]\ncipher = aes\npsk = k\n", "k"},
        {"malformed lines skipped", "[drelk-server]\nnonsense\n[broken\npsk = k\n", "k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const load_result r = load_text(c.text);
        EXPECT_STREQ(r.config.psk, c.psk);
        EXPECT_EQ(r.err, "") << "these lines are never reported";
    }
}

// Lines are read 199 bytes at a time: the rest of a longer line is a line of its own.
TEST(ConfigTest, LongLinesAreSplitAt199Bytes) {
    {
        SCOPED_TRACE("the tail of a long comment is read as a key");
        // A semicolon plus 198 x's fills 199 bytes, so "psk = tail" is read as a separate line and
        // applied.
        const load_result r = load_text("[drelk-server]\n;" + std::string(198, 'x') + "psk = tail\n");
        EXPECT_STREQ(r.config.psk, "tail");
    }
    {
        SCOPED_TRACE("a long value is cut and its tail is a malformed line");
        const load_result r = load_text("[drelk-server]\npsk = " + std::string(250, 'a') + "\n");
        EXPECT_EQ(std::string(r.config.psk), std::string(199 - 6, 'a'));
        EXPECT_EQ(r.rc, 3);
    }
    {
        SCOPED_TRACE("a tail that starts with a blank continues the key");
        // The first read ends right after the 193 a's. The rest, " tail", starts with a blank and
        // is taken as a continuation that replaces the value.
        const load_result r = load_text("[drelk-server]\npsk = " + std::string(193, 'a') + " tail\n");
        EXPECT_STREQ(r.config.psk, "tail");
    }
    {
        SCOPED_TRACE("199 bytes with the newline is still one line");
        // Six bytes of "psk = ", 192 b's and the newline make exactly 199.
        const std::string value(199 - 7, 'b');
        const load_result r = load_text("[drelk-server]\npsk = " + value + "\n");
        EXPECT_EQ(std::string(r.config.psk), value);
        EXPECT_EQ(r.rc, 0);
    }
}

// Odd and hostile files must load without a crash and leave a usable record.
TEST(ConfigTest, OddFilesNeverBreakTheRecord) {
    // Covers empty files, partial or doubled BOMs, unclosed or overlong sections, separator-only
    // lines, bare CRs, high bytes and embedded NULs. The s suffix keeps the NULs inside these
    // strings.
    std::vector<std::string> files = {
        "",
        "\xEF\xBB\xBF",
        "\xEF\xBB\xBF\xEF\xBB\xBF[drelk-server]\npsk = x\n",
        "\xEF\xBB",
        "[",
        "]",
        "=",
        "=value\n:\n",
        "[drelk-server",
        "[" + std::string(300, 's') + "]\npsk = x\n",
        "[drelk-server]\n" + std::string(300, '=') + "\n",
        "[drelk-server]\n" + std::string(1000, ':') + "\n",
        "[drelk-server]\n" + std::string(300, ' ') + "psk = spaced\n",
        "[drelk-server]\n" + std::string(60, 'k') + " = long name\n",
        "[drelk-server]\n  orphan continuation\n",
        "[drelk-server]\nlisten = " + std::string(190, ':') + "\n",
        "[drelk-server]\nlisten = " + std::string(190, '9') + "\n",
        "[drelk-server]\nlisten = ;\nobfs = ;\nipv6 = ;\npsk = ;\n",
        "[drelk-server]\npsk = a\n" + std::string(20, '\n') + "\t\t\n  \n",
        "[drelk-server]\npsk\0= hidden\n"s,
        "[drelk-server]\n\0\0\0\npsk = after-nul\n"s,
        "[drelk-server]\npsk = \xff\xfe\x01\x02\x7f\n",
        "[drelk-server]\r\r\r\npsk = \r\n",
        "[drelk-server]\nlisten = 0.0.0.0:1\n" + std::string(5000, 'x'),
    };
    // And seeded noise over the characters the syntax cares about.
    std::mt19937 rng(7177);
    // As a std::string literal the NUL is kept as one of the drawn characters instead of ending
    // the alphabet.
    const std::string alphabet =
        "[]=:;# \t\r\n\xEF\xBB\xBF\x00\xff"
        "drelk-servpsklistenobfsipv6http0123456789."s;
    // The fixed seed makes all 300 inputs, each up to 699 bytes, identical on every run. Even ones
    // start with the section header so the noise reaches the handler.
    for (int i = 0; i < 300; ++i) {
        std::string noise = i % 2 == 0 ? "[drelk-server]\n" : "";
        const size_t length = rng() % 700;
        for (size_t j = 0; j < length; ++j) noise += alphabet[rng() % alphabet.size()];
        files.push_back(noise);
    }

    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE("file " + std::to_string(i));
        const load_result r = load_file(files[i]);
        // A negative return would mean the file could not be opened or memory ran out, not that a
        // line was bad.
        EXPECT_GE(r.rc, 0);
        // Each string must end inside its array, and the port can't be 0 since listen refuses 0.
        // The file never changes config_path.
        EXPECT_LT(strnlen(r.config.psk, sizeof r.config.psk), sizeof r.config.psk);
        EXPECT_LT(strnlen(r.config.listen_host, sizeof r.config.listen_host), sizeof r.config.listen_host);
        EXPECT_GE(r.config.listen_port, 1);
        EXPECT_TRUE(r.config.obfs == DK_OBFS_TYPE_NONE || r.config.obfs == DK_OBFS_TYPE_HTTP);
        EXPECT_STREQ(r.config.config_path, "drelk-server.conf");
    }
}

// Only the first character counts. With default yes, n or N answers no; with default no, y or Y
// answers yes. Anything else, a leading blank or NUL included, gives the default, as does empty
// input.
TEST(ConfigTest, AskYesNoDecidesOnTheFirstCharacter) {
    struct Case {
        std::string input;
        bool default_yes;
        bool answer;
    };
    const Case cases[] = {
        {"", true, true},       {"\n", true, true},           {"n\n", true, false},  {"N", true, false},
        {"no\n", true, false},  {"nope, yes\n", true, false}, {"y\n", true, true},   {"x\n", true, true},
        {" n\n", true, true},   {"", false, false},           {"\n", false, false},  {"y\n", false, true},
        {"Y", false, true},     {"yes\n", false, true},       {"n\n", false, false}, {"x\n", false, false},
        {" y\n", false, false}, {"\0y\n"s, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input '" + c.input + "' default " + (c.default_yes ? "yes" : "no"));
        FILE* in = tmpfile();
        ASSERT_NE(in, nullptr);
        fwrite(c.input.data(), 1, c.input.size(), in);
        rewind(in);
        EXPECT_EQ(dk_ask_yes_no(c.default_yes, in), c.answer);
        fclose(in);
    }
}

// The first call must consume the whole first line so the second call sees "yes".
TEST(ConfigTest, AskYesNoConsumesExactlyOneLine) {
    FILE* in = tmpfile();
    ASSERT_NE(in, nullptr);
    fputs("nope, really not\nyes\n", in);
    rewind(in);
    EXPECT_FALSE(dk_ask_yes_no(true, in));
    EXPECT_TRUE(dk_ask_yes_no(false, in)) << "the second answer is read from the second line";
    EXPECT_TRUE(dk_ask_yes_no(true, in)) << "end of input means the default";
    fclose(in);
}

// The metrics endpoint's address: a numeric host (IPv6 in brackets or not) and a
// port from 0 (the system picks) to 65535; anything else is refused and leaves the
// previous address. auth_log and access_log read yes/no like ipv6, off by default.
TEST(ConfigTest, MetricsAndOperatorLogKeys) {
    struct Case {
        const char* value;
        const char* host;  // null: refused, 127.0.0.1:9 stays
        uint16_t port;
    };
    // Unlike listen, brackets are stripped from an IPv6 host and port 0 is allowed. Trailing junk
    // such as "12ab" is refused, and so are empty brackets.
    const Case cases[] = {
        {"127.0.0.1:9177", "127.0.0.1", 9177},
        {"0.0.0.0:0", "0.0.0.0", 0},
        {"[::1]:9177", "::1", 9177},
        {":::9177", "::", 9177},
        {"127.0.0.1:65535", "127.0.0.1", 65535},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {":9177", nullptr, 0},
        {"127.0.0.1", nullptr, 0},
        {"127.0.0.1:-1", nullptr, 0},
        {"127.0.0.1:12ab", nullptr, 0},
        {"[]:9177", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const load_result r =
            load_text(std::string("[drelk-server]\nmetrics = 127.0.0.1:9\nmetrics = ") + c.value + "\n");
        if (c.host != nullptr) {
            EXPECT_STREQ(r.config.metrics_host, c.host);
            EXPECT_EQ(r.config.metrics_port, c.port);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_STREQ(r.config.metrics_host, "127.0.0.1");
            EXPECT_EQ(r.config.metrics_port, 9);
            EXPECT_NE(r.err.find("Parameter 'metrics' should be like 127.0.0.1:9177"), std::string::npos) << r.err;
        }
    }
    const load_result defaults = load_text("[drelk-server]\n");
    EXPECT_STREQ(defaults.config.metrics_host, "");
    EXPECT_FALSE(defaults.config.auth_log);
    EXPECT_FALSE(defaults.config.access_log);
    const load_result on = load_text("[drelk-server]\nauth_log = yes\naccess_log = true\n");
    EXPECT_TRUE(on.config.auth_log);
    EXPECT_TRUE(on.config.access_log);
}

}  // namespace

TEST(ConfigTest, WorkersValues) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // "auto" should equal the number of CPUs in this process's affinity mask, so the expected
    // value is read the same way.
    const auto cpus = static_cast<uint32_t>(CPU_COUNT(&set));
    struct Case {
        const char* value;
        uint32_t workers;  // after "workers = 3" and then this line
        bool accepted;
    };
    const Case cases[] = {
        {"1", 1, true},     {"2", 2, true},     {"256", 256, true}, {"auto", cpus, true}, {"0", 3, false},
        {"257", 3, false},  {"-1", 3, false},   {"2x", 3, false},   {"", 3, false},       {"Auto", 3, false},
        {" 4", 4, true},  // strtol reads leading blanks; inih trims them anyway
    };
    EXPECT_EQ(load_text("[drelk-server]\n").config.workers, 1u) << "one loop unless asked";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const load_result r = load_text(std::string("[drelk-server]\nworkers = 3\nworkers = ") + c.value + "\n");
        EXPECT_EQ(r.config.workers, c.workers);
        if (c.accepted) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find("[server_main] <ERR> Parameter 'workers' should be auto or a number from 1 to 256"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.rc, 3);
        }
    }
}

// The accepted range is 0 to 64, with no "auto". A refusal keeps the earlier 3 and logs the
// message.
TEST(ConfigTest, KeyThreadsValues) {
    struct Case {
        const char* value;
        uint32_t threads;  // after "key_threads = 3" and then this line
        bool accepted;
    };
    const Case cases[] = {
        {"0", 0, true}, {"1", 1, true}, {"64", 64, true}, {"65", 3, false}, {"-1", 3, false}, {"2x", 3, false},
        {"", 3, false}, {"auto", 3, false},
    };
    EXPECT_EQ(load_text("[drelk-server]\n").config.key_threads, 0u) << "every derivation on the loop unless asked";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const load_result r = load_text(std::string("[drelk-server]\nkey_threads = 3\nkey_threads = ") + c.value + "\n");
        EXPECT_EQ(r.config.key_threads, c.threads);
        if (c.accepted) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find("[server_main] <ERR> Parameter 'key_threads' should be a number from 0 to 64"),
                      std::string::npos)
                << r.err;
        }
    }
}
