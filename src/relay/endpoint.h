// One side of a relay that is a plain TCP stream: reads on the thread's shared read
// block (util/relay_block.h), writes tracked in one list so that release detaches
// every one of them, a write-side shutdown issued after the queued writes, and the
// handle closed (or reset) on release.
//
// Events come to the owner; the endpoint never frees itself. After
// dk_relay_endpoint_release no event comes any more: requests still in flight
// complete later with their back-pointer cleared and free only themselves.
#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "relay/writes.h"

struct dk_relay_endpoint;
struct dk_relay_shutdown;

enum dk_relay_failure : int {
    DK_RELAY_READ_FAILED = 0,
    DK_RELAY_WRITE_FAILED,
};

struct dk_relay_endpoint_events {
    // Bytes read, valid during the call only (the shared read block).
    void (*on_data)(void* owner, dk_relay_endpoint* endpoint, const uint8_t* data, size_t length);
    // The peer's end of stream; reading has stopped and does not start again.
    void (*on_end)(void* owner, dk_relay_endpoint* endpoint);
    // A read or a queued write failed with the libuv error `status` (not logged).
    void (*on_failed)(void* owner, dk_relay_endpoint* endpoint, dk_relay_failure what, int status);
    // The last queued write has completed: nothing is queued any more.
    void (*on_written)(void* owner, dk_relay_endpoint* endpoint);
    // The write-side shutdown has completed with `status` (0 or a libuv error).
    void (*on_shutdown_done)(void* owner, dk_relay_endpoint* endpoint, int status);
};

// Public: tcp (read-only), the flags (read-only). Private: the rest.
struct dk_relay_endpoint {
    uv_tcp_t* tcp;  // data -> the endpoint; null once released or taken
    const dk_relay_endpoint_events* events;
    void* owner;
    dk_relay_writes writes;       // in flight, in the order issued
    dk_relay_shutdown* shutdown;  // set while the shutdown is in flight
    bool reading;                 // reading is started
    bool ended;                   // the peer's end of stream came; never cleared
    bool shutdown_done;           // the shutdown completed or could not be issued; never cleared
};

// `tcp` (initialised, connected or connecting) is the endpoint's until release.
void dk_relay_endpoint_init(dk_relay_endpoint* endpoint, uv_tcp_t* tcp, const dk_relay_endpoint_events* events,
                            void* owner);
// Starts (unless the peer has ended) or stops reading.
void dk_relay_endpoint_read(dk_relay_endpoint* endpoint, bool on);
// Writes `length` bytes from `start`, which lies in `block`; the block passes to the
// endpoint whatever happens (`capacity`: a write block's, from dk_write_block_get, or
// 0 for a malloc'd one). What the socket takes at once is written then; the rest is
// queued. 0, or a libuv error (the block is freed; no event follows).
int dk_relay_endpoint_write(dk_relay_endpoint* endpoint, uint8_t* block, size_t capacity, const uint8_t* start,
                            size_t length);
// A copy of `length` bytes written as dk_relay_endpoint_write does.
int dk_relay_endpoint_write_copy(dk_relay_endpoint* endpoint, const void* bytes, size_t length);
// Bytes queued and not written yet.
size_t dk_relay_endpoint_queued(const dk_relay_endpoint* endpoint);
// Shuts the write side down once the queued writes are out. True while the shutdown
// is in flight; false when it has completed or cannot be issued.
bool dk_relay_endpoint_shutdown(dk_relay_endpoint* endpoint);
// Detaches every request in flight and closes the handle (with a reset when `reset`,
// or a plain close where a reset is refused).
void dk_relay_endpoint_release(dk_relay_endpoint* endpoint, bool reset = false);
// Detaches every request in flight and hands the handle back, reading stopped and
// its data cleared (for an owner that passes the connection on).
uv_tcp_t* dk_relay_endpoint_take(dk_relay_endpoint* endpoint);
