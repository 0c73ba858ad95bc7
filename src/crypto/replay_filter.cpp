// The process-wide memory of client salts: two Bloom filters used in turn, so the
// memory stays fixed while the most recent salts are always remembered.
#include <bloom.h>

#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"
#include "metrics/metrics.h"

namespace {

struct replay_filter {
    bloom filters[2];
    bool initialised[2];  // which filters hold memory of libbloom's
    int counts[2];        // adds since each filter was last emptied
    int current;          // the filter that receives new salts
    int entries_per_filter;
    double error_rate;
};

// Zero-initialised: libbloom answers -1 for both filters until set-up succeeds.
replay_filter g_filter;

}  // namespace

void dk_replay_filter_release() {
    for (int i = 0; i < 2; ++i) {
        if (g_filter.initialised[i]) bloom_free(&g_filter.filters[i]);
        g_filter.filters[i] = bloom{};
        g_filter.initialised[i] = false;
    }
}

void dk_replay_filter_init(int entries, double error_rate) {
    // A second set-up starts from scratch instead of leaking the first filters.
    dk_replay_filter_release();
    g_filter.entries_per_filter = entries / 2;
    g_filter.error_rate = error_rate;
    for (int i = 0; i < 2; ++i) {
        if (bloom_init(&g_filter.filters[i], g_filter.entries_per_filter, error_rate) != 0) {
            // Half a filter would answer checks but refuse adds: keep both unready.
            dk_replay_filter_release();
            return;
        }
        g_filter.initialised[i] = true;
    }
    g_filter.counts[0] = 0;
    g_filter.counts[1] = 0;
    g_filter.current = 0;
}

int dk_replay_filter_check(const void* data, int length) {
    const int seen = bloom_check(&g_filter.filters[0], data, length);
    if (seen != 0) return seen;
    return bloom_check(&g_filter.filters[1], data, length);
}

int dk_replay_filter_add(const void* data, int length) {
    const int current = g_filter.current;
    if (bloom_add(&g_filter.filters[current], data, length) == -1) return -1;
    // Counted even when the salt was already present: the count measures fill, not novelty.
    if (++g_filter.counts[current] >= g_filter.entries_per_filter) {
        g_filter.counts[current] = 0;
        g_filter.current = 1 - current;
        ++g_server_metrics.replay_filter_rotations;
        // The filter that just filled keeps answering checks until its own turn comes.
        bloom_reset(&g_filter.filters[g_filter.current]);
    }
    return 0;
}
