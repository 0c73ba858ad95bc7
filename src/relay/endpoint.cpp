/*
 * Drives one TCP stream of a relay through libuv and reports what happens to the owner's event
 * table. Reads arrive on a lent read block, writes go through the shared write list with
 * on_endpoint_write as their completion, and a shutdown is one heap record kept in
 * endpoint->shutdown. Every libuv callback finds the endpoint through the data field of the handle
 * or the request. Release and take clear those back-pointers (detach_requests, tcp->data), so
 * later completions only free their record.
 */
#include "relay/endpoint.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "util/lifetime.h"
#include "util/relay_block.h"

// req is the only member, so the uv_shutdown_t* handed to the callback is the record's own
// address.
struct dk_relay_shutdown {
    uv_shutdown_t req;
};
void dk_record_free(dk_relay_shutdown* record) noexcept { delete record; }

namespace {

uv_stream_t* stream_of(dk_relay_endpoint* endpoint) { return reinterpret_cast<uv_stream_t*>(endpoint->tcp); }

void on_endpoint_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    // The read block is only lent to this call: the owner copies what it keeps.
    dk_read_block_guard block{buf->base};
    auto* endpoint = static_cast<dk_relay_endpoint*>(stream->data);
    // A null endpoint means the handle was taken or reset, and the bytes are dropped; nread 0 is
    // libuv's "nothing this time", not an end of stream.
    if (endpoint == nullptr || nread == 0) return;
    if (nread == UV_EOF) {
        // Reading stops and ended is set before on_end runs, so an owner that asks to read again
        // inside on_end is refused.
        dk_relay_endpoint_read(endpoint, false);
        endpoint->ended = true;
        endpoint->events->on_end(endpoint->owner, endpoint);
        return;
    }
    // Reading stays started after an error; what to do about it is the owner's choice.
    if (nread < 0) {
        endpoint->events->on_failed(endpoint->owner, endpoint, DK_RELAY_READ_FAILED, static_cast<int>(nread));
        return;
    }
    endpoint->events->on_data(endpoint->owner, endpoint, reinterpret_cast<const uint8_t*>(buf->base),
                              static_cast<size_t>(nread));
}

void on_endpoint_write(uv_write_t* req, int status) noexcept {
    // The adopted record is freed when this callback returns, on every path.
    auto [record, endpoint] = dk_adopt<dk_relay_endpoint, dk_relay_write>(req);
    if (endpoint == nullptr) return;
    // The record leaves the list before status is checked, so a failed write is no longer tracked
    // either.
    const bool all_written = dk_relay_writes_done(&endpoint->writes, record.get());
    if (status < 0) {
        endpoint->events->on_failed(endpoint->owner, endpoint, DK_RELAY_WRITE_FAILED, status);
        return;
    }
    // Only the completion that empties the list reports: with three writes in flight, only the
    // third one does.
    if (all_written) endpoint->events->on_written(endpoint->owner, endpoint);
}

void on_endpoint_shutdown(uv_shutdown_t* req, int status) noexcept {
    auto [record, endpoint] = dk_adopt<dk_relay_endpoint, dk_relay_shutdown>(req);
    if (endpoint == nullptr) return;
    // Cleared before the event, so a dk_relay_endpoint_shutdown call from the owner returns false
    // and issues nothing more.
    endpoint->shutdown = nullptr;
    endpoint->shutdown_done = true;
    endpoint->events->on_shutdown_done(endpoint->owner, endpoint, status);
}

// After this, pending write and shutdown completions find a null endpoint and raise no event.
void detach_requests(dk_relay_endpoint* endpoint) {
    dk_relay_writes_detach(&endpoint->writes);
    dk_detach(endpoint->shutdown);
}

}  // namespace

void dk_relay_endpoint_init(dk_relay_endpoint* endpoint, uv_tcp_t* tcp, const dk_relay_endpoint_events* events,
                            void* owner) {
    endpoint->tcp = tcp;
    endpoint->events = events;
    endpoint->owner = owner;
    endpoint->writes.clear();
    endpoint->shutdown = nullptr;
    endpoint->reading = false;
    endpoint->ended = false;
    endpoint->shutdown_done = false;
    // The back-pointer lets every read, write and shutdown callback find this endpoint.
    tcp->data = endpoint;
}

void dk_relay_endpoint_read(dk_relay_endpoint* endpoint, bool on) {
    // Keeps uv_read_start and uv_read_stop in step with the flag, and does nothing once the handle
    // is gone.
    if (endpoint->tcp == nullptr || endpoint->reading == on) return;
    if (on && endpoint->ended) return;
    endpoint->reading = on;
    if (on) {
        uv_read_start(stream_of(endpoint), dk_read_block_alloc, on_endpoint_read);
    } else {
        uv_read_stop(stream_of(endpoint));
    }
}

int dk_relay_endpoint_write(dk_relay_endpoint* endpoint, uint8_t* block, size_t capacity, const uint8_t* start,
                            size_t length) {
    // The block is handed back even here, so the caller's ownership rule holds on every path.
    if (endpoint->tcp == nullptr) {
        dk_write_block_put(block, capacity);
        return UV_EBADF;
    }
    return dk_relay_writes_issue(&endpoint->writes, stream_of(endpoint), block, capacity, start, length, endpoint,
                                 on_endpoint_write);
}

int dk_relay_endpoint_write_copy(dk_relay_endpoint* endpoint, const void* bytes, size_t length) {
    size_t capacity = 0;
    uint8_t* block = dk_write_block_get(length, &capacity);
    // No memory: nothing is written and no event follows.
    if (block == nullptr) return UV_ENOMEM;
    std::memcpy(block, bytes, length);
    return dk_relay_endpoint_write(endpoint, block, capacity, block, length);
}

size_t dk_relay_endpoint_queued(const dk_relay_endpoint* endpoint) {
    if (endpoint->tcp == nullptr) return 0;
    return uv_stream_get_write_queue_size(reinterpret_cast<const uv_stream_t*>(endpoint->tcp));
}

bool dk_relay_endpoint_shutdown(dk_relay_endpoint* endpoint) {
    // A second call while the shutdown is in flight issues nothing.
    if (endpoint->shutdown != nullptr) return true;
    if (endpoint->shutdown_done || endpoint->tcp == nullptr) return false;
    auto* record = new (std::nothrow) dk_relay_shutdown{};
    if (record != nullptr) {
        record->req.data = endpoint;
        if (uv_shutdown(&record->req, stream_of(endpoint), on_endpoint_shutdown) == 0) {
            endpoint->shutdown = record;
            return true;
        }
        delete record;
    }
    // A failed allocation or uv_shutdown counts as done, so this call and every later one return
    // false.
    endpoint->shutdown_done = true;
    return false;
}

void dk_relay_endpoint_release(dk_relay_endpoint* endpoint, bool reset) {
    // Detaching first means the cancelled completions that the close brings reach no event.
    detach_requests(endpoint);
    endpoint->reading = false;
    if (endpoint->tcp == nullptr) return;
    if (reset) {
        endpoint->tcp->data = nullptr;
        // A reset is refused while a shutdown is pending; a plain close does then.
        if (uv_tcp_close_reset(endpoint->tcp,
                               [](uv_handle_t* h) noexcept { delete reinterpret_cast<uv_tcp_t*>(h); }) == 0) {
            endpoint->tcp = nullptr;
            return;
        }
    }
    // A plain close, also reached when the reset is refused.
    dk_close_handle(endpoint->tcp);
}

uv_tcp_t* dk_relay_endpoint_take(dk_relay_endpoint* endpoint) {
    // Hands the open handle to a new owner without reads or completions reaching this endpoint;
    // returns null if it was already released or taken.
    detach_requests(endpoint);
    uv_tcp_t* tcp = endpoint->tcp;
    endpoint->tcp = nullptr;
    if (tcp != nullptr) {
        if (endpoint->reading) uv_read_stop(reinterpret_cast<uv_stream_t*>(tcp));
        tcp->data = nullptr;
    }
    endpoint->reading = false;
    return tcp;
}
