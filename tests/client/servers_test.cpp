// The window of check results, the figures drawn from it and the choice of server,
// fed with results directly (no clock, no sockets).
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "client/servers_internal.h"

namespace {

constexpr float F = -1;  // a failed check

// Each call starts from an empty window, so results never carry over between calls. A negative
// value is added as a failure and any value from zero up as a success.
dk_client_health health_of(std::initializer_list<float> results) {
    dk_client_health_window window{};
    for (const float r : results) dk_client_health_add(&window, r >= 0, r);
    return dk_client_health_of(&window);
}

// `n` answers of `ms` each.
dk_client_health steady(float ms, size_t n = DK_CLIENT_SWITCH_MIN_RESULTS) {
    dk_client_health_window window{};
    for (size_t i = 0; i < n; ++i) dk_client_health_add(&window, true, ms);
    return dk_client_health_of(&window);
}

// The failed check is left out of the latency figures. The median of 10, 20, 30, 40 is the mean of
// the middle two, 25.
TEST(ClientHealth, FiguresFromTheWindow) {
    const dk_client_health h = health_of({10, 20, F, 30, 40});
    EXPECT_EQ(h.results, 5u);
    EXPECT_EQ(h.successes, 4u);
    EXPECT_FALSE(h.failing);
    EXPECT_TRUE(h.usable);
    EXPECT_DOUBLE_EQ(h.median_ms, 25);
    // The spread is the median of the distances from the median: 15, 5, 5, 15 sorted gives (5 +
    // 15) / 2 = 10.
    EXPECT_DOUBLE_EQ(h.spread_ms, 10);  // deviations 5, 5, 15, 15
    // One failure in five results gives 0.2.
    EXPECT_DOUBLE_EQ(h.failure_rate, 0.2);
    // The score is median plus spread, 35, raised by the failure penalty. A lower score is better.
    EXPECT_DOUBLE_EQ(h.score, (25 + 10) * (1 + DK_CLIENT_FAILURE_WEIGHT * 0.2));

    // Two of three succeeded, but the most recent one failed, and that alone makes the server
    // failing and unusable.
    const dk_client_health latest_failed = health_of({10, 10, F});
    EXPECT_TRUE(latest_failed.failing);
    EXPECT_FALSE(latest_failed.usable);
    // An empty window and a window with only failures are both unusable.
    EXPECT_FALSE(health_of({}).usable);
    EXPECT_FALSE(health_of({F, F}).usable);
}

// The window holds the last DK_CLIENT_HEALTH_WINDOW results: old failures age out.
TEST(ClientHealth, WindowIsBounded) {
    dk_client_health_window window{};
    // Three windows' worth of failures wraps the window several times. The window-1 successes that
    // follow leave exactly one failure in it.
    for (size_t i = 0; i < 3 * DK_CLIENT_HEALTH_WINDOW; ++i) dk_client_health_add(&window, false, 0);
    for (size_t i = 0; i < DK_CLIENT_HEALTH_WINDOW - 1; ++i) dk_client_health_add(&window, true, 7);
    dk_client_health h = dk_client_health_of(&window);
    EXPECT_EQ(h.results, DK_CLIENT_HEALTH_WINDOW);
    EXPECT_EQ(h.successes, DK_CLIENT_HEALTH_WINDOW - 1);
    // This success pushes out the last failure, so the rate drops to 0 while the count stays at
    // the window size.
    dk_client_health_add(&window, true, 7);
    h = dk_client_health_of(&window);
    EXPECT_EQ(h.results, DK_CLIENT_HEALTH_WINDOW);
    EXPECT_DOUBLE_EQ(h.failure_rate, 0);
    EXPECT_DOUBLE_EQ(h.median_ms, 7);
}

TEST(ClientHealth, ChoiceWithHysteresis) {
    // Switching needs the other server to be clearly better, by both ratio and milliseconds, and
    // both windows need enough results. A failing current server gives way to the best usable one,
    // and a server with no successes is never chosen.
    static const struct {
        const char* name;
        std::vector<dk_client_health> servers;
        size_t current;
        size_t chosen;    // dk_client_health_choose
        size_t retry_on;  // dk_client_health_next(failed = current)
    } kCases[] = {
        {"nothing known yet", {health_of({}), health_of({}), health_of({})}, 0, 0, 1},
        {"current failing: the best usable one",
         {health_of({5, 5, F}), health_of({30, 30}), health_of({20, 20})},
         0,
         2,
         2},
        {"15% better is not enough", {steady(20), steady(17)}, 0, 0, 1},
        {"25% and 5 ms better switches", {steady(20), steady(15)}, 0, 1, 1},
        {"better, but too few results yet", {steady(20), steady(15, DK_CLIENT_SWITCH_MIN_RESULTS - 1)}, 0, 0, 1},
        {"the current one has too few results yet", {steady(20, 2), steady(10)}, 0, 0, 1},
        {"twice as fast but under a millisecond: noise", {steady(0.4f), steady(0.2f)}, 0, 0, 1},
        {"all failing: stay", {health_of({5, F}), health_of({F, F}), health_of({3, F})}, 1, 1, 2},
        {"a server that never answered is never chosen",
         {health_of({5, F}), health_of({F, F, F}), health_of({50, 50})},
         0,
         2,
         2},
        {"back after failures: its failure rate keeps it out",
         {health_of({F, F, F, F, F, F, F, F, F, F, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}), steady(20)},
         1,
         1,
         0},
        {"current not checked yet: kept", {health_of({}), steady(1)}, 0, 0, 1},
        {"same median, wide spread loses",
         {health_of({10, 20, 30, 40, 50, 10, 20, 30, 40, 50}), steady(30)},
         0,
         1,
         1},
        {"a few slow checks on a busy machine are not spread",
         {health_of({2, 2, 2, 2, 2, 2, 2, 40, 40, 40}), steady(1.2f)},
         0,
         0,
         1},
        {"retry skips the failing, prefers not-yet-known over failing",
         {health_of({5, F}), health_of({5, F}), health_of({})},
         0,
         0,
         2},
        {"a single server", {health_of({F})}, 0, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dk_client_health_choose(c.servers.data(), c.servers.size(), c.current), c.chosen);
        // dk_client_health_next treats the current server as the one that just failed. With a
        // single server, it returns that server.
        EXPECT_EQ(dk_client_health_next(c.servers.data(), c.servers.size(), c.current), c.retry_on);
    }
}

// Fed the same kind of results round after round, the choice settles and stays.
TEST(ClientHealth, NoFlappingBetweenEqualServers) {
    dk_client_health_window windows[3]{};
    size_t current = 0;
    int switches = 0;
    // For 200 rounds, one result is added to each window, and the choice is recomputed each round
    // from the current windows.
    for (int round = 0; round < 200; ++round) {
        dk_client_health h[3];
        for (int i = 0; i < 3; ++i) {
            // Three servers of about the same speed, each sometimes slower than the
            // others, and now and then a check that took 40 ms longer (a busy machine).
            const bool slow = (round + i * 3) % 7 < 2;
            // The base is 10 to 14.5 ms in 0.5 ms steps, plus 40 ms on slow rounds. For round 0,
            // server 0 gets 10 + 0 + 40 = 50, and server 1 gets 10 + 3 * 0.5 = 11.5.
            const double rtt = 10 + ((round * 7 + i * 13) % 10) * 0.5 + (slow ? 40 : 0);
            dk_client_health_add(&windows[i], true, rtt);
            h[i] = dk_client_health_of(&windows[i]);
        }
        const size_t chosen = dk_client_health_choose(h, 3, current);
        // Any change of choice counts as a switch, including in the early rounds when windows are
        // short.
        if (chosen != current) ++switches;
        current = chosen;
    }
    EXPECT_EQ(switches, 0);
}

}  // namespace
