// Everything that goes to the target: client payload by stage (kept while the
// target is looked up or connected, written once it is), the pause-until-written
// flow control towards the target, and the client's end of stream carried as a
// write-side shutdown.
//
// One rule after a write: whether the target took the bytes at once or the tracked
// write completed, target_took_writes runs, and nothing else does.
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log/log.h"
#include "tunnel/tunnel_internal.h"
#include "users/users.h"

namespace {

uv_stream_t* as_stream(uv_tcp_t* handle) { return reinterpret_cast<uv_stream_t*>(handle); }

// The target has taken every byte written to it: at once, or through the completion
// of the tracked (latest) write. Re-arms the timer and reads from the client again,
// which a batch still being written (or one kept while connecting) had paused.
void target_took_writes(dk_server_tunnel* tunnel) {
    // Nothing stays queued towards the target, so the client is never read while
    // the target lags behind.
    assert(tunnel->outgoing != nullptr && uv_stream_get_write_queue_size(as_stream(tunnel->outgoing)) == 0);
    dk_server_tunnel_arm_idle(tunnel, DK_IDLE_TIMEOUT_MS);
    if (tunnel->incoming != nullptr && !tunnel->incoming_reading) dk_server_tunnel_read_client(tunnel);
}

// Completion of every write to the target. Only the tracked (latest) write decides;
// an older one only frees its bytes.
void on_outgoing_write(uv_write_t* req, int status) noexcept {
    auto [record, tunnel] = dk_adopt<dk_server_tunnel, dk_write_request>(req);
    if (tunnel == nullptr) return;

    tunnel->outgoing_write = nullptr;
    if (status < 0) {
        dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Write error: %s", uv_strerror(status));
        dk_server_tunnel_request_result(tunnel, DK_REQUEST_RESULT_RESET);
        record.reset();
        dk_server_tunnel_close_all(tunnel);
        return;
    }
    record.reset();
    target_took_writes(tunnel);
}

// Logs with the id the request carries: the tunnel may be long gone.
void on_outgoing_shutdown(uv_shutdown_t* req, int status) noexcept {
    auto record = dk_adopt<void, dk_shutdown_request>(req).first;
    if (status == 0) {
        dk_server_tunnel_log_verbose(record->id, "shutdown completed");
    } else if (status == UV_ECANCELED) {
        dk_server_tunnel_log_verbose(record->id, "shutdown failed: %s", uv_err_name(status));
    } else {
        dk_server_tunnel_log(record->id, DK_LOG_ERR, "shutdown failed: %s", uv_err_name(status));
    }
}

// Queues `length` bytes (malloc'd, taken over) behind what the target has not taken
// yet, tracked in outgoing_write. False, after logging, when the write could not be
// issued: only a write side already shut down (or no memory) refuses one.
bool queue_to_target(dk_server_tunnel* tunnel, uint8_t* bytes, size_t length) {
    dk_write_request* record = dk_write_request_new(bytes, length);
    int status = UV_ENOMEM;
    if (record != nullptr) {
        status = uv_write(&record->req, as_stream(tunnel->outgoing), &record->buf, 1, on_outgoing_write);
        if (status != 0) dk_record_free(record);
    }
    if (status != 0) {
        dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Write error: %s", uv_strerror(status));
        return false;
    }
    // Only the latest write decides; an earlier one still in flight just frees itself.
    dk_detach(tunnel->outgoing_write);
    record->req.data = tunnel;
    tunnel->outgoing_write = record;
    return true;
}

// Stage CONNECTED: what the target takes at once is written from where the bytes lie
// (`count` pieces, `total` bytes), the rest is copied into one write of its own, and
// the client is not read again until that is written.
void send_to_target(dk_server_tunnel* tunnel, const uv_buf_t* pieces, unsigned int count, size_t total) {
    dk_server_tunnel_count_bytes(tunnel, DK_METRICS_UP, total);
    auto* target = as_stream(tunnel->outgoing);
    // libuv takes nothing at once while writes are queued.
    const int written = total > 0 ? uv_try_write(target, pieces, count) : UV_EAGAIN;
    if (written > 0 && static_cast<size_t>(written) == total) {
        target_took_writes(tunnel);
        return;
    }
    size_t skip = written > 0 ? static_cast<size_t>(written) : 0;
    dk_malloc_ptr<uint8_t> rest{static_cast<uint8_t*>(std::malloc(total - skip))};
    if (rest == nullptr) {
        // The caller still uses the tunnel, so it cannot be torn down here: the
        // timer does it on the loop's next turn, and nothing is read meanwhile.
        dk_server_tunnel_log(tunnel->id, DK_LOG_ERR, "Out of memory, closing connection");
        dk_server_tunnel_pause_client(tunnel);
        dk_server_tunnel_arm_idle(tunnel, 0);
        return;
    }
    size_t at = 0;
    for (unsigned int i = 0; i < count; ++i) {
        const size_t n = pieces[i].len;
        if (skip >= n) {
            skip -= n;
            continue;
        }
        std::memcpy(rest.get() + at, pieces[i].base + skip, n - skip);
        at += n - skip;
        skip = 0;
    }
    // A refused write pauses nothing: the write side was shut down, and what the
    // client sends after its end of stream goes nowhere.
    if (queue_to_target(tunnel, rest.release(), at)) dk_server_tunnel_pause_client(tunnel);
}

}  // namespace

bool dk_server_tunnel_write_outgoing(dk_server_tunnel* tunnel, uint8_t* bytes, size_t length) {
    const uv_buf_t piece = uv_buf_init(reinterpret_cast<char*>(bytes), static_cast<unsigned int>(length));
    const int written = length > 0 ? uv_try_write(as_stream(tunnel->outgoing), &piece, 1) : UV_EAGAIN;
    if (written > 0 && static_cast<size_t>(written) == length) {
        std::free(bytes);
        target_took_writes(tunnel);
        return true;
    }
    if (written > 0) {
        // Rare (the socket was nearly full): the rest moves down so the block stays one.
        std::memmove(bytes, bytes + written, length - static_cast<size_t>(written));
        length -= static_cast<size_t>(written);
    }
    return queue_to_target(tunnel, bytes, length);
}

void dk_server_tunnel_dispatch_pieces(dk_server_tunnel* tunnel, uint8_t* base, const int32_t* offsets,
                                      const int32_t* sizes, uint32_t count) {
    assert(tunnel->stage == DK_SERVER_TUNNEL_STAGE_CONNECTED && count <= DK_MOST_PIECES);
    uv_buf_t pieces[DK_MOST_PIECES];
    size_t total = 0;
    for (uint32_t i = 0; i < count && i < DK_MOST_PIECES; ++i) {
        pieces[i] = uv_buf_init(reinterpret_cast<char*>(base + offsets[i]), static_cast<unsigned int>(sizes[i]));
        total += static_cast<size_t>(sizes[i]);
    }
    send_to_target(tunnel, pieces, count < DK_MOST_PIECES ? count : DK_MOST_PIECES, total);
    if (dk_users_take(tunnel, DK_USER_UP, total)) dk_server_tunnel_pause_client(tunnel);
}

// Stage CONNECTED: see send_to_target. Stage CONNECTING: the batch is kept (the first
// one without pausing the client) until the connect completes.
void dk_server_tunnel_dispatch_payload(dk_server_tunnel* tunnel, const uint8_t* batch, size_t length) {
    if (tunnel->stage == DK_SERVER_TUNNEL_STAGE_CONNECTED) {
        const uv_buf_t piece =
            uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(batch)), static_cast<unsigned int>(length));
        send_to_target(tunnel, &piece, 1, length);
        if (dk_users_take(tunnel, DK_USER_UP, length)) dk_server_tunnel_pause_client(tunnel);
        return;
    }
    if (tunnel->stage != DK_SERVER_TUNNEL_STAGE_CONNECTING) return;
    // Counted now; the rate holds the client once the tunnel is connected.
    (void)dk_users_take(tunnel, DK_USER_UP, length);

    if (tunnel->pending_data != nullptr) {
        dk_server_tunnel_pause_client(tunnel);
    } else {
        tunnel->pending_data = dk_buffer_new(length);
    }
    if (tunnel->pending_data == nullptr || dk_buffer_append(tunnel->pending_data, batch, length) != 0) {
        // The caller still uses the tunnel, so it cannot be torn down here: the
        // timer does it on the loop's next turn, and nothing is read meanwhile.
        dk_server_tunnel_log(tunnel->id, DK_LOG_ERR, "Out of memory, closing connection");
        dk_server_tunnel_pause_client(tunnel);
        dk_server_tunnel_arm_idle(tunnel, 0);
        return;
    }
    // Bytes already read and opened are always kept (they cannot be given back);
    // what stops the growth is that nothing more is read until the connect completes.
    if (tunnel->pending_data->size >= DK_PENDING_DATA_LIMIT) dk_server_tunnel_pause_client(tunnel);
}

bool dk_server_tunnel_on_client_eof(dk_server_tunnel* tunnel) {
    switch (tunnel->stage) {
        case DK_SERVER_TUNNEL_STAGE_INIT:
            dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Recevie client EOF before command, abort");
            dk_server_tunnel_close_all(tunnel);
            return false;
        case DK_SERVER_TUNNEL_STAGE_CONNECTED: dk_server_tunnel_shutdown_outgoing(tunnel); break;
        case DK_SERVER_TUNNEL_STAGE_CONNECTING:
            dk_server_tunnel_log_verbose(tunnel->id, "Receive eof while connecting");
            if (tunnel->pending_data != nullptr) {
                dk_server_tunnel_log_verbose(tunnel->id, "Has queue data, close after sent");
                tunnel->client_eof_received_before_outgoing_connected = true;
            } else {
                // Nothing to deliver: the request ends here, answered with an end of stream.
                dk_server_tunnel_log_verbose(tunnel->id, "No queue data, abort now");
                if (dk_server_tunnel_send_to_client(tunnel, nullptr, 0) == nullptr) return false;
                dk_server_tunnel_close_outgoing(tunnel);
            }
            break;
        default: break;
    }
    // A tunnel just back in INIT must read its next request, even if the last batch
    // had paused the client. Any other stage resumes the client from its own
    // completions: a request still connecting never reads on here, or a client could
    // pile up payload behind a slow lookup.
    return dk_server_tunnel_next_request(tunnel, false);
}

void dk_server_tunnel_shutdown_outgoing(dk_server_tunnel* tunnel) {
    dk_server_tunnel_log_verbose(tunnel->id, "Shutdown outgoing connection");
    switch (tunnel->outgoing_stage) {
        case DK_OUTGOING_STAGE_WRITE_CLOSED:
            dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Outgoing socket write side already closed!");
            break;
        case DK_OUTGOING_STAGE_RESOLVING:
        case DK_OUTGOING_STAGE_CONNECTING:
            dk_server_tunnel_log_verbose(tunnel->id, "Outgoing socket connecting, full close now");
            dk_server_tunnel_close_outgoing(tunnel);
            break;
        case DK_OUTGOING_STAGE_READ_CLOSED:
            dk_server_tunnel_log_verbose(tunnel->id, "Outgoing socket already read closed, full close now");
            dk_server_tunnel_close_outgoing(tunnel);
            break;
        case DK_OUTGOING_STAGE_CONNECTED: {
            dk_server_tunnel_log_verbose(tunnel->id, "Send shutdown req");
            // The request carries the id only: its completion may come after the tunnel is gone.
            auto* record = new (std::nothrow) dk_shutdown_request{};
            int status = UV_ENOMEM;
            if (record != nullptr) {
                record->id = tunnel->id;
                // libuv performs it after the writes already queued.
                status = uv_shutdown(&record->req, as_stream(tunnel->outgoing), on_outgoing_shutdown);
                if (status != 0) dk_record_free(record);
            }
            if (status != 0) dk_server_tunnel_log(tunnel->id, DK_LOG_ERR, "shutdown failed: %s", uv_err_name(status));
            dk_server_tunnel_set_outgoing_stage(tunnel, DK_OUTGOING_STAGE_WRITE_CLOSED);
            break;
        }
        default: break;
    }
}
