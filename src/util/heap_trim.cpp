#include "util/heap_trim.h"

#include <malloc.h>

namespace {

struct trim_state {
    uint64_t live = 0;
    uint64_t peak = 0;  // the most live at once since the last trim
    uint64_t trims = 0;
};
trim_state g_trim;

}  // namespace

void dk_heap_trim_opened() {
    if (++g_trim.live > g_trim.peak) g_trim.peak = g_trim.live;
}

void dk_heap_trim_closed() {
    if (g_trim.live > 0) --g_trim.live;
    if (g_trim.peak < DK_HEAP_TRIM_MIN_PEAK || g_trim.live > g_trim.peak / 2) return;
    // Walks every free block of the heap and returns whole free pages, wherever they lie.
    malloc_trim(0);
    ++g_trim.trims;
    g_trim.peak = g_trim.live;
}

uint64_t dk_heap_trim_count() { return g_trim.trims; }
