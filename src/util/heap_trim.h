// Gives heap memory back to the system after a burst of tunnels or of traffic.
//
// glibc keeps what a program frees for its next allocations; memory in the middle of
// the heap, between blocks still in use, is never returned on its own, and a burst
// of 256 KiB relay blocks leaves much of it behind. Two triggers hand it back with
// malloc_trim:
//   - tunnels closing: each program counts its tunnels where it opens and frees them.
//     When their number has fallen to half of its peak since the last trim, the heap
//     is trimmed: at most one trim per halving, none while fewer than
//     DK_HEAP_TRIM_MIN_PEAK tunnels were live at once since the last one.
//   - traffic ending: a timer looks at the allocator every DK_HEAP_TRIM_CHECK_MS. When
//     the bytes in use have fallen to half of their highest since the last trim, at
//     least DK_HEAP_TRIM_MIN_FREE bytes lie free, and the heap has grown (or its use
//     risen by that much) since the last trim, it is trimmed.
#pragma once
#include <uv.h>

#include <cstdint>

inline constexpr uint64_t DK_HEAP_TRIM_MIN_PEAK = 32;
inline constexpr uint64_t DK_HEAP_TRIM_CHECK_MS = 2000;
inline constexpr uint64_t DK_HEAP_TRIM_MIN_FREE = 8u << 20;

// Sets the allocator up for the relay's blocks (see DK_READ_BLOCK_SIZE): each program
// calls it once, before its loop starts.
void dk_tune_allocator();

// One more live tunnel (once the tunnel has its streams).
void dk_heap_trim_tunnel_opened();
// One tunnel less, when it is freed; may trim the heap.
void dk_heap_trim_tunnel_closed();
// Starts the traffic check on `loop` (its timer never keeps the loop alive). Once per
// loop thread: the counts and the check belong to the calling thread's loop.
void dk_heap_trim_start(uv_loop_t* loop);
// Trims done so far by this thread (for tests and benchmarks).
uint64_t dk_heap_trim_count();

// One look at the allocator's figures as the timer takes it; true when it trimmed.
// `arena` is the heap's size, `in_use` the bytes allocated in it.
bool dk_heap_trim_check(uint64_t arena, uint64_t in_use);
