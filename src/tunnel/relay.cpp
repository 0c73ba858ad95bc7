// The relay between client and target once a connect request has been read: where
// client payload goes by stage, target data back to the client behind the status
// byte, the pause-until-written flow control in both directions, and the end of
// stream carried each way (a write-side shutdown towards the target, an
// end-of-stream chunk towards the client).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "log/log.h"
#include "tunnel/tunnel_internal.h"
#include "users/users.h"
#include "util/relay_block.h"

namespace {

struct free_deleter {
    void operator()(void* block) const noexcept { std::free(block); }
};
template <class T>
using malloc_ptr = std::unique_ptr<T, free_deleter>;

uv_stream_t* as_stream(uv_tcp_t* handle) { return reinterpret_cast<uv_stream_t*>(handle); }

// Completion of every write to the target. Only the tracked (latest) write re-arms
// the timer and resumes reading from the client, which each batch had paused.
void on_outgoing_write(uv_write_t* req, int status) noexcept {
    auto [record, tunnel] = dk_adopt<dk_server_tunnel, dk_write_request>(req);
    if (tunnel == nullptr) return;

    tunnel->outgoing_write = nullptr;
    dk_server_tunnel_arm_idle(tunnel, DK_IDLE_TIMEOUT_MS);
    if (status < 0) {
        dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Write error: %s", uv_strerror(status));
        dk_server_tunnel_request_result(tunnel, DK_REQUEST_RESULT_RESET);
        record.reset();
        dk_server_tunnel_close_all(tunnel);
        return;
    }
    if (tunnel->incoming != nullptr && !tunnel->incoming_reading) dk_server_tunnel_read_client(tunnel);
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

// Sends target bytes to the client; the first bytes of a request go behind the
// status byte 0, in the same send. Returns whether the tunnel still exists.
bool send_target_bytes_to_client(dk_server_tunnel* tunnel, const uint8_t* bytes, size_t length) {
    if (tunnel->reply_sent) return dk_server_tunnel_send_to_client(tunnel, bytes, length) != nullptr;

    tunnel->reply_sent = true;
    // The one copy on the relay path, once per request.
    malloc_ptr<uint8_t> framed{static_cast<uint8_t*>(std::malloc(length + 1))};
    if (framed == nullptr) {
        dk_server_tunnel_log(tunnel->id, DK_LOG_ERR, "Out of memory, closing connection");
        dk_server_tunnel_close_all(tunnel);
        return false;
    }
    framed.get()[0] = DK_REPLY_STATUS_DATA;
    std::memcpy(framed.get() + 1, bytes, length);
    return dk_server_tunnel_send_to_client(tunnel, framed.get(), length + 1) != nullptr;
}

// The target's end of stream on a reuse tunnel: the tunnel lives on, and the
// client learns of it through an end-of-stream chunk (or "Remote EOF" when the
// target sent nothing at all, which ends the tunnel after all).
void on_reuse_target_eof(dk_server_tunnel* tunnel) {
    bool back_to_init = false;
    if (tunnel->outgoing_stage == DK_OUTGOING_STAGE_CONNECTED) {
        dk_server_tunnel_set_outgoing_stage(tunnel, DK_OUTGOING_STAGE_READ_CLOSED);
        dk_server_tunnel_log_verbose(tunnel->id, "Change stage to read closed");
    } else if (tunnel->outgoing_stage == DK_OUTGOING_STAGE_WRITE_CLOSED) {
        // Both directions have ended: back to INIT for the next request.
        dk_server_tunnel_close_outgoing(tunnel);
        back_to_init = true;
    }
    dk_server_tunnel_log_verbose(tunnel->id, "Write EOF packet to client");
    if (!tunnel->reply_sent) {
        (void)abort_connection_with_network_error(tunnel, DK_REPLY_REMOTE_EOF, "Remote EOF");
        return;
    }
    if (dk_server_tunnel_send_to_client(tunnel, nullptr, 0) == nullptr) return;
    // A client batch whose write to the target was still pending paused reading
    // from the client, and that write has just been detached: its completion will
    // not resume reading, so the next request would never be read.
    if (back_to_init) (void)dk_server_tunnel_next_request(tunnel, true);
}

}  // namespace

bool dk_server_tunnel_write_outgoing(dk_server_tunnel* tunnel, uint8_t* bytes, size_t length) {
    if (dk_server_tunnel_write_at_once(as_stream(tunnel->outgoing), bytes, &length)) {
        // What the completion would have done: the client may have been paused for
        // these bytes (a batch kept while connecting).
        dk_server_tunnel_arm_idle(tunnel, DK_IDLE_TIMEOUT_MS);
        if (tunnel->incoming != nullptr && !tunnel->incoming_reading) dk_server_tunnel_read_client(tunnel);
        return true;
    }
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

namespace {

// Stage CONNECTED: what the target takes at once is written from where the bytes lie
// (`count` pieces, `total` bytes), the rest is copied into one write of its own, and
// the client is not read again until that is written.
void send_to_target(dk_server_tunnel* tunnel, const uv_buf_t* pieces, unsigned int count, size_t total) {
    dk_server_tunnel_count_bytes(tunnel, DK_METRICS_UP, total);
    auto* target = as_stream(tunnel->outgoing);
    const int written = total > 0 ? uv_try_write(target, pieces, count) : UV_EAGAIN;
    if (written > 0 && static_cast<size_t>(written) == total) {
        // What the completion would have done.
        dk_server_tunnel_arm_idle(tunnel, DK_IDLE_TIMEOUT_MS);
        if (tunnel->incoming != nullptr && !tunnel->incoming_reading) dk_server_tunnel_read_client(tunnel);
        return;
    }
    size_t skip = written > 0 ? static_cast<size_t>(written) : 0;
    malloc_ptr<uint8_t> rest{static_cast<uint8_t*>(std::malloc(total - skip))};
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
    // Only a write side already shut down refuses a write, and then nothing is paused.
    if (dk_server_tunnel_write_outgoing(tunnel, rest.release(), at) && uv_stream_get_write_queue_size(target) > 0) {
        dk_server_tunnel_pause_client(tunnel);
    }
}

}  // namespace

void dk_server_tunnel_dispatch_pieces(dk_server_tunnel* tunnel, uint8_t* base, const int32_t* offsets,
                                      const int32_t* sizes, uint32_t count) {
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

void dk_server_tunnel_read_outgoing(dk_server_tunnel* tunnel) {
    if (tunnel->outgoing == nullptr) return;
    // Waiting for its user's rate: the bucket's timer resumes it (dk_server_tunnel_rate_resume).
    if (tunnel->rate_wait[DK_USER_DOWN]) return;
    uv_read_start(as_stream(tunnel->outgoing), dk_read_block_alloc, dk_server_tunnel_on_outgoing_read);
}

// A read whose bytes the client did not take at once stops reading from the target;
// the completion of the write to the client resumes it, so at most one read waits
// for the client.
void dk_server_tunnel_on_outgoing_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    // The read block is only lent to this call: sending seals it into a block of its own.
    dk_read_block_guard block{buf->base};
    auto* tunnel = static_cast<dk_server_tunnel*>(stream->data);
    if (tunnel == nullptr) return;
    // libuv's EAGAIN: nothing arrived, reading goes on.
    if (nread == 0) return;

    if (nread > 0) {
        dk_server_tunnel_count_bytes(tunnel, DK_METRICS_DOWN, static_cast<uint64_t>(nread));
        // Paused only when the client did not take the bytes at once, or the user's rate says so.
        if (!send_target_bytes_to_client(tunnel, reinterpret_cast<uint8_t*>(buf->base), static_cast<size_t>(nread))) return;
        if (dk_users_take(tunnel, DK_USER_DOWN, static_cast<size_t>(nread)) ||
            (tunnel->incoming != nullptr &&
             uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(tunnel->incoming)) > 0)) {
            uv_read_stop(stream);
        }
        return;
    }
    uv_read_stop(stream);

    const int status = static_cast<int>(nread);
    if (status == UV_EOF) {
        dk_server_tunnel_log_verbose(tunnel->id, "Outgoing socket read EOF");
        if (tunnel->reused_enabled) {
            on_reuse_target_eof(tunnel);
            return;
        }
        dk_server_tunnel_log_verbose(tunnel->id, "reused_enabled: 0, abort now");
        dk_server_tunnel_log_verbose(tunnel->id, "Outgoing socket read error %s", uv_err_name(status));
    } else {
        dk_server_tunnel_log(tunnel->id, status == UV_ECONNRESET ? DK_LOG_VERBOSE : DK_LOG_WARN,
                             "Outgoing socket read error %s", uv_err_name(status));
        dk_server_tunnel_request_result(tunnel, DK_REQUEST_RESULT_RESET);
    }

    if (tunnel->reply_sent) {
        // Data already went back: the client learns of the end by the connection closing.
        dk_server_tunnel_close_all(tunnel);
        return;
    }
    dk_server_tunnel_log_verbose(tunnel->id, "Outgoing connection failed without return status code");
    (void)abort_connection_with_network_error(tunnel, dk_network_error_code(status), uv_strerror(status));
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
