/*
 * Checks how the config loader reads [user NAME] sections and their limits, and which files
 * dk_user_list_check refuses with a start-up message. The load helper writes the text to a
 * temporary file and runs dk_config_load with stderr captured. It then deletes the file and checks
 * the user list against the main psk, so each test sees both the parse result and the verdict.
 * Unit parsing is tested on its own, and a last test shows the plain inih handler leaves user
 * sections alone.
 */
#include "config/users.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "config/capture.h"
#include "config/config.h"

namespace {

// One load's outcome: the parsed config and users, the loader's return code, the check's message
// (empty when the file can serve) and whatever the loader wrote to stderr.
struct loaded {
    dk_config config;
    dk_user_list users;
    int rc;
    std::string problem;  // dk_user_list_check's verdict
    std::string err;
};

// The config starts from dk_config_reset's values. The check runs after the file is gone and
// compares every user psk with the main psk read in the same load.
loaded load(const std::string& text) {
    char path[] = "/tmp/dk_users_config_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    loaded result{};
    dk_config_reset(&result.config);
    result.err = dk_capture_fd(2, [&] { result.rc = dk_config_load(path, &result.config, &result.users); });
    unlink(path);
    result.problem = dk_user_list_check(result.users, result.config.psk);
    return result;
}

TEST(UsersConfig, UnitsFollowTheirOwnPowers) {
    struct unit_case {
        const char* text;
        bool rate_ok;
        uint64_t rate;
        bool quota_ok;
        uint64_t quota;
    };
    // Rates count in powers of 1000 and quotas in powers of 1024, in either case: 8k is a rate of
    // 8000 but a quota of 8192. T is a quota unit only, and 2000G passes as a quota but fails as a
    // rate. Signs, spaces, other suffixes and values past 64 bits fail both.
    constexpr unit_case kCases[] = {
        {"0", true, 0, true, 0},
        {"1500", true, 1500, true, 1500},
        {"20M", true, 20000000, true, 20ull << 20},
        {"20m", true, 20000000, true, 20ull << 20},
        {"8k", true, 8000, true, 8192},
        {"1G", true, 1000000000, true, 1ull << 30},
        {"2T", false, 0, true, 2ull << 40},
        {"", false, 0, false, 0},
        {"M", false, 0, false, 0},
        {"-1", false, 0, false, 0},
        {" 5", false, 0, false, 0},
        {"5 M", false, 0, false, 0},
        {"5MB", false, 0, false, 0},
        {"5X", false, 0, false, 0},
        {"99999999999999999999", false, 0, false, 0},
        {"2000G", false, 0, true, 2000ull << 30},  // over 1 Tbit/s
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // Both start at 77, so a parse that reports success without writing its output fails the
        // compare.
        uint64_t rate = 77, quota = 77;
        EXPECT_EQ(dk_parse_rate(c.text, &rate), c.rate_ok);
        if (c.rate_ok) {
            EXPECT_EQ(rate, c.rate);
        }
        EXPECT_EQ(dk_parse_quota(c.text, &quota), c.quota_ok);
        if (c.quota_ok) {
            EXPECT_EQ(quota, c.quota);
        }
    }
}

TEST(UsersConfig, UserSectionsAreReadWithTheirLimits) {
    // User sections come both before and after [drelk-server]; both users are kept in file order,
    // and the server section still fills the main config.
    const loaded r = load(
        "[user alice]\npsk = alice-key\nrate = 20M\nquota = 100G\nmax_tunnels = 64\nmax_addresses = 3\n"
        "listen = [::]:8390\n"
        "[drelk-server]\npsk = main-key\nstate = /var/lib/drelk/state\npid_file = /run/drelk.pid\n"
        "[user bob.b-2_x]\npsk = bob-key\nenabled = no\n");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.problem, "");
    ASSERT_EQ(r.users.users.size(), 2u);
    const dk_user_settings& alice = r.users.users[0];
    EXPECT_EQ(alice.name, "alice");
    EXPECT_EQ(alice.psk, "alice-key");
    EXPECT_EQ(alice.rate_bps, 20000000u);
    EXPECT_EQ(alice.quota_bytes, 100ull << 30);
    EXPECT_EQ(alice.max_tunnels, 64u);
    EXPECT_EQ(alice.max_addresses, 3u);
    EXPECT_TRUE(alice.enabled);
    EXPECT_EQ(alice.listen, "[::]:8390");
    EXPECT_EQ(r.users.users[1].listen, "") << "the main port";
    EXPECT_EQ(r.users.users[1].name, "bob.b-2_x");
    EXPECT_FALSE(r.users.users[1].enabled);
    EXPECT_STREQ(r.config.psk, "main-key");
    EXPECT_STREQ(r.config.state_path, "/var/lib/drelk/state");
    EXPECT_STREQ(r.config.pid_file, "/run/drelk.pid");
    EXPECT_EQ(r.config.users, nullptr) << "the loader lets go of its list";
}

// Each case: the file, and the start-up error it makes (empty: none).
TEST(UsersConfig, FilesThatCannotServeAreRefusedNamingTheCulprits) {
    // 44 characters is the longest user name the check accepts; 45 is refused.
    const std::string n44(44, 'a');
    const std::string n45(45, 'b');
    struct refusal_case {
        std::string text;
        std::string problem;
    };
    // A user psk must be present, non-empty and unlike every other user's and the main one.
    // 'default', names with spaces and empty names are refused, as are two users on one listen
    // address.
    const refusal_case kCases[] = {
        {"[user a]\npsk = k1\n[user b]\npsk = k1\n", "Users 'a' and 'b' have the same psk"},
        {"[drelk-server]\npsk = k1\n[user a]\npsk = k1\n", "User 'a' has the same psk as [drelk-server]"},
        {"[user a]\nrate = 5M\n", "User 'a' has no psk"},
        {"[user a]\n", "User 'a' has no psk"},
        {"[user a]\npsk =\n", "User 'a' has no psk"},
        {"[user default]\npsk = k\n", "Invalid user name 'default'"},
        {"[user a b]\npsk = k\n", "Invalid user name 'a b'"},
        {"[user ]\npsk = k\n", "Invalid user name ''"},
        {"[user " + n45 + "]\npsk = k\n", "Invalid user name '" + n45 + "'"},
        {"[user " + n44 + "]\npsk = k\n", ""},
        // A malformed limit is logged and skipped, like any rejected line.
        {"[user a]\npsk = k\nrate = fast\n", ""},
        {"[user a]\npsk = k\nlisten = nowhere\n", ""},
        {"[user a]\npsk = k1\nlisten = 0.0.0.0:9\n[user b]\npsk = k2\nlisten = 0.0.0.0:9\n",
         "Users 'a' and 'b' have the same listen"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(load(c.text).problem, c.problem);
    }
}

TEST(UsersConfig, AtMostSixtyFourUsersShareThePort) {
    std::string text;
    // 64 users u0..u63 with distinct keys and no listen line all share the main port, exactly at
    // the limit.
    for (int i = 0; i < 64; ++i) text += "[user u" + std::to_string(i) + "]\npsk = key" + std::to_string(i) + "\n";
    EXPECT_EQ(load(text).problem, "");
    // Users on ports of their own do not share it.
    const std::string own_ports =
        "[user p1]\npsk = keyp1\nlisten = 127.0.0.1:9001\n[user p2]\npsk = keyp2\nlisten = 127.0.0.1:9002\n";
    EXPECT_EQ(load(text + own_ports).problem, "");
    // A 65th user without a listen address of its own crosses the limit.
    text += "[user u64]\npsk = key64\n";
    EXPECT_EQ(load(text).problem, "At most 64 users share the listening port");
}

// Without a list to fill (the plain key handler, as before), user sections stay ignored.
TEST(UsersConfig, ThePlainHandlerIgnoresUserSections) {
    dk_config config;
    dk_config_reset(&config);
    // Returning 1 tells inih the line was accepted, yet the user psk never reaches the main psk.
    EXPECT_EQ(dk_config_handler(&config, "user a", "psk", "k"), 1);
    EXPECT_STREQ(config.psk, "");
}

}  // namespace
