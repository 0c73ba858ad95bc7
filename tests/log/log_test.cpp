#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "log/log_internal.h"

namespace {

// Captures what is written to standard error while `fn` runs.
template <class Fn>
std::string capture_stderr(Fn fn) {
    fflush(stderr);
    char path[] = "/tmp/dk_log_test_XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    lseek(fd, 0, SEEK_SET);
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, n);
    close(fd);
    unlink(path);
    return out;
}

class LogTest : public ::testing::Test {
protected:
    void TearDown() override {
        dk_log_set_mask(DK_LOG_DEFAULT_MASK);
        dk_log_reset_repeats();
    }
};

std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t end; (end = out.find('\n', from)) != std::string::npos; from = end + 1) {
        lines.push_back(out.substr(from, end - from));
    }
    EXPECT_EQ(from, out.size()) << "output does not end in a newline";
    return lines;
}

// The message part of a line: what follows "<LEVEL> ".
std::string message_of(const std::string& line) {
    size_t at = line.find("> ");
    return at == std::string::npos ? line : line.substr(at + 2);
}

TEST_F(LogTest, LevelNamesMapToMasks) {
    struct Case {
        const char* name;
        int mask;
    };
    const Case cases[] = {
        {"error", 2},   {"warning", 6}, {"notify", 14}, {"info", 30}, {"verbose", 62},
        {"trace", 126}, {"INFO", 0},    {"", 0},        {"inf", 0},   {"infos", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dk_log_mask_from_name(c.name), c.mask);
    }
}

TEST_F(LogTest, MaskDecidesWhatIsWritten) {
    struct Case {
        const char* name;
        int mask;
        int level;
        bool written;
    };
    const Case cases[] = {
        {"default hides INFO", DK_LOG_DEFAULT_MASK, DK_LOG_INFO, false},
        {"default shows ERR", DK_LOG_DEFAULT_MASK, DK_LOG_ERR, true},
        {"default shows WARN", DK_LOG_DEFAULT_MASK, DK_LOG_WARN, true},
        {"default shows NOTIFY", DK_LOG_DEFAULT_MASK, DK_LOG_NOTIFY, true},
        {"error hides WARN", 2, DK_LOG_WARN, false},
        {"trace shows TRACE", 126, DK_LOG_TRACE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dk_log_set_mask(c.mask);
        std::string out = capture_stderr([&] { dk_log("t", c.level, "msg %d", 1); });
        EXPECT_EQ(!out.empty(), c.written) << out;
    }
}

TEST_F(LogTest, LineFormatWithAndWithoutTag) {
    dk_log_set_mask(126);
    std::string out = capture_stderr([] {
        dk_log("server_main", DK_LOG_NOTIFY, "hello %s", "world");
        dk_log(nullptr, DK_LOG_TRACE, "no tag");
        dk_log("x", 3, "combined bits");
        dk_log("x", DK_LOG_WARN, "two\nlines");
    });
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";
    std::regex expected("^" + stamp + R"( \[server_main\] <NOTIFY> hello world\n)" +  //
                        stamp + R"( <TRACE> no tag\n)" +                              //
                        stamp + R"( \[x\] <UNKNOWN> combined bits\n)" +               //
                        stamp + R"( \[x\] <WARN> two\\x0alines\n$)");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

// Control bytes from peers (host names, error texts) cannot start a line of their own
// or reach the terminal; everything else is written as it is.
TEST_F(LogTest, ControlBytesAreEscaped) {
    struct Case {
        const char* name;
        const char* tag;
        const char* text;
        const char* expected;  // the line from the tag on
    };
    const Case cases[] = {
        {"newline", "t", "a\nb", "[t] <NOTIFY> a\\x0ab"},
        {"carriage return", "t", "a\rb", "[t] <NOTIFY> a\\x0db"},
        {"forged line", "t", "evil.com\n2026-01-01 00:00:00.000000 [server_main] <ERR> fake",
         "[t] <NOTIFY> evil.com\\x0a2026-01-01 00:00:00.000000 [server_main] <ERR> fake"},
        {"terminal escape", "t", "\x1b[31mred\x1b[0m", "[t] <NOTIFY> \\x1b[31mred\\x1b[0m"},
        {"delete", "t", "a\x7f", "[t] <NOTIFY> a\\x7f"},
        {"tab", "t", "a\tb", "[t] <NOTIFY> a\\x09b"},
        {"edges of the range", "t", "\x01\x1f \x7e\x80", "[t] <NOTIFY> \\x01\\x1f ~\x80"},
        {"UTF-8 untouched", "t", "caf\xc3\xa9 \xe2\x9c\x93", "[t] <NOTIFY> caf\xc3\xa9 \xe2\x9c\x93"},
        {"backslash untouched", "t", "C:\\x", "[t] <NOTIFY> C:\\x"},
        {"tag escaped", "tun\nnel\x1b", "x", "[tun\\x0anel\\x1b] <NOTIFY> x"},
        {"null tag", nullptr, "a\nb", "<NOTIFY> a\\x0ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = capture_stderr([&] { dk_log(c.tag, DK_LOG_NOTIFY, "%s", c.text); });
        ASSERT_EQ(lines_of(out).size(), 1u) << out;
        // Date, time and microseconds take 26 bytes and a space.
        EXPECT_EQ(out.substr(27), std::string(c.expected) + "\n");
    }
}

// Each line leaves in one write: a SOCK_SEQPACKET socket on fd 2 keeps the
// boundaries of writes, so every packet must be exactly one whole line.
TEST_F(LogTest, EachLineIsOneWrite) {
    struct Case {
        const char* name;
        std::string text;
        bool cut;
    };
    const Case cases[] = {
        {"short", "hello", false},
        {"with newlines", "a\nb\nc", false},
        {"long", std::string(10000, 'x'), true},
        {"long, all escaped", std::string(3000, '\n'), true},
        {"just fits", std::string(DK_LOG_LINE_MAX - 1 - 27 - 13, 'y'), false},  // prefix "[t] <NOTIFY> "
    };
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    int saved = dup(2);
    dup2(pair[0], 2);
    for (const auto& c : cases) dk_log("t", DK_LOG_NOTIFY, "%s", c.text.c_str());
    dup2(saved, 2);
    close(saved);
    close(pair[0]);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char packet[2 * DK_LOG_LINE_MAX];
        ssize_t n = recv(pair[1], packet, sizeof packet, MSG_DONTWAIT);
        ASSERT_GT(n, 0);
        std::string line(packet, static_cast<size_t>(n));
        EXPECT_LE(line.size(), DK_LOG_LINE_MAX);
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "not one whole line";
        const std::string mark = std::string(DK_LOG_TRUNCATED_MARK) + "\n";
        const bool ends_in_mark =
            line.size() >= mark.size() && line.compare(line.size() - mark.size(), mark.size(), mark) == 0;
        EXPECT_EQ(ends_in_mark, c.cut);
        if (c.cut) {
            // Cut between escapes, never inside one, so up to three bytes stay unused.
            EXPECT_GT(line.size(), DK_LOG_LINE_MAX - 4);
            std::string body = message_of(line.substr(0, line.size() - mark.size()));
            if (c.text[0] == '\n') {
                EXPECT_EQ(body.size() % 4, 0u);
            }
        } else {
            EXPECT_EQ(message_of(line), c.text == "a\nb\nc" ? "a\\x0ab\\x0ac\n" : c.text + "\n");
        }
    }
    char rest[16];
    EXPECT_EQ(recv(pair[1], rest, sizeof rest, MSG_DONTWAIT), 0) << "more packets than lines";
    close(pair[1]);
}

uint64_t g_fake_now = 0;
uint64_t fake_clock() noexcept { return g_fake_now; }

// Repeats counted against a clock the test moves by hand.
class LogRepeatTest : public LogTest {
protected:
    void SetUp() override {
        g_fake_now = 1'000'000'000'000;
        dk_log_set_clock(fake_clock);
        dk_log_reset_repeats();
    }
    void TearDown() override {
        LogTest::TearDown();
        dk_log_set_clock(nullptr);
    }
};

// A flood of one WARN message: the first 20 lines as ever, the rest counted and
// reported once the window is over, ahead of the next line of that message.
TEST_F(LogRepeatTest, FloodOfOneWarningIsCutAndCounted) {
    std::string out = capture_stderr([] {
        for (int i = 0; i < 100; ++i) dk_log("server_tunnel-7", DK_LOG_WARN, "Decryption failed, from: %s", "10.0.0.1");
        g_fake_now += DK_LOG_REPEAT_WINDOW_NS - 1;
        dk_log("server_tunnel-8", DK_LOG_WARN, "Decryption failed, from: %s", "10.0.0.2");  // still the same window
        g_fake_now += 1;
        dk_log("server_tunnel-9", DK_LOG_WARN, "Decryption failed, from: %s", "10.0.0.3");
    });
    std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 22u) << out;
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(lines[i].substr(27), "[server_tunnel-7] <WARN> Decryption failed, from: 10.0.0.1");
    }
    EXPECT_EQ(lines[20].substr(27), "<WARN> Suppressed 81 repeats of: Decryption failed, from: %s");
    EXPECT_EQ(lines[21].substr(27), "[server_tunnel-9] <WARN> Decryption failed, from: 10.0.0.3");
}

// Only WARN and ERR are limited; a level the operator asked for comes whole.
TEST_F(LogRepeatTest, OnlyWarningsAndErrorsAreLimited) {
    struct Case {
        const char* name;
        int level;
        size_t written;
    };
    const Case cases[] = {
        {"ERR", DK_LOG_ERR, 20},    {"WARN", DK_LOG_WARN, 20},    {"NOTIFY", DK_LOG_NOTIFY, 100},
        {"INFO", DK_LOG_INFO, 100}, {"TRACE", DK_LOG_TRACE, 100},
    };
    dk_log_set_mask(126);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dk_log_reset_repeats();
        std::string out = capture_stderr([&] {
            for (int i = 0; i < 100; ++i) dk_log("t", c.level, "repeat %d", i);
        });
        EXPECT_EQ(lines_of(out).size(), c.written) << out;
    }
}

// Each format has its own budget, and a flood that stops is still reported when
// any other warning or error comes after its window.
TEST_F(LogRepeatTest, FormatsCountApart) {
    std::string out = capture_stderr([] {
        for (int i = 0; i < 30; ++i) {
            dk_log("t", DK_LOG_WARN, "first %d", i);
            dk_log("t", DK_LOG_WARN, "second %d", i);
            dk_log("t", DK_LOG_ERR, "first %d", i);  // same text, other level: its own key
        }
        g_fake_now += DK_LOG_REPEAT_WINDOW_NS;
        dk_log("t", DK_LOG_ERR, "something else");
    });
    std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 3 * 20 + 3 + 1u) << out;
    std::vector<std::string> reports(lines.begin() + 60, lines.begin() + 63);
    for (auto& r : reports) r = r.substr(27);
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports, (std::vector<std::string>{"<ERR> Suppressed 10 repeats of: first %d",
                                                 "<WARN> Suppressed 10 repeats of: first %d",
                                                 "<WARN> Suppressed 10 repeats of: second %d"}));
    EXPECT_EQ(message_of(lines[63]), "something else");
}

// A hundred messages taking turns (more than the program has warning and error
// sites) each keep their own count: none pushes another out and so resets its budget.
TEST_F(LogRepeatTest, ManyFormatsTakingTurnsKeepTheirBudgets) {
    constexpr int kFormats = 100;
    std::vector<std::string> formats;
    for (int i = 0; i < kFormats; ++i) formats.push_back("format " + std::to_string(i) + " %d");
    std::string out = capture_stderr([&] {
        for (int round = 0; round < 25; ++round) {
            for (const auto& f : formats) dk_log("t", DK_LOG_WARN, f.c_str(), round);
        }
        g_fake_now += DK_LOG_REPEAT_WINDOW_NS;
        dk_log("t", DK_LOG_ERR, "after");
    });
    std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 20u * kFormats + kFormats + 1) << out.substr(0, 4000);
    for (size_t i = 0; i < lines.size() - 1; ++i) {
        const bool report = message_of(lines[i]).rfind("Suppressed 5 repeats of: format ", 0) == 0;
        EXPECT_EQ(report, i >= 20 * kFormats) << lines[i];
    }
    EXPECT_EQ(message_of(lines.back()), "after");
}

// More formats than slots: a key pushed out reports what it held back, so no count
// is lost, and the table never grows.
TEST_F(LogRepeatTest, FormatsBeyondTheTableLoseNoCount) {
    constexpr int kFormats = 4 * DK_LOG_REPEAT_SLOTS;
    std::vector<std::string> formats;
    for (int i = 0; i < kFormats; ++i) formats.push_back("format " + std::to_string(i) + " %d");
    std::string out = capture_stderr([&] {
        for (const auto& f : formats) {
            for (int i = 0; i < 25; ++i) dk_log("t", DK_LOG_WARN, f.c_str(), i);
        }
        g_fake_now += DK_LOG_REPEAT_WINDOW_NS;
        dk_log("t", DK_LOG_ERR, "after");
    });
    unsigned long long suppressed = 0;
    size_t ordinary = 0;
    for (const auto& line : lines_of(out)) {
        unsigned long long n;
        if (std::sscanf(message_of(line).c_str(), "Suppressed %llu repeats of:", &n) == 1) {
            suppressed += n;
        } else {
            ++ordinary;
        }
    }
    EXPECT_EQ(suppressed, 5u * kFormats);
    EXPECT_EQ(ordinary, 20u * kFormats + 1);
}

}  // namespace
