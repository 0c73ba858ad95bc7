// A pump between two plain-stream endpoints: direction 0 carries what ends[0] reads
// to ends[1], direction 1 the other way, with one body for both (the direction picks
// the source and the destination). A source pauses while its destination has bytes
// queued and reads again once they are written; its end of stream becomes the
// destination's write-side shutdown after those bytes. The bytes carried in each
// direction are counted here, for closing lines and metrics.
//
// What a failure means (a reset passed on, a log line, the end of both) is the
// owner's: the pump reports and does nothing else.
#pragma once
#include <cstddef>
#include <cstdint>

#include "relay/endpoint.h"

struct dk_relay_pump_events {
    // Everything carried in `direction` so far is written: activity, for idle timers.
    void (*on_written)(void* owner, int direction);
    // The source of `direction` failed to read, or its destination to write, with the
    // libuv error `status`.
    void (*on_failed)(void* owner, int direction, dk_relay_failure what, int status);
    // The destination of `direction` completed its shutdown (or could not issue it:
    // status then a libuv error).
    void (*on_shut)(void* owner, int direction, int status);
};

// Public: ends (for dk_relay_endpoint_* calls the owner makes), bytes and ended
// (read-only).
struct dk_relay_pump {
    dk_relay_endpoint ends[2];
    const dk_relay_pump_events* events;
    void* owner;
    uint64_t bytes[2];  // carried in each direction (taken by the destination)
    bool ended[2];      // the source of a direction ended or was stopped; never cleared
};

// Both handles become the pump's endpoints; nothing is read until dk_relay_pump_start.
void dk_relay_pump_init(dk_relay_pump* pump, uv_tcp_t* a, uv_tcp_t* b, const dk_relay_pump_events* events,
                        void* owner);
// Starts reading the source of `direction`.
void dk_relay_pump_start(dk_relay_pump* pump, int direction);
// Carries `length` bytes from `start` in `block` (the pump's whatever happens; see
// dk_relay_endpoint_write for `capacity`) in `direction`, as if its source had read
// them: the source reads once they are written. 0, or a libuv error (no event).
int dk_relay_pump_send(dk_relay_pump* pump, int direction, uint8_t* block, size_t capacity, const uint8_t* start,
                       size_t length);
// The source of `direction` reads no more, without an end of stream towards its
// destination.
void dk_relay_pump_stop(dk_relay_pump* pump, int direction);
// Releases both endpoints; `reset` (0 or 1, -1 for none) is closed with a reset.
void dk_relay_pump_release(dk_relay_pump* pump, int reset = -1);
