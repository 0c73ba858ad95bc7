#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <functional>
#include <vector>

#include "crypto/crypto_internal.h"
#include "crypto/fixtures/known_answers.h"
#include "crypto/stream_util.h"

namespace ka = known_answers;

namespace {

size_t ones_in(const bytes& b) {
    size_t n = 0;
    for (uint8_t v : b) n += static_cast<size_t>(std::popcount(v));
    return n;
}

// How many rand() values `fill` used, counted from the unseeded state. The placement
// is the only consumer of rand(), so this tells which path the padding took.
size_t rand_calls_during(const std::function<void()>& fill) {
    constexpr size_t kMaxCalls = 8 * DK_MAX_SPREAD_PADDING + 2;
    std::srand(1);
    std::vector<int> sequence(kMaxCalls + 1);
    for (int& v : sequence) v = std::rand();
    std::srand(1);
    fill();
    const int next = std::rand();
    const auto at = std::find(sequence.begin(), sequence.end(), next);
    return static_cast<size_t>(at - sequence.begin());
}

TEST(Padding, SpreadBitsMatchesTheKnownPlacement) {
    uint8_t region[16];
    std::srand(1);
    dk_spread_bits(region, sizeof region, 50);
    EXPECT_EQ(bytes(region, region + 16), bytes(std::begin(ka::kSpread16x50), std::end(ka::kSpread16x50)));
}

TEST(Padding, SpreadBitsWritesExactlyBOnes) {
    struct Case {
        size_t P;
        int B;
    };
    const Case cases[] = {{1, 0}, {1, 3}, {1, 8}, {300, 1432}, {511, 1}, {512, 0}, {512, 2047}, {512, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "P " << c.P << " B " << c.B);
        bytes region(c.P, 0xa5);
        dk_spread_bits(region.data(), c.P, c.B);
        EXPECT_EQ(ones_in(region), static_cast<size_t>(c.B));
    }
}

// The shuffle as written with a division per step, for the one that multiplies.
bytes spread_by_division(size_t P, int B) {
    std::vector<uint8_t> flags(8 * P, 0);
    const int n = static_cast<int>(8 * P);
    for (int k = 0; k < B; ++k) flags[static_cast<size_t>(k)] = 1;
    for (int i = 0; i < n - 1; ++i) {
        const int j = i + std::rand() / (2147483647 / (n - i) + 1);
        std::swap(flags[static_cast<size_t>(i)], flags[static_cast<size_t>(j)]);
    }
    bytes region(P, 0);
    for (size_t k = 0; k < flags.size(); ++k) region[k / 8] |= static_cast<uint8_t>(flags[k] << (k % 8));
    return region;
}

// Every padding size, from several points of rand()'s sequence: the same placement,
// and the same number of rand() values used, as dividing would give.
TEST(Padding, SpreadBitsPlacesAsTheDividingShuffle) {
    for (size_t P = 1; P <= DK_MAX_SPREAD_PADDING; P += (P < 16 ? 1 : 37)) {
        for (const unsigned seed : {1u, 7u, 123456789u}) {
            const int B = static_cast<int>((P * 8 * seed) % (8 * P + 1));
            SCOPED_TRACE(testing::Message() << "P " << P << " B " << B << " seed " << seed);
            std::srand(seed);
            const bytes expected = spread_by_division(P, B);
            const int next_expected = std::rand();
            bytes region(P, 0);
            std::srand(seed);
            dk_spread_bits(region.data(), P, B);
            EXPECT_EQ(region, expected);
            EXPECT_EQ(std::rand(), next_expected);
        }
    }
    // The largest region, all its bits from the last step's widest divisions.
    std::srand(99);
    const bytes expected = spread_by_division(DK_MAX_SPREAD_PADDING, 4095);
    bytes region(DK_MAX_SPREAD_PADDING, 0);
    std::srand(99);
    dk_spread_bits(region.data(), region.size(), 4095);
    EXPECT_EQ(region, expected);
}

// Sealed payloads with a chosen number of one bits in their whole groups of four.
bytes with_ones(size_t L, size_t ones, uint8_t trailing = 0) {
    bytes b(L, 0);
    size_t whole = L / 4 * 4;
    for (size_t i = 0; i < whole && ones > 0; ++i) {
        const size_t take = std::min<size_t>(ones, 8);
        b[i] = static_cast<uint8_t>((1u << take) - 1);
        ones -= take;
    }
    for (size_t i = whole; i < L; ++i) b[i] = trailing;
    return b;
}

TEST(Padding, FillChoosesSpreadingOnlyForBalancedShortPayloads) {
    constexpr size_t kSpread = 8 * 300;  // one draw for d, 8P - 1 for the shuffle
    struct Case {
        const char* name;
        size_t P;
        bytes sealed;
        size_t rand_calls;
        double low_share, high_share;  // share of ones over region and payload, when spreading
    };
    const Case cases[] = {
        {"balanced, fewer ones: moved towards 58-60% ones", 300, with_ones(17, 60), kSpread, 1.4 / 2.4, 1.5 / 2.5},
        {"as many ones as zeros counts as fewer ones", 300, with_ones(16, 64), kSpread, 1.4 / 2.4, 1.5 / 2.5},
        {"more ones than zeros: moved towards 37.5-41% ones", 300, with_ones(20, 85), kSpread, 0.6 / 1.6, 0.7 / 1.7},
        {"ratio exactly 0.7: random", 300, with_ones(136, 448), 0, 0, 0},
        {"ratio just above 0.7: spread", 300, with_ones(136, 449), kSpread, 1.4 / 2.4, 1.5 / 2.5},
        {"ratio exactly 1.4: random", 300, with_ones(24, 112), 0, 0, 0},
        {"all zero: random", 300, bytes(40, 0), 0, 0, 0},
        {"bytes past the last group of four count as zeros", 300, with_ones(17, 52, 0xff), 0, 0, 0},
        {"long payload: the bits would not fit, random", 256, with_ones(16000, 64000), 1, 0, 0},
        {"padding above 512 bytes: random", 513, with_ones(17, 60), 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes region(c.P, 0);
        const size_t calls =
            rand_calls_during([&] { dk_fill_padding(region.data(), c.P, c.sealed.data(), c.sealed.size()); });
        EXPECT_EQ(calls, c.rand_calls);
        if (c.rand_calls == kSpread) {
            const size_t L = c.sealed.size();
            bytes counted(c.sealed.begin(), c.sealed.begin() + static_cast<long>(L / 4 * 4));
            const double total = 8.0 * static_cast<double>(c.P + L);
            const double share = static_cast<double>(ones_in(region) + ones_in(counted)) / total;
            EXPECT_GE(share, c.low_share - 1 / total);
            EXPECT_LE(share, c.high_share);
        }
    }
}

}  // namespace
