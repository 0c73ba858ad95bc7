// The process-wide memory of client salts: two Bloom filters used in turn, so the
// memory stays fixed while the most recent salts are always remembered.
//
// Every worker thread checks and adds through one lock. A check and its add are one
// step under it, so a salt that reaches two workers at once is let in by one of
// them only, and the rotation (which empties a filter) never runs under a reader.
// Nothing inside the lock waits: a check or add is a few dozen bit tests.
#include <bloom.h>

#include <cstring>
#include <mutex>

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
std::mutex g_filter_lock;

int check_locked(const void* data, int length) {
    const int seen = bloom_check(&g_filter.filters[0], data, length);
    if (seen != 0) return seen;
    return bloom_check(&g_filter.filters[1], data, length);
}

int add_locked(const void* data, int length) {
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

}  // namespace

void dk_replay_filter_release() {
    std::lock_guard<std::mutex> lock(g_filter_lock);
    for (int i = 0; i < 2; ++i) {
        if (g_filter.initialised[i]) bloom_free(&g_filter.filters[i]);
        g_filter.filters[i] = bloom{};
        g_filter.initialised[i] = false;
    }
}

void dk_replay_filter_init(int entries, double error_rate) {
    // A second set-up starts from scratch instead of leaking the first filters.
    dk_replay_filter_release();
    std::lock_guard<std::mutex> lock(g_filter_lock);
    g_filter.entries_per_filter = entries / 2;
    g_filter.error_rate = error_rate;
    for (int i = 0; i < 2; ++i) {
        if (bloom_init(&g_filter.filters[i], g_filter.entries_per_filter, error_rate) != 0) {
            // Half a filter would answer checks but refuse adds: keep both unready.
            for (int j = 0; j < i; ++j) bloom_free(&g_filter.filters[j]);
            for (int j = 0; j < 2; ++j) {
                g_filter.filters[j] = bloom{};
                g_filter.initialised[j] = false;
            }
            return;
        }
        g_filter.initialised[i] = true;
        // The filter's zero pages become its own now rather than one by one under the
        // first tunnels: each salt touches about 34 random places of a 3 MB filter, so
        // in a fresh process every new tunnel took dozens of page faults, the cost of
        // two key derivations, just when a burst of them arrived. After a thousand or
        // so tunnels every page has been touched anyway.
        std::memset(g_filter.filters[i].bf, 0, static_cast<size_t>(g_filter.filters[i].bytes));
    }
    g_filter.counts[0] = 0;
    g_filter.counts[1] = 0;
    g_filter.current = 0;
}

int dk_replay_filter_check(const void* data, int length) {
    std::lock_guard<std::mutex> lock(g_filter_lock);
    return check_locked(data, length);
}

int dk_replay_filter_add(const void* data, int length) {
    std::lock_guard<std::mutex> lock(g_filter_lock);
    return add_locked(data, length);
}

int dk_replay_filter_check_and_add(const void* data, int length) {
    std::lock_guard<std::mutex> lock(g_filter_lock);
    const int seen = check_locked(data, length);
    if (seen == 1) return 1;
    // Added even when unready, as a separate add would have been (it is refused then).
    (void)add_locked(data, length);
    return seen;
}
