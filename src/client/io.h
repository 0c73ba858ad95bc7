// Small pieces every part of drelk-client uses on its libuv streams: the read
// buffer rule, write and shutdown records, and a list of writes still in flight.
#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "log/log.h"
#include "util/lifetime.h"

// Runs `work`, inside which a standard container grows, from a libuv callback: an
// allocation failure becomes false after an ERR line with `tag` instead of an
// exception leaving the callback (the caller then ends what it works for).
template <class Work>
bool dk_client_guard(const char* tag, Work&& work) noexcept {
    try {
        work();
        return true;
    } catch (const std::bad_alloc&) {
        dk_log(tag, DK_LOG_ERR, "Out of memory");
        return false;
    }
}

// A write of one malloc'd block; the record owns the block. req.data is the owner,
// or null for a write nobody waits for.
struct dk_client_write_request {
    uv_write_t req;
    uint8_t* base;    // what is given back: the buffer may start further in
    size_t capacity;  // a write block's size (util/relay_block.h); 0 for a block free() gets
    uv_buf_t buf;
};
void dk_record_free(dk_client_write_request* record);

struct dk_client_shutdown_request {
    uv_shutdown_t req;
};
void dk_record_free(dk_client_shutdown_request* record);

// Writes still in flight for one owner, so that the owner can detach all of them
// when it goes away (libuv completes them later, cancelled).
struct dk_client_write_list {
    std::vector<dk_client_write_request*> pending;
};
void dk_client_write_list_remove(dk_client_write_list* list, dk_client_write_request* record);
void dk_client_write_list_detach(dk_client_write_list* list);

// Every TCP read gets four times what libuv suggests (256 KiB); the read callback
// owns the block and frees it with free().
void dk_client_alloc_read_buffer(uv_handle_t* handle, size_t suggested, uv_buf_t* buf) noexcept;

// Writes `length` bytes of the malloc'd block `base` starting at `start`; the block
// passes to the write whatever happens. With a list, the record is tracked there and
// its back-pointer is `owner`. Returns 0 or a libuv error (the block is then freed).
// `capacity` is that of a write block from dk_write_block_get, 0 for a malloc'd block.
int dk_client_write(uv_stream_t* stream, uint8_t* base, const uint8_t* start, size_t length, void* owner,
                    dk_client_write_list* list, uv_write_cb cb, size_t capacity = 0);

// Writes what the socket takes at once (uv_try_write; nothing while writes are
// queued or the stream connects). True when it took all *length bytes from *start:
// `base` (malloc'd) has then been freed. Otherwise *start and *length describe what
// is left, still in `base`, for dk_client_write (which reports any error).
bool dk_client_write_at_once(uv_stream_t* stream, uint8_t* base, const uint8_t** start, size_t* length);

// A copy of `length` bytes written with nobody waiting for the result: a failure
// shows up on the read side of the same stream.
int dk_client_write_copy(uv_stream_t* stream, const void* bytes, size_t length);

// Text form of a socket address ("1.2.3.4:80", "[::1]:80"); `out` holds 64 bytes.
const char* dk_client_address_text(const struct sockaddr* address, char* out);

// Binds a TCP listener to a numeric address (port 0: the system picks one) and
// starts listening; the handle's data is `data`, *bound the address actually bound.
// 0, or a libuv error after an ERR line (tag "client_main").
int dk_client_listen_tcp(uv_loop_t* loop, const char* host, uint16_t port, uv_tcp_t** listener, void* data,
                         uv_connection_cb cb, struct sockaddr_storage* bound);

// For a listener's connection callback: the accepted connection (a heap-allocated
// handle to close with dk_close_handle), or null after an ERR line with `tag` (WARN,
// rate-limited, when the process is out of descriptors).
uv_tcp_t* dk_client_accept(uv_stream_t* listener, int status, const char* tag);

// A numeric IPv4 or IPv6 address and port. 0, or a libuv error.
int dk_client_parse_address(const char* host, uint16_t port, struct sockaddr_storage* out);
