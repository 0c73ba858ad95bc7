// The one write-tracking rule of every relay side on the client (a plain endpoint,
// relay/endpoint.h, and a tunnel to the server): what the socket takes at once is
// written then; the rest goes out as one write request that owns its block and is
// tracked in its owner's list, so that the owner can detach all of them when it goes
// away (libuv completes them later, cancelled, and they free only themselves).
#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// A write of one block; the record owns the block. req.data is the owner (null once
// detached, or for a write nobody tracks).
struct dk_relay_write {
    uv_write_t req;
    uint8_t* block;
    size_t capacity;  // dk_write_block_put's argument: a write block's size, 0 for a malloc'd block
    uv_buf_t buf;
};
void dk_record_free(dk_relay_write* record) noexcept;

// The writes in flight for one owner, in the order issued.
using dk_relay_writes = std::vector<dk_relay_write*>;

// Writes `length` bytes from `start`, which lies in `block`; the block passes to the
// call whatever happens (`capacity` as in dk_relay_write). What the socket takes at
// once needs no request and brings no completion; the rest is written by a request
// whose req.data is `owner`, tracked in `writes`, completing in `cb`. With `writes`
// null the request is tracked by nobody and completes on its own (a failure shows up
// on the stream's read side). 0, or a libuv error (the block is freed).
int dk_relay_writes_issue(dk_relay_writes* writes, uv_stream_t* stream, uint8_t* block, size_t capacity,
                          const uint8_t* start, size_t length, void* owner, uv_write_cb cb);
// In a completion whose owner is still there: the record leaves the list. Returns
// whether nothing is in flight any more.
bool dk_relay_writes_done(dk_relay_writes* writes, dk_relay_write* record);
// The owner goes away: every write in flight forgets it.
void dk_relay_writes_detach(dk_relay_writes* writes);
