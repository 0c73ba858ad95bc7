#include "util/heap_trim.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The counter is process-wide: each case starts from no live tunnels and ends there.
TEST(HeapTrim, TrimsOnceEachTimeTheLiveCountHalves) {
    const uint64_t start = dk_heap_trim_count();
    constexpr uint64_t kPeak = 4 * DK_HEAP_TRIM_MIN_PEAK;
    for (uint64_t i = 0; i < kPeak; ++i) dk_heap_trim_tunnel_opened();
    // Down to one more than half: nothing yet.
    for (uint64_t i = 0; i < kPeak / 2 - 1; ++i) dk_heap_trim_tunnel_closed();
    EXPECT_EQ(dk_heap_trim_count(), start);
    dk_heap_trim_tunnel_closed();
    EXPECT_EQ(dk_heap_trim_count(), start + 1);
    // A new burst raises the peak again; the halving is counted from the new peak.
    for (uint64_t i = 0; i < kPeak / 2; ++i) dk_heap_trim_tunnel_opened();
    for (uint64_t i = 0; i < kPeak / 2; ++i) dk_heap_trim_tunnel_closed();
    EXPECT_EQ(dk_heap_trim_count(), start + 2);
    // From kPeak / 2 down to zero: at kPeak / 4 and kPeak / 8; then the peak is below
    // the minimum and the last closes trim nothing.
    for (uint64_t i = 0; i < kPeak / 2; ++i) dk_heap_trim_tunnel_closed();
    EXPECT_EQ(dk_heap_trim_count(), start + 4);
}

TEST(HeapTrim, FewTunnelsNeverTrim) {
    const uint64_t start = dk_heap_trim_count();
    for (int round = 0; round < 100; ++round) {
        for (uint64_t i = 0; i < DK_HEAP_TRIM_MIN_PEAK - 1; ++i) dk_heap_trim_tunnel_opened();
        for (uint64_t i = 0; i < DK_HEAP_TRIM_MIN_PEAK - 1; ++i) dk_heap_trim_tunnel_closed();
    }
    EXPECT_EQ(dk_heap_trim_count(), start);
}

// The timer's rule, fed with figures far above the test process's own heap.
TEST(HeapTrim, TrafficCheckTrimsOnceUseHalvesAfterGrowth) {
    constexpr uint64_t MiB = 1u << 20;
    constexpr uint64_t kArena = 64 * 1024 * MiB;
    const struct {
        const char* name;
        uint64_t arena;
        uint64_t in_use;
        bool trims;
    } steps[] = {
        {"a burst: the heap grows, most of it in use", kArena, 600 * MiB, false},
        {"use down to a third: trimmed", kArena, 200 * MiB, true},
        {"lower still, but nothing grew since: left alone", kArena, 150 * MiB, false},
        {"a new burst in the same heap", kArena, 400 * MiB, false},
        {"over: trimmed again", kArena, 100 * MiB, true},
        {"the heap grows, but less than the minimum lies free", kArena + 9 * MiB, kArena + 2 * MiB, false},
        {"use falls, free space above the minimum: trimmed", kArena + 9 * MiB, kArena / 2, true},
    };
    const uint64_t start = dk_heap_trim_count();
    uint64_t expected = start;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(dk_heap_trim_check(step.arena, step.in_use), step.trims);
        if (step.trims) ++expected;
        EXPECT_EQ(dk_heap_trim_count(), expected);
    }
}

}  // namespace
