/*
 * Issues relay writes: each one first tries a synchronous uv_try_write, and only the rest becomes
 * a heap dk_relay_write that owns the block. That record is added to the owner's list after
 * uv_write accepts it. Completions remove their record through dk_relay_writes_done.
 * dk_relay_writes_detach nulls every req.data, so later completions skip the owner.
 */
#include "relay/writes.h"

#include <algorithm>
#include <new>

#include "util/lifetime.h"
#include "util/relay_block.h"

// Gives the block back with its capacity and then deletes the record.
void dk_record_free(dk_relay_write* record) noexcept {
    dk_write_block_put(record->block, record->capacity);
    delete record;
}

namespace {

void on_untracked_write(uv_write_t* req, int) noexcept {
    // The record is freed when the callback returns; the status is ignored.
    dk_record_ptr<dk_relay_write> record(reinterpret_cast<dk_relay_write*>(req));
}

}  // namespace

int dk_relay_writes_issue(dk_relay_writes* writes, uv_stream_t* stream, uint8_t* block, size_t capacity,
                          const uint8_t* start, size_t length, void* owner, uv_write_cb cb) {
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(start)), static_cast<unsigned>(length));
    // libuv takes nothing at once while writes are queued or the stream connects.
    const int taken = length > 0 ? uv_try_write(stream, &buf, 1) : 0;
    if (taken > 0) {
        // For example, 4096 bytes with 1000 taken leaves buf covering the last 3096.
        buf.base += taken;
        buf.len -= static_cast<size_t>(taken);
    }
    // Everything was taken (or length is 0): the block is returned at once, and no request and no
    // completion follow.
    if (buf.len == 0) {
        dk_write_block_put(block, capacity);
        return 0;
    }
    // Room in the list first, so that a write once issued is always tracked.
    auto* record = new (std::nothrow) dk_relay_write{};
    bool room = record != nullptr;
    if (room && writes != nullptr) {
        try {
            // Reserving before uv_write means the push_back below cannot throw once libuv holds
            // the request.
            writes->reserve(writes->size() + 1);
        } catch (const std::bad_alloc&) {
            room = false;
        }
    }
    if (!room) {
        delete record;
        dk_write_block_put(block, capacity);
        return UV_ENOMEM;
    }
    record->block = block;
    record->capacity = capacity;
    record->buf = buf;
    record->req.data = writes != nullptr ? owner : nullptr;
    const int rc = uv_write(&record->req, stream, &record->buf, 1, writes != nullptr ? cb : on_untracked_write);
    // When libuv refuses the request, the record and its block are freed together.
    if (rc != 0) {
        dk_record_free(record);
        return rc;
    }
    if (writes != nullptr) writes->push_back(record);
    return 0;
}

bool dk_relay_writes_done(dk_relay_writes* writes, dk_relay_write* record) {
    // A record that is not found leaves the list unchanged.
    auto at = std::find(writes->begin(), writes->end(), record);
    if (at != writes->end()) writes->erase(at);
    return writes->empty();
}

void dk_relay_writes_detach(dk_relay_writes* writes) {
    // Records are not freed here: each one's own completion frees it later.
    for (auto* record : *writes) record->req.data = nullptr;
    writes->clear();
}
