#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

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
    void TearDown() override { dk_log_set_mask(DK_LOG_DEFAULT_MASK); }
};

TEST_F(LogTest, LevelNamesMapToMasks) {
    struct Case {
        const char* name;
        int mask;
    };
    const Case cases[] = {
        {"error", 2}, {"warning", 6}, {"notify", 14}, {"info", 30}, {"verbose", 62}, {"trace", 126},
        {"INFO", 0},  {"", 0},        {"inf", 0},     {"infos", 0},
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
                        stamp + R"( \[x\] <WARN> two\nlines\n$)");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

}  // namespace
