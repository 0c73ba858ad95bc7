// A pump between two plain-stream endpoints: direction 0 carries what ends[0] reads
// to ends[1], direction 1 the other way, with one body for both (the direction picks
// the source and the destination). A source pauses while its destination has bytes
// queued and reads again once they are written; its end of stream becomes the
// destination's write-side shutdown after those bytes. The bytes carried in each
// direction are counted here, for closing lines and metrics.
//
// A pump whose far side is a connection of its own (a direct connection, the
// fallback) connects it (dk_relay_pump_connect), then starts both directions with
// the bytes its owner read before as the first ones (dk_relay_pump_begin); it is
// over once both destinations are shut down (dk_relay_pump_both_shut).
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
    // The connect that dk_relay_pump_connect issued has completed with `status` (not
    // called when the pump was released first). Null for a pump that connects nothing.
    void (*on_connected)(void* owner, int status);
};

// Public: ends (for dk_relay_endpoint_* calls the owner makes), bytes and ended
// (read-only).
struct dk_relay_pump {
    dk_relay_endpoint ends[2];
    const dk_relay_pump_events* events;
    void* owner;
    uint64_t bytes[2];  // carried in each direction (taken by the destination)
    bool ended[2];      // the source of a direction ended or was stopped; never cleared
    bool shut[2];       // the destination of a direction is shut down (or could not be); never cleared
};

// Both handles become the pump's endpoints; nothing is read until dk_relay_pump_start.
void dk_relay_pump_init(dk_relay_pump* pump, uv_tcp_t* a, uv_tcp_t* b, const dk_relay_pump_events* events,
                        void* owner);
// Connects the destination of `direction` (its handle initialised, not connected)
// to `address`; events->on_connected follows. 0, or a libuv error (no event then).
int dk_relay_pump_connect(dk_relay_pump* pump, int direction, const struct sockaddr* address);
// Starts reading the source of `direction`.
void dk_relay_pump_start(dk_relay_pump* pump, int direction);
// Starts both directions once the far side is connected: `length` bytes of `block`
// (malloc'd, the pump's whatever happens; null or empty: none), read from the source
// of `direction` before the pump took it over, go first, and that source is read once
// they are written. 0, or a libuv error from writing them (no event).
int dk_relay_pump_begin(dk_relay_pump* pump, int direction, uint8_t* block, size_t length);
// Both destinations are shut down: nothing more can be carried either way.
bool dk_relay_pump_both_shut(const dk_relay_pump* pump);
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
