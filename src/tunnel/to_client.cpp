// Everything that goes to the client: the one send path (seal, obfuscate, write)
// with its write completion, the target's bytes read and sent back behind the
// status byte, and the target's end of stream carried as an end-of-stream chunk.
//
// One rule after a write: whether the client took the bytes at once or the tracked
// write completed, client_took_writes runs, and nothing else does.
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log/log.h"
#include "tunnel/tunnel_internal.h"
#include "users/users.h"
#include "util/relay_block.h"

namespace {

// What dk_server_tunnel_send_to_client returns when the client took everything at
// once and no write of the tunnel is tracked: a record that is never written to.
dk_write_request g_written_at_once{};

uv_stream_t* as_stream(uv_tcp_t* handle) { return reinterpret_cast<uv_stream_t*>(handle); }

// The target's descriptor for the client-write error line, -1 when there is none.
int outgoing_fd(const dk_server_tunnel* tunnel) {
    uv_os_fd_t fd = -1;
    if (tunnel->outgoing == nullptr || uv_fileno(reinterpret_cast<const uv_handle_t*>(tunnel->outgoing), &fd) != 0) {
        return -1;
    }
    return fd;
}

// The client has taken every byte sent to it: at once, or through the completion of
// the tracked (latest) write. Re-arms the timer; reading from the target, paused by
// its last read, resumes; a tunnel in INIT that paused its client because replies
// piled up (or because its target side closed behind a batch still being written)
// takes requests again. Returns whether the tunnel still exists.
bool client_took_writes(dk_server_tunnel* tunnel) {
    // A final reply never gets here: its completion ends the tunnel.
    assert(!tunnel->aborted);
    // Nothing stays queued towards the client, so the target is never read while the
    // client lags behind.
    assert(tunnel->incoming == nullptr || uv_stream_get_write_queue_size(as_stream(tunnel->incoming)) == 0);
    dk_server_tunnel_arm_idle(tunnel, DK_IDLE_TIMEOUT_MS);
    if (tunnel->outgoing != nullptr && (tunnel->outgoing_stage == DK_OUTGOING_STAGE_CONNECTED ||
                                        tunnel->outgoing_stage == DK_OUTGOING_STAGE_WRITE_CLOSED)) {
        dk_server_tunnel_read_outgoing(tunnel);
    }
    if (tunnel->stage == DK_SERVER_TUNNEL_STAGE_INIT && !tunnel->incoming_reading) {
        return dk_server_tunnel_next_request(tunnel, true);
    }
    return true;
}

// Completion of every write to the client. Only the tracked (latest) write decides
// what happens next; an older one only frees its bytes.
void on_client_write(uv_write_t* req, int status) noexcept {
    auto [record, tunnel] = dk_adopt<dk_server_tunnel, dk_write_request>(req);
    if (tunnel == nullptr) return;

    tunnel->incoming_write = nullptr;
    if (tunnel->aborted) {
        // The final reply is out (or could not be): whatever the status, the tunnel ends.
        dk_server_tunnel_log_verbose(tunnel->id, "ctx->aborted: true");
        record.reset();
        dk_server_tunnel_close_all(tunnel);
        return;
    }
    if (status < 0) {
        dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Incoming socket write error: %s, outgoing_socket: %d",
                             uv_strerror(status), outgoing_fd(tunnel));
        dk_server_tunnel_request_result(tunnel, DK_REQUEST_RESULT_RESET);
        record.reset();
        dk_server_tunnel_close_all(tunnel);
        return;
    }
    record.reset();
    (void)client_took_writes(tunnel);
}

// Frees what dk_server_tunnel_send_to_client sealed: a write block, or the
// obfuscator's malloc'd output.
void release_sealed(uint8_t* block, size_t capacity, uint8_t* sealed) {
    if (block != nullptr) {
        dk_write_block_put(block, capacity);
    } else {
        std::free(sealed);
    }
}

// Sends target bytes to the client; the first bytes of a request go behind the
// status byte 0, in the same send. Returns whether the tunnel still exists.
bool send_target_bytes_to_client(dk_server_tunnel* tunnel, const uint8_t* bytes, size_t length) {
    if (tunnel->reply_sent) return dk_server_tunnel_send_to_client(tunnel, bytes, length) != nullptr;

    tunnel->reply_sent = true;
    // The one copy on the relay path, once per request.
    dk_malloc_ptr<uint8_t> framed{static_cast<uint8_t*>(std::malloc(length + 1))};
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
// target sent nothing at all, which ends the tunnel after all). A tunnel back in
// INIT reads its next request once that chunk is out (client_took_writes), even
// when a batch still being written to the target had paused the client: closing
// the target side dropped that write, whose completion would have resumed it.
void on_reuse_target_eof(dk_server_tunnel* tunnel) {
    if (tunnel->outgoing_stage == DK_OUTGOING_STAGE_CONNECTED) {
        dk_server_tunnel_set_outgoing_stage(tunnel, DK_OUTGOING_STAGE_READ_CLOSED);
        dk_server_tunnel_log_verbose(tunnel->id, "Change stage to read closed");
    } else if (tunnel->outgoing_stage == DK_OUTGOING_STAGE_WRITE_CLOSED) {
        // Both directions have ended: back to INIT for the next request.
        dk_server_tunnel_close_outgoing(tunnel);
    }
    dk_server_tunnel_log_verbose(tunnel->id, "Write EOF packet to client");
    if (!tunnel->reply_sent) {
        (void)abort_connection_with_network_error(tunnel, DK_REPLY_REMOTE_EOF, "Remote EOF");
        return;
    }
    (void)dk_server_tunnel_send_to_client(tunnel, nullptr, 0);
}

}  // namespace

dk_write_request* dk_server_tunnel_send_to_client(dk_server_tunnel* tunnel, const uint8_t* bytes, size_t length) {
    // Sealed into a reusable write block; a write that the client does not take at
    // once keeps the block until its completion.
    size_t capacity = 0;
    const size_t need = dk_cipher_stream_sealed_size(tunnel->encrypt_stream, length);
    uint8_t* block = need > 0 ? dk_write_block_get(need, &capacity) : nullptr;
    size_t sealed_length = 0;
    if (block == nullptr || dk_cipher_stream_seal_into(tunnel->encrypt_stream, bytes, length, block, &sealed_length) !=
                                DK_ENCRYPT_RESULT_OK) {
        dk_write_block_put(block, capacity);
        // The stream is out of step with the client from here on: nothing more can be sent.
        dk_server_tunnel_log(tunnel->id, DK_LOG_ERR, "Encryption failed, closing connection");
        dk_server_tunnel_close_all(tunnel);
        return nullptr;
    }
    uint8_t* sealed = block;

    if (tunnel->obfs != nullptr) {
        uint8_t* encoded = nullptr;
        size_t encoded_length = 0;
        if (tunnel->obfs->encode(tunnel->obfs, sealed, sealed_length, &encoded, &encoded_length) == DK_OBFS_OK) {
            dk_write_block_put(block, capacity);
            block = nullptr;
            sealed = encoded;
            sealed_length = encoded_length;
        }
    }

    // What the client takes at once needs no write request: it has been written, and
    // the after-write rule runs now. A final reply always goes through the
    // completion, which closes the tunnel.
    size_t taken = 0;
    if (!tunnel->aborted) {
        uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(sealed), static_cast<unsigned int>(sealed_length));
        const int written = uv_try_write(as_stream(tunnel->incoming), &buf, 1);
        if (written > 0) taken = static_cast<size_t>(written);
    }
    if (taken == sealed_length) {
        release_sealed(block, capacity, sealed);
        if (!client_took_writes(tunnel)) return nullptr;
        return tunnel->incoming_write != nullptr ? tunnel->incoming_write : &g_written_at_once;
    }
    auto* record = new (std::nothrow) dk_write_request{};
    if (record == nullptr) {
        release_sealed(block, capacity, sealed);
        dk_server_tunnel_log(tunnel->id, DK_LOG_ERR, "Out of memory, closing connection");
        dk_server_tunnel_close_all(tunnel);
        return nullptr;
    }
    // The rest is written from where it lies; the record frees the whole block.
    record->buf =
        uv_buf_init(reinterpret_cast<char*>(sealed + taken), static_cast<unsigned int>(sealed_length - taken));
    record->block = block != nullptr ? block : sealed;
    record->capacity = block != nullptr ? capacity : 0;
    int status = uv_write(&record->req, as_stream(tunnel->incoming), &record->buf, 1, on_client_write);
    if (status != 0) {
        // No completion will come: the record is ours to free, and the tunnel cannot
        // reach its client any more.
        dk_record_free(record);
        dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Incoming socket write error: %s, outgoing_socket: %d",
                             uv_strerror(status), outgoing_fd(tunnel));
        dk_server_tunnel_request_result(tunnel, DK_REQUEST_RESULT_RESET);
        dk_server_tunnel_close_all(tunnel);
        return nullptr;
    }

    // Only the latest write decides; an earlier one still in flight just frees itself.
    dk_detach(tunnel->incoming_write);
    record->req.data = tunnel;
    tunnel->incoming_write = record;
    return record;
}

void dk_server_tunnel_read_outgoing(dk_server_tunnel* tunnel) {
    if (tunnel->outgoing == nullptr) return;
    // Waiting for its user's rate: the bucket's timer resumes it (dk_server_tunnel_rate_resume).
    if (tunnel->rate_wait[DK_USER_DOWN]) return;
    uv_read_start(as_stream(tunnel->outgoing), dk_read_block_alloc, dk_server_tunnel_on_outgoing_read);
}

// A read whose bytes the client did not take at once stops reading from the target;
// client_took_writes resumes it, so at most one read waits for the client.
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
            (tunnel->incoming != nullptr && uv_stream_get_write_queue_size(as_stream(tunnel->incoming)) > 0)) {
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
