// Gives heap memory back to the system after a burst of tunnels has ended.
//
// glibc keeps what a program frees for its next allocations; memory in the middle of
// the heap, between blocks still in use, is never returned on its own. Every tunnel
// of either program owns two cipher streams for its whole life, so the streams count
// the live tunnels: when their number has fallen to half of its peak since the last
// trim, the freed memory is handed back (malloc_trim). That is at most one trim per
// halving, and none while fewer than DK_HEAP_TRIM_MIN_PEAK streams were ever live
// at once since the last one.
#pragma once
#include <cstdint>

inline constexpr uint64_t DK_HEAP_TRIM_MIN_PEAK = 64;

// One more live stream.
void dk_heap_trim_opened();
// One stream less; may trim the heap.
void dk_heap_trim_closed();
// Trims done so far (for tests and benchmarks).
uint64_t dk_heap_trim_count();
