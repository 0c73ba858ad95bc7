// Blocks the relay paths reuse instead of allocating one per read and per write.
//
// Read blocks: a loop runs on one thread and calls one read callback at a time, and a
// read block is needed only until its callback returns (what must be kept is copied
// out or handed over by then), so every read of a thread shares one block. The block
// has DK_READ_BLOCK_HEADROOM bytes in front of the read area: the receiving chunk
// stream puts the unfinished chunk it kept from the last read there, so that the
// chunks of a read open where they lie. A read that comes while the shared block is
// still in use (it never does in a loop) gets a malloc'd block.
//
// Write blocks: a write keeps its block until its completion. Blocks of
// DK_WRITE_BLOCK_SIZE come from a short free list (at most DK_WRITE_BLOCK_SPARE kept
// per thread); larger ones are malloc'd and freed.
#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"

// What libuv reads at once: four times its suggestion of 64 KiB.
inline constexpr size_t DK_READ_BLOCK_SIZE = 256 * 1024;
// Room for the largest chunk a peer sends (an unfinished one is all a stream keeps
// between reads), rounded up to whole KiB: 17 KiB.
inline constexpr size_t DK_READ_BLOCK_HEADROOM = (DK_MAX_WIRE_CHUNK + 1023) / 1024 * 1024;
// A read block's worth of payload once sealed (17 chunks, salt and padding), rounded up.
inline constexpr size_t DK_WRITE_BLOCK_SIZE = 258 * 1024;
inline constexpr size_t DK_WRITE_BLOCK_SPARE = 2;

// libuv's allocation callback: the thread's shared block when it is free, a malloc'd
// block otherwise (or a zero-length buffer, which libuv reports as UV_ENOBUFS).
void dk_read_block_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf) noexcept;
// Bytes in front of `base` that the read callback may write to: DK_READ_BLOCK_HEADROOM
// for the shared block, 0 for any other.
size_t dk_read_block_headroom(const void* base) noexcept;
// Ends the read callback's use of `base` (from dk_read_block_alloc, may be null).
void dk_read_block_release(void* base) noexcept;

// Releases a read block when the read callback returns, however it returns.
struct dk_read_block_guard {
    void* base;
    ~dk_read_block_guard() { dk_read_block_release(base); }
};

// A block of at least `size` bytes; *capacity gets its size (what dk_write_block_put
// needs). Null when out of memory.
uint8_t* dk_write_block_get(size_t size, size_t* capacity) noexcept;
// Gives a block back: kept for reuse when it has DK_WRITE_BLOCK_SIZE bytes and the
// list has room, freed otherwise. `capacity` 0 marks a plain malloc'd block. Accepts null.
void dk_write_block_put(uint8_t* block, size_t capacity) noexcept;
// Frees this thread's spare write blocks (when the heap is trimmed: idle memory goes back).
void dk_write_block_drop_spares() noexcept;
// Blocks on this thread's free list (for tests).
size_t dk_write_block_spares() noexcept;
