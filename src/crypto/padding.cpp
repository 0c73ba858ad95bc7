// Padding of a stream's first chunk. The bit counts make the first packet's share of
// one bits differ from the one half that ciphertext alone would show.
#include <sodium.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <utility>

#include "crypto/crypto_internal.h"

namespace {

// glibc's RAND_MAX, written out because the placement arithmetic is fixed to it.
constexpr int kRandMax = 2147483647;

// The shuffle divides a rand() value by d = kRandMax / m + 1 for every m from 8P
// down to 2; a division per flag is most of its cost, the first chunk of every
// stream pays it, and a burst of new tunnels pays it once per tunnel on the loop.
// With R = floor(2^64 / d) + 1, (x * R) >> 64 is exactly floor(x / d) for every
// x below 2^31: x * R / 2^64 exceeds x / d by less than 2^-33, while x / d falls
// short of the next integer by at least 1 / d, which is above 2^-31.
const std::array<uint64_t, 8 * DK_MAX_SPREAD_PADDING + 1>& divisor_reciprocals() {
    static const auto table = [] {
        std::array<uint64_t, 8 * DK_MAX_SPREAD_PADDING + 1> r{};
        for (size_t m = 1; m < r.size(); ++m) {
            const auto d = static_cast<uint64_t>(kRandMax / static_cast<int>(m)) + 1;
            r[m] = static_cast<uint64_t>((static_cast<unsigned __int128>(1) << 64) / d) + 1;
        }
        return r;
    }();
    return table;
}

}  // namespace

void dk_fill_padding(uint8_t* region, size_t P, const uint8_t* sealed, size_t L) {
    if (P == 0) return;
    if (P > DK_MAX_SPREAD_PADDING) {
        randombytes_buf(region, P);
        return;
    }
    // Only whole groups of four bytes are counted; the bytes past them count as zeros.
    uint64_t ones = 0;
    for (size_t i = 0; i < L / 4 * 4; ++i) ones += static_cast<uint64_t>(std::popcount(sealed[i]));
    const uint64_t zeros = 8 * static_cast<uint64_t>(L) - ones;
    const double ratio = zeros == 0 ? 0.0 : static_cast<double>(ones) / static_cast<double>(zeros);
    if (!(ratio > 0.7 && ratio < 1.4)) {
        randombytes_buf(region, P);
        return;
    }
    const double r = std::rand() / 2147483647.0;
    const double d = zeros < ones ? 0.6 + r / 10 : 1.4 + r / 10;
    // Kept in double and in this order: peers never read the padding, but its bit
    // count must come out the same as in every other implementation of it.
    const double bits = d / (1 + d) * 8 * static_cast<double>(P + L) - static_cast<double>(ones);
    // The cast truncates towards zero; anything outside int32 is out of range anyway.
    if (!(bits > -2147483649.0 && bits < 2147483648.0)) {
        randombytes_buf(region, P);
        return;
    }
    const auto B = static_cast<int32_t>(bits);
    if (B < 0 || static_cast<uint64_t>(B) > 8 * static_cast<uint64_t>(P)) {
        randombytes_buf(region, P);
        return;
    }
    dk_spread_bits(region, P, B);
}

void dk_spread_bits(uint8_t* region, size_t P, int B) {
    if (P == 0) return;
    if (P > DK_MAX_SPREAD_PADDING || B < 0 || static_cast<size_t>(B) > 8 * P) {
        // Outside what the caller promises: never leave the region unwritten.
        randombytes_buf(region, P);
        return;
    }
    std::array<uint8_t, 8 * DK_MAX_SPREAD_PADDING> flags{};
    const int n = static_cast<int>(8 * P);
    for (int k = 0; k < B; ++k) flags[static_cast<size_t>(k)] = 1;
    const auto& reciprocals = divisor_reciprocals();
    for (int i = 0; i < n - 1; ++i) {
        // rand() / (kRandMax / (n - i) + 1), by a multiplication.
        const auto value = static_cast<unsigned __int128>(static_cast<unsigned>(std::rand()));
        const int j = i + static_cast<int>((value * reciprocals[static_cast<size_t>(n - i)]) >> 64);
        std::swap(flags[static_cast<size_t>(i)], flags[static_cast<size_t>(j)]);
    }
    for (size_t byte = 0; byte < P; ++byte) {
        uint8_t value = 0;
        for (size_t bit = 0; bit < 8; ++bit) value |= static_cast<uint8_t>(flags[8 * byte + bit] << bit);
        region[byte] = value;
    }
}
