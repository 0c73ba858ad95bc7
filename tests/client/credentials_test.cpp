// The credentials the local listeners ask for.
#include "client/credentials.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ClientCredentials, OnlyTheExactPairMatches) {
    // libsodium is initialised before any match is tried.
    ASSERT_GE(sodium_init(), 0);
    dk_client_credentials none;
    dk_client_credentials_set(&none, "", "");
    EXPECT_FALSE(none.required);
    // With an empty user and password nothing is required, so every pair matches.
    EXPECT_TRUE(dk_client_credentials_match(&none, "anyone", "anything"));

    dk_client_credentials set;
    dk_client_credentials_set(&set, "alice", "secret");
    ASSERT_TRUE(set.required);
    // User and password are compared separately and in full. Moving bytes between them, changing
    // the case of one byte, or adding a trailing NUL byte all fail.
    static const struct {
        const char* name;
        std::string user;
        std::string pass;
        bool match;
    } kCases[] = {
        {"right", "alice", "secret", true},
        {"wrong password", "alice", "secreT", false},
        {"wrong user", "alicE", "secret", false},
        {"same bytes split elsewhere", "alices", "ecret", false},
        {"password with a trailing byte", "alice", std::string("secret\0", 7), false},
        {"empty", "", "", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dk_client_credentials_match(&set, c.user, c.pass), c.match);
    }
}

}  // namespace
