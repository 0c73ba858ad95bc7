#include "util/heap_trim.h"

#include <malloc.h>

#include "util/relay_block.h"

namespace {

struct trim_state {
    uint64_t live = 0;
    uint64_t peak = 0;  // the most live tunnels at once since the last trim
    uint64_t trims = 0;
    // The timer's view: heap size and bytes in use at the last trim, and the most in
    // use seen since.
    uint64_t arena_at_trim = 0;
    uint64_t in_use_at_trim = 0;
    uint64_t in_use_peak = 0;
    uv_timer_t timer{};
    bool started = false;
};
// Per loop thread: each worker counts its own streams and runs its own check;
// malloc_trim itself is safe from any thread and covers every arena.
thread_local trim_state g_trim;

// Trims the heap, then counts growth from `arena` and `in_use` on.
void trim(uint64_t arena, uint64_t in_use) {
    // Spare relay write blocks are kept for the next bulk transfer; they go too.
    dk_write_block_drop_spares();
    // Walks every free block of the heap and returns whole free pages, wherever they lie.
    malloc_trim(0);
    ++g_trim.trims;
    g_trim.peak = g_trim.live;
    g_trim.arena_at_trim = arena;
    g_trim.in_use_at_trim = in_use;
    g_trim.in_use_peak = in_use;
}

void on_check(uv_timer_t*) noexcept {
    const struct mallinfo2 now = mallinfo2();
    (void)dk_heap_trim_check(now.arena, now.uordblks);
}

}  // namespace

// Every tunnel read takes a 256 KiB block and every sealed answer one of about the
// same size: just above glibc's default mmap threshold, so each would be a fresh
// mapping, faulted in page by page and unmapped again (measured: about seven times
// the relay's CPU per GiB). Kept on the heap instead, with freed memory above 8 MiB
// at the heap's top still given back at once; the rest goes back by the trims here.
void dk_tune_allocator() {
    static_assert(DK_WRITE_BLOCK_SIZE < (1u << 20) && DK_READ_BLOCK_SIZE + DK_READ_BLOCK_HEADROOM < (1u << 20));
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

void dk_heap_trim_tunnel_opened() {
    if (++g_trim.live > g_trim.peak) g_trim.peak = g_trim.live;
}

void dk_heap_trim_tunnel_closed() {
    if (g_trim.live > 0) --g_trim.live;
    if (g_trim.peak < DK_HEAP_TRIM_MIN_PEAK || g_trim.live > g_trim.peak / 2) return;
    const struct mallinfo2 now = mallinfo2();
    trim(now.arena, now.uordblks);
}

bool dk_heap_trim_check(uint64_t arena, uint64_t in_use) {
    if (in_use > g_trim.in_use_peak) g_trim.in_use_peak = in_use;
    const bool grown =
        arena > g_trim.arena_at_trim || g_trim.in_use_peak >= g_trim.in_use_at_trim + DK_HEAP_TRIM_MIN_FREE;
    if (!grown || arena < in_use + DK_HEAP_TRIM_MIN_FREE || in_use > g_trim.in_use_peak / 2) return false;
    trim(arena, in_use);
    return true;
}

void dk_heap_trim_start(uv_loop_t* loop) {
    if (g_trim.started) return;
    g_trim.started = true;
    uv_timer_init(loop, &g_trim.timer);
    uv_timer_start(&g_trim.timer, on_check, DK_HEAP_TRIM_CHECK_MS, DK_HEAP_TRIM_CHECK_MS);
    uv_unref(reinterpret_cast<uv_handle_t*>(&g_trim.timer));
}

uint64_t dk_heap_trim_count() { return g_trim.trims; }
