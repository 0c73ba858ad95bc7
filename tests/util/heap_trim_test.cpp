#include <gtest/gtest.h>

#include <cstdint>

#include "util/heap_trim.h"

namespace {

// The counter is process-wide: each case starts from no live streams and ends there.
TEST(HeapTrim, TrimsOnceEachTimeTheLiveCountHalves) {
    const uint64_t start = dk_heap_trim_count();
    constexpr uint64_t kPeak = 4 * DK_HEAP_TRIM_MIN_PEAK;
    for (uint64_t i = 0; i < kPeak; ++i) dk_heap_trim_opened();
    // Down to one more than half: nothing yet.
    for (uint64_t i = 0; i < kPeak / 2 - 1; ++i) dk_heap_trim_closed();
    EXPECT_EQ(dk_heap_trim_count(), start);
    dk_heap_trim_closed();
    EXPECT_EQ(dk_heap_trim_count(), start + 1);
    // A new burst raises the peak again; the halving is counted from the new peak.
    for (uint64_t i = 0; i < kPeak / 2; ++i) dk_heap_trim_opened();
    for (uint64_t i = 0; i < kPeak / 2; ++i) dk_heap_trim_closed();
    EXPECT_EQ(dk_heap_trim_count(), start + 2);
    // From kPeak / 2 down to zero: at kPeak / 4 and kPeak / 8; then the peak is below
    // the minimum and the last closes trim nothing.
    for (uint64_t i = 0; i < kPeak / 2; ++i) dk_heap_trim_closed();
    EXPECT_EQ(dk_heap_trim_count(), start + 4);
}

TEST(HeapTrim, FewStreamsNeverTrim) {
    const uint64_t start = dk_heap_trim_count();
    for (int round = 0; round < 100; ++round) {
        for (uint64_t i = 0; i < DK_HEAP_TRIM_MIN_PEAK - 1; ++i) dk_heap_trim_opened();
        for (uint64_t i = 0; i < DK_HEAP_TRIM_MIN_PEAK - 1; ++i) dk_heap_trim_closed();
    }
    EXPECT_EQ(dk_heap_trim_count(), start);
}

}  // namespace
