// Bounded waits for what happens on other threads or in other processes: a
// condition is polled every few milliseconds, never waited for by a fixed sleep.
#pragma once
#include <chrono>
#include <cstdint>
#include <thread>

namespace dk_test {

// Whether `condition` holds within `timeout_ms` (it is asked once more at the end).
template <class Condition>
bool wait_until(Condition condition, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The value of `counter` once it has not moved for `quiet_ms`, or its last value
// when `timeout_ms` runs out first: how far a stalled transfer got.
template <class Counter>
uint64_t settled(Counter counter, int quiet_ms = 500, int timeout_ms = 30000) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    uint64_t last = counter();
    auto since = clock::now();
    while (clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const uint64_t now = counter();
        if (now != last) {
            last = now;
            since = clock::now();
        } else if (clock::now() - since >= std::chrono::milliseconds(quiet_ms)) {
            break;
        }
    }
    return last;
}

}  // namespace dk_test
