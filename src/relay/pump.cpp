/*
 * Joins two endpoints into a two-way relay. Every endpoint event is mapped to a direction by which
 * of ends[0] and ends[1] raised it. Read bytes are copied into a write block and sent to the other
 * end, and a source pauses while its destination still has bytes queued. One event table serves
 * every pump, with the pump as each endpoint's owner. ended and shut are sticky per direction:
 * ended keeps a source from reading again, and shut marks the destination's write side as
 * finished.
 */
#include "relay/pump.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "util/relay_block.h"

namespace {

dk_relay_pump* pump_of(void* owner) { return static_cast<dk_relay_pump*>(owner); }
// The direction whose source is `endpoint`.
int from(dk_relay_pump* pump, const dk_relay_endpoint* endpoint) { return endpoint == &pump->ends[0] ? 0 : 1; }
// Direction d reads ends[d] and writes ends[1 - d]: direction 0 carries ends[0]'s bytes to
// ends[1].
dk_relay_endpoint* source(dk_relay_pump* pump, int direction) { return &pump->ends[direction]; }
dk_relay_endpoint* destination(dk_relay_pump* pump, int direction) { return &pump->ends[1 - direction]; }

void on_data(void* owner, dk_relay_endpoint* endpoint, const uint8_t* data, size_t length) {
    dk_relay_pump* pump = pump_of(owner);
    const int direction = from(pump, endpoint);
    // The read block is only lent: the bytes move into a write block of their own.
    size_t capacity = 0;
    uint8_t* block = dk_write_block_get(length, &capacity);
    // Starts as UV_ENOMEM, so a failed block allocation is reported as a write failure of this
    // direction.
    int rc = UV_ENOMEM;
    if (block != nullptr) {
        std::memcpy(block, data, length);
        rc = dk_relay_pump_send(pump, direction, block, capacity, block, length);
    }
    // The block has already been freed by the send when it fails.
    if (rc != 0) pump->events->on_failed(pump->owner, direction, DK_RELAY_WRITE_FAILED, rc);
}

void on_end(void* owner, dk_relay_endpoint* endpoint) {
    dk_relay_pump* pump = pump_of(owner);
    const int direction = from(pump, endpoint);
    // Set before the shutdown, so on_written will not restart this source.
    pump->ended[direction] = true;
    // False means the shutdown already completed or could not be issued; either way it is reported
    // as shut with UV_ENOMEM.
    if (!dk_relay_endpoint_shutdown(destination(pump, direction))) {
        pump->shut[direction] = true;
        pump->events->on_shut(pump->owner, direction, UV_ENOMEM);
    }
}

void on_failed(void* owner, dk_relay_endpoint* endpoint, dk_relay_failure what, int status) {
    dk_relay_pump* pump = pump_of(owner);
    // A read failure belongs to the direction this endpoint feeds, a write failure to the one it
    // receives: a write error on ends[1] is direction 0.
    const int direction = what == DK_RELAY_READ_FAILED ? from(pump, endpoint) : 1 - from(pump, endpoint);
    pump->events->on_failed(pump->owner, direction, what, status);
}

void on_written(void* owner, dk_relay_endpoint* endpoint) {
    dk_relay_pump* pump = pump_of(owner);
    // Writes complete on the destination: ends[1] written means direction 0, whose source ends[0]
    // reads again unless it ended.
    const int direction = 1 - from(pump, endpoint);
    dk_relay_endpoint_read(source(pump, direction), !pump->ended[direction]);
    pump->events->on_written(pump->owner, direction);
}

void on_shutdown_done(void* owner, dk_relay_endpoint* endpoint, int status) {
    dk_relay_pump* pump = pump_of(owner);
    const int direction = 1 - from(pump, endpoint);
    pump->shut[direction] = true;
    pump->events->on_shut(pump->owner, direction, status);
}

void on_connect(uv_connect_t* req, int status) noexcept {
    // The handle's data is its endpoint, cleared when the pump let go of it.
    auto* endpoint = static_cast<dk_relay_endpoint*>(req->handle->data);
    delete req;
    if (endpoint == nullptr) return;
    dk_relay_pump* pump = pump_of(endpoint->owner);
    // Reached only for pumps that connect, whose on_connected is set.
    pump->events->on_connected(pump->owner, status);
}

// Shared by both endpoints of every pump; each callback recovers its pump from the owner argument.
const dk_relay_endpoint_events kEndpointEvents = {on_data, on_end, on_failed, on_written, on_shutdown_done};

}  // namespace

void dk_relay_pump_init(dk_relay_pump* pump, uv_tcp_t* a, uv_tcp_t* b, const dk_relay_pump_events* events,
                        void* owner) {
    dk_relay_endpoint_init(&pump->ends[0], a, &kEndpointEvents, pump);
    dk_relay_endpoint_init(&pump->ends[1], b, &kEndpointEvents, pump);
    pump->events = events;
    pump->owner = owner;
    pump->bytes[0] = pump->bytes[1] = 0;
    pump->ended[0] = pump->ended[1] = false;
    pump->shut[0] = pump->shut[1] = false;
}

int dk_relay_pump_connect(dk_relay_pump* pump, int direction, const sockaddr* address) {
    auto* req = new (std::nothrow) uv_connect_t{};
    if (req == nullptr) return UV_ENOMEM;
    // The destination's handle is connected, so direction 0 connects ends[1]; on success
    // on_connect frees the request.
    const int rc = uv_tcp_connect(req, destination(pump, direction)->tcp, address, on_connect);
    if (rc != 0) delete req;
    return rc;
}

void dk_relay_pump_start(dk_relay_pump* pump, int direction) {
    dk_relay_endpoint_read(source(pump, direction), !pump->ended[direction]);
}

int dk_relay_pump_begin(dk_relay_pump* pump, int direction, uint8_t* block, size_t length) {
    // The other direction reads at once, while this direction's source waits until its first bytes
    // are written.
    dk_relay_pump_start(pump, 1 - direction);
    if (length == 0) {
        // Nothing to send: the block is freed and the source starts now.
        std::free(block);
        dk_relay_pump_start(pump, direction);
        return 0;
    }
    // Capacity 0 marks the block as malloc'd.
    return dk_relay_pump_send(pump, direction, block, 0, block, length);
}

bool dk_relay_pump_both_shut(const dk_relay_pump* pump) { return pump->shut[0] && pump->shut[1]; }

int dk_relay_pump_send(dk_relay_pump* pump, int direction, uint8_t* block, size_t capacity, const uint8_t* start,
                       size_t length) {
    dk_relay_endpoint* to = destination(pump, direction);
    const int rc = dk_relay_endpoint_write(to, block, capacity, start, length);
    if (rc != 0) return rc;
    // Counted once the destination accepts the bytes, even while they are still queued.
    pump->bytes[direction] += length;
    // Bytes the socket took at once bring no completion: the source reads on now.
    const bool written = dk_relay_endpoint_queued(to) == 0 && to->writes.empty();
    // For example, if the socket takes 1000 of 4096 bytes, 3096 stay queued, so the source pauses
    // until on_written restarts it.
    dk_relay_endpoint_read(source(pump, direction), written && !pump->ended[direction]);
    if (written) pump->events->on_written(pump->owner, direction);
    return 0;
}

void dk_relay_pump_stop(dk_relay_pump* pump, int direction) {
    // Sticky, so neither on_written nor dk_relay_pump_start resumes this source; no shutdown
    // reaches the destination.
    pump->ended[direction] = true;
    dk_relay_endpoint_read(source(pump, direction), false);
}

void dk_relay_pump_release(dk_relay_pump* pump, int reset) {
    // reset 0 resets only ends[0], 1 only ends[1], and -1 neither.
    dk_relay_endpoint_release(&pump->ends[0], reset == 0);
    dk_relay_endpoint_release(&pump->ends[1], reset == 1);
}
