// Small pieces every part of drelk-client uses on its libuv streams: the read
// buffer rule, a write nobody waits for, addresses, listeners and accepts.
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

// Every TCP read gets four times what libuv suggests (256 KiB); the read callback
// owns the block and frees it with free().
void dk_client_alloc_read_buffer(uv_handle_t* handle, size_t suggested, uv_buf_t* buf) noexcept;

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
