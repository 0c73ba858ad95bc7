#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"

namespace {

// The smallest filter libbloom builds holds 1000 entries, so each of the two gets that.
constexpr int kEntries = 2000;
constexpr int kPerFilter = kEntries / 2;

struct salt {
    uint8_t bytes[DK_SALT_SIZE];
};
salt make_salt(uint32_t n) {
    salt s{};
    std::memcpy(s.bytes, &n, sizeof n);
    s.bytes[15] = 0x5a;
    return s;
}
int check(const salt& s) { return dk_replay_filter_check(s.bytes, DK_SALT_SIZE); }
int add(const salt& s) { return dk_replay_filter_add(s.bytes, DK_SALT_SIZE); }

class ReplayFilter : public ::testing::Test {
protected:
    void TearDown() override { dk_replay_filter_release(); }
};

TEST_F(ReplayFilter, UnreadyFilterAnswersMinusOne) {
    struct Case {
        const char* name;
        void (*set_up)();
    };
    const Case cases[] = {
        {"never set up", [] { dk_replay_filter_release(); }},
        {"set-up refused by libbloom (too few entries)", [] { dk_replay_filter_init(1000, 1e-10); }},
        {"set-up refused by libbloom (bad error rate)", [] { dk_replay_filter_init(kEntries, 0.0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.set_up();
        EXPECT_EQ(check(make_salt(1)), -1);
        EXPECT_EQ(add(make_salt(1)), -1);
        EXPECT_EQ(check(make_salt(1)), -1);
    }
}

TEST_F(ReplayFilter, RemembersWhatWasAdded) {
    dk_replay_filter_init(kEntries, 1e-10);
    EXPECT_EQ(check(make_salt(7)), 0);
    EXPECT_EQ(add(make_salt(7)), 0);
    EXPECT_EQ(check(make_salt(7)), 1);
    EXPECT_EQ(check(make_salt(8)), 0);
    // Adding again is not an error.
    EXPECT_EQ(add(make_salt(7)), 0);
}

// Filter 0 fills after kPerFilter adds; filter 1 takes over and, once it has filled
// in turn, filter 0 is emptied and forgets what it held.
TEST_F(ReplayFilter, FiltersTakeTurnsAfterHalfTheEntries) {
    dk_replay_filter_init(kEntries, 1e-10);
    const salt first = make_salt(0);
    ASSERT_EQ(add(first), 0);
    for (uint32_t i = 1; i < kPerFilter; ++i) ASSERT_EQ(add(make_salt(i)), 0);
    // Filter 1 is current now; filter 0 still answers.
    EXPECT_EQ(check(first), 1);
    EXPECT_EQ(check(make_salt(kPerFilter - 1)), 1);

    // Repeats count towards a filter's fill like new salts.
    const salt repeated = make_salt(999999);
    for (int i = 0; i < kPerFilter - 1; ++i) ASSERT_EQ(add(repeated), 0);
    EXPECT_EQ(check(first), 1);
    ASSERT_EQ(add(repeated), 0);  // filter 1 full: filter 0 emptied and current again
    EXPECT_EQ(check(first), 0);
    EXPECT_EQ(check(make_salt(kPerFilter - 1)), 0);
    EXPECT_EQ(check(repeated), 1);

    ASSERT_EQ(add(first), 0);
    EXPECT_EQ(check(first), 1);
}

TEST_F(ReplayFilter, SettingUpAgainStartsEmpty) {
    dk_replay_filter_init(kEntries, 1e-10);
    ASSERT_EQ(add(make_salt(3)), 0);
    dk_replay_filter_init(kEntries, 1e-10);
    EXPECT_EQ(check(make_salt(3)), 0);
}

// Worker threads meet the same salts at the same time: each salt is let in by
// exactly one of them. The salts fill one filter and most of the next, so the
// rotation (which empties the other filter) happens while the threads run; a salt
// is forgotten only a whole filter's worth of adds after it came, which these
// salts never reach.
TEST_F(ReplayFilter, CheckAndAddLetsEachSaltInOnceAcrossThreads) {
    dk_replay_filter_init(kEntries, 1e-10);
    constexpr uint32_t kSalts = 2 * kPerFilter - 1;
    constexpr int kThreads = 4;
    std::vector<std::vector<int>> answers(kThreads, std::vector<int>(kSalts));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&answers, t] {
            for (uint32_t i = 0; i < kSalts; ++i) {
                answers[t][i] = dk_replay_filter_check_and_add(make_salt(i).bytes, DK_SALT_SIZE);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (uint32_t i = 0; i < kSalts; ++i) {
        int let_in = 0;
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_TRUE(answers[t][i] == 0 || answers[t][i] == 1) << answers[t][i];
            let_in += answers[t][i] == 0;
        }
        ASSERT_EQ(let_in, 1) << "salt " << i;
    }
}

TEST_F(ReplayFilter, CheckAndAddAnswersLikeCheckThenAdd) {
    dk_replay_filter_init(kEntries, 1e-10);
    const salt s = make_salt(42);
    EXPECT_EQ(dk_replay_filter_check_and_add(s.bytes, DK_SALT_SIZE), 0);
    EXPECT_EQ(check(s), 1);
    EXPECT_EQ(dk_replay_filter_check_and_add(s.bytes, DK_SALT_SIZE), 1);
    dk_replay_filter_release();
    EXPECT_EQ(dk_replay_filter_check_and_add(s.bytes, DK_SALT_SIZE), -1);
}

}  // namespace
