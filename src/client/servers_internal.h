// The arithmetic behind the choice of server, apart from any clock or socket so
// that it can be fed results directly: a fixed window of recent check results per
// server, the health figures drawn from it, and the choice with its hysteresis.
#pragma once
#include <cstddef>
#include <cstdint>

// Results kept per server; older ones fall out.
inline constexpr size_t DK_CLIENT_HEALTH_WINDOW = 30;
// Another server takes over only when its score is at most this share of the
// chosen one's...
inline constexpr double DK_CLIENT_SWITCH_RATIO = 0.8;
// ...and lower by at least this much: differences of a few tenths of a millisecond
// (loopback, a LAN) are noise, not a reason to move a browser's connections.
inline constexpr double DK_CLIENT_SWITCH_MIN_GAIN_MS = 5.0;
// A chosen server that works is compared with others only once both have this
// many results: the first checks of a fresh client (cold caches, start-up work on
// both sides) say little.
inline constexpr size_t DK_CLIENT_SWITCH_MIN_RESULTS = 10;
// Weight of the failure rate in the score: a server failing half its checks scores
// as if it were three times as slow.
inline constexpr double DK_CLIENT_FAILURE_WEIGHT = 4.0;

struct dk_client_health_window {
    float rtt_ms[DK_CLIENT_HEALTH_WINDOW];  // a negative value: a failure
    size_t count;                           // results held, up to DK_CLIENT_HEALTH_WINDOW
    size_t next;                            // where the next result goes
};

// Adds a result; the oldest goes when the window is full.
void dk_client_health_add(dk_client_health_window* window, bool ok, double rtt_ms);

struct dk_client_health {
    size_t results;       // in the window
    size_t successes;     // of them
    bool failing;         // the latest result is a failure
    double median_ms;     // of the successes' round trips
    double spread_ms;     // their median absolute deviation from the median
    double failure_rate;  // failures / results
    // (median + spread) * (1 + DK_CLIENT_FAILURE_WEIGHT * failure rate); lower is
    // better. Meaningful when usable.
    double score;
    bool usable;  // answered at least once and not failing now
};

dk_client_health dk_client_health_of(const dk_client_health_window* window);

// The server that should carry new requests, given each server's health and the
// current choice: the best usable one when the current one is failing; otherwise
// the current one unless another's score is at most DK_CLIENT_SWITCH_RATIO of it and
// lower by DK_CLIENT_SWITCH_MIN_GAIN_MS, both having DK_CLIENT_SWITCH_MIN_RESULTS
// results. `current` when no server is usable.
size_t dk_client_health_choose(const dk_client_health* health, size_t count, size_t current);

// Where a request that failed on `failed` tries again: the best usable other
// server; else the next other one (in configured order) that is not failing; else
// the next other one; `failed` when it is the only server.
size_t dk_client_health_next(const dk_client_health* health, size_t count, size_t failed);

struct dk_client_servers;
// Frees a set from dk_client_servers_new that was never started (no pools, no
// checks): the program keeps its set for its whole life; tests make and drop them.
void dk_client_servers_free(dk_client_servers* servers);
