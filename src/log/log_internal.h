// What the log writer's tests drive and look at; not part of the module's public face.
#pragma once
#include <cstddef>
#include <cstdint>

#include "log/log.h"

// Longest line written, newline included. A longer message is cut at a character
// boundary of its escaped form and ends in DK_LOG_TRUNCATED_MARK.
inline constexpr size_t DK_LOG_LINE_MAX = 4096;
inline constexpr char DK_LOG_TRUNCATED_MARK[] = "...[truncated]";

// Repeats of one WARN or ERR message: at most DK_LOG_REPEAT_LIMIT lines per window
// of DK_LOG_REPEAT_WINDOW_NS, the rest counted and reported in one line once the
// window is over. Keys live in a fixed table of DK_LOG_REPEAT_SLOTS slots, looked up
// by hash over DK_LOG_REPEAT_PROBE neighbours. The table has room for several times
// the WARN and ERR call sites of a program, so keys do not push each other out (two
// messages taking turns could otherwise reset each other's budget); when a run of
// neighbours is full, the one with the oldest window is replaced after reporting
// what it held back.
inline constexpr uint32_t DK_LOG_REPEAT_LIMIT = 20;
inline constexpr uint64_t DK_LOG_REPEAT_WINDOW_NS = 1'000'000'000;
inline constexpr size_t DK_LOG_REPEAT_SLOTS = 256;
inline constexpr size_t DK_LOG_REPEAT_PROBE = 16;

// Monotonic nanoseconds. The writer reads the clock only for WARN and ERR lines
// that pass the mask.
using dk_log_clock = uint64_t (*)() noexcept;

// Replaces the clock; null restores CLOCK_MONOTONIC.
void dk_log_set_clock(dk_log_clock clock);
// Forgets every key and every count held back (nothing is reported).
void dk_log_reset_repeats();
