// Bytes from the client: de-obfuscation, decryption, the once-per-tunnel replay
// check, the request header read in stage INIT, and the final replies.
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/chunk_reader.h"
#include "log/log.h"
#include "tunnel/probe.h"
#include "tunnel/tunnel_internal.h"
#include "users/users.h"
#include "util/relay_block.h"

namespace {

// What reading the request left to do with the batch.
enum class request_outcome {
    gone,     // the tunnel has been torn down
    done,     // the request used the batch up (or was answered); nothing follows
    payload,  // a connect request; the batch now holds only the payload behind its header
};

// Rejects a malformed request: nothing is sent, the tunnel ends.
request_outcome invalid_request(dk_server_tunnel* tunnel) {
    dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Invalid request");
    dk_server_tunnel_close_all(tunnel);
    return request_outcome::gone;
}

// Sends a final reply; the write completion closes the tunnel. Returns whether the
// tunnel still exists.
bool send_final_reply(dk_server_tunnel* tunnel, const uint8_t* bytes, size_t length) {
    dk_server_tunnel_log_verbose(tunnel->id, "abort_connection_with_data");
    tunnel->aborted = true;
    return dk_server_tunnel_send_to_client(tunnel, bytes, length) != nullptr;
}

// Reads the request header at the start of the batch (stage INIT) and carries out
// its command. The whole header must lie in this batch: the server never waits for
// the rest of one, and never reads past the batch's end. On `payload`, the payload
// has been moved to the front of the batch and *length is its size. Leaves the
// tunnel in CONNECTING (connect, ping), UDP, or torn down.
request_outcome read_request(dk_server_tunnel* tunnel, uint8_t* batch, size_t* length, bool zero_chunk) {
    dk_server_tunnel_log_verbose(tunnel->id, "DK_SERVER_TUNNEL_STAGE_INIT");
    const size_t size = *length;
    dk_request request;
    switch (dk_request_parse(batch, size, &request)) {
        case DK_REQUEST_OK: break;
        case DK_REQUEST_SHORT: return invalid_request(tunnel);
        case DK_REQUEST_BAD_VERSION:
            dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Invalid protocol version: %u", request.version);
            dk_server_tunnel_close_all(tunnel);
            return request_outcome::gone;
        case DK_REQUEST_UNKNOWN_COMMAND:
            dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Unknown command: %u", request.command);
            dk_server_tunnel_close_all(tunnel);
            return request_outcome::gone;
    }
    // Every failure above ends the tunnel, so the request's effects may wait until
    // the whole header has been read.
    dk_server_tunnel_set_stage(tunnel, DK_SERVER_TUNNEL_STAGE_CONNECTING);
    const uint8_t command = request.command;
    if (dk_users_active()) {
        // A request over its user's limits is answered, so that the client does not send it again.
        if (const char* refusal = dk_users_check_request(tunnel, command)) {
            dk_server_tunnel_log(tunnel->id, DK_LOG_INFO, "Request refused: %s", refusal);
            const dk_metrics_command counted = command == DK_COMMAND_PING          ? DK_METRICS_COMMAND_PING
                                               : command == DK_COMMAND_UDP           ? DK_METRICS_COMMAND_UDP
                                               : command == DK_COMMAND_CONNECT_REUSE ? DK_METRICS_COMMAND_CONNECT_REUSE
                                                                                     : DK_METRICS_COMMAND_CONNECT;
            dk_server_tunnel_request_refused(tunnel, counted,
                                             std::strcmp(refusal, "quota exceeded") == 0 ? DK_REQUEST_RESULT_QUOTA
                                                                                         : DK_REQUEST_RESULT_LIMIT);
            return abort_connection_with_network_error(tunnel, DK_REPLY_USER_LIMIT, refusal) ? request_outcome::done
                                                                                             : request_outcome::gone;
        }
    }
    if (command == DK_COMMAND_PING) {
        dk_server_tunnel_log_verbose(tunnel->id, "DK_COMMAND_PING");
        dk_server_tunnel_request_begin(tunnel, DK_METRICS_COMMAND_PING);
        static constexpr uint8_t kPong = DK_REPLY_STATUS_PONG;
        return send_final_reply(tunnel, &kPong, 1) ? request_outcome::done : request_outcome::gone;
    }

    const size_t user_length = request.user_length;
    std::memcpy(tunnel->user, request.user, user_length);
    tunnel->user[user_length] = '\0';

    if (command == DK_COMMAND_UDP) {
        dk_server_tunnel_set_stage(tunnel, DK_SERVER_TUNNEL_STAGE_UDP);
        dk_server_tunnel_request_begin(tunnel, DK_METRICS_COMMAND_UDP);
        tunnel->reply_sent = true;
        tunnel->udp_ops->start(tunnel);
        static constexpr uint8_t kReady = DK_REPLY_STATUS_DATA;
        return dk_server_tunnel_send_to_client(tunnel, &kReady, 1) != nullptr ? request_outcome::done
                                                                              : request_outcome::gone;
    }
    if (command == DK_COMMAND_CONNECT_REUSE) tunnel->reused_enabled = true;

    const size_t header_length = request.header_length;
    std::memcpy(tunnel->host, request.host, request.host_length);
    tunnel->host[request.host_length] = '\0';
    tunnel->port = request.port;
    dk_server_tunnel_request_begin(
        tunnel, command == DK_COMMAND_CONNECT_REUSE ? DK_METRICS_COMMAND_CONNECT_REUSE : DK_METRICS_COMMAND_CONNECT);

    dk_server_tunnel_log(tunnel->id, DK_LOG_INFO, "CONNECT command from user %s -> %s:%d",
                         user_length > 0 ? tunnel->user : "<none>", tunnel->host, tunnel->port);
    tunnel->reply_sent = false;
    tunnel->client_eof_received_before_outgoing_connected = zero_chunk;
    dk_server_tunnel_set_outgoing_stage(tunnel, DK_OUTGOING_STAGE_RESOLVING);
    if (!dk_server_tunnel_resolve(tunnel)) return request_outcome::gone;
    dk_server_tunnel_log_verbose(tunnel->id, "Start DNS lookup: %s", tunnel->host);
    dk_server_tunnel_arm_idle(tunnel, DK_IDLE_TIMEOUT_MS);

    if (size == header_length) return request_outcome::done;
    std::memmove(batch, batch + header_length, size - header_length);
    *length = size - header_length;
    return request_outcome::payload;
}

// Whether the bytes after an end-of-stream chunk may be read now: always, unless
// the tunnel is back in INIT and not ready for its next request.
bool ready_to_go_on(dk_server_tunnel* tunnel) {
    return tunnel->stage != DK_SERVER_TUNNEL_STAGE_INIT || dk_server_tunnel_ready_for_request(tunnel);
}

}  // namespace

namespace {

// Frees an item's memory (unless it borrows the read block) when an iteration ends.
struct item_guard {
    dk_chunk_item* item;
    ~item_guard() { dk_chunk_item_free(item); }
};

// Reads every item the reader has for the tunnel, in order. Returns whether the tunnel still exists.
bool read_items(dk_server_tunnel* tunnel, dk_chunk_reader* reader) {
    // Bytes left in the stream behind a zero-length chunk are read as further items
    // of the same input; a loop keeps a flood of zero-length chunks off the stack.
    for (;;) {
        dk_chunk_item item;
        const dk_chunk_item_kind kind = dk_chunk_reader_next(reader, &item);
        item_guard guard{&item};
        const size_t out_length = item.length;
        const uint32_t chunk_count = item.count;

        bool zero_chunk = false;
        bool data_after_zero_chunk = false;
        if (kind == DK_CHUNK_NEED_MORE) return true;
        if (kind == DK_CHUNK_ERROR) {
            dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Decryption failed, from: %s",
                                 dk_server_tunnel_peer_text(tunnel));
            // Before the first payload opened this is a stranger, and a probe reaction applies.
            if (tunnel->salt_checked) {
                dk_server_tunnel_close_all(tunnel);
            } else {
                dk_server_tunnel_auth_failed(tunnel, DK_AUTH_FAILURE_DECRYPT);
                dk_probe_fail(tunnel);
            }
            return false;
        }
        if (item.eof) {
            dk_server_tunnel_log_verbose(tunnel->id, "DK_ENCRYPT_RESULT_ZERO_CHUNK");
            if (item.more) {
                dk_server_tunnel_log_verbose(tunnel->id, "Data after zero trunk");
                if (kind == DK_CHUNK_EOF) {
                    if (!dk_server_tunnel_on_client_eof(tunnel)) return false;
                    if (!ready_to_go_on(tunnel)) return true;
                    continue;
                }
                zero_chunk = true;
                data_after_zero_chunk = true;
            } else {
                if (kind == DK_CHUNK_EOF) return dk_server_tunnel_on_client_eof(tunnel);
                zero_chunk = true;
            }
            dk_server_tunnel_log_verbose(tunnel->id, "Zero chunk with data");
        }

        // Checked after the payload opened (only a holder of the PSK gets here) and before
        // any of it is acted on, so a replayed stream never reaches a target.
        if (!tunnel->salt_checked) {
            tunnel->salt_checked = true;
            const uint8_t* salt = tunnel->decrypt_stream->salt;
            if (dk_replay_filter_check_and_add(salt, DK_SALT_SIZE) == 1) {
                dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Duplicated salt detected, from: %s",
                                     dk_server_tunnel_peer_text(tunnel));
                dk_server_tunnel_auth_failed(tunnel, DK_AUTH_FAILURE_REPLAY);
                dk_probe_fail(tunnel);
                return false;
            }
            dk_server_tunnel_authenticated(tunnel);
        }
        dk_server_tunnel_arm_idle(tunnel, DK_IDLE_TIMEOUT_MS);

        // Whatever follows an end-of-stream chunk is read in this same call (as the
        // relay does below), never left sealed in the stream while reading goes on:
        // a stream that kept it would grow by a whole read at every read.
        // Payloads left where they were opened go to a connected target as they lie;
        // every other use needs them back to back.
        if (item.offsets != nullptr && tunnel->stage == DK_SERVER_TUNNEL_STAGE_CONNECTED &&
            chunk_count <= DK_MOST_PIECES) {
            dk_server_tunnel_dispatch_pieces(tunnel, item.data, item.offsets, item.sizes, chunk_count);
        } else {
            dk_chunk_item_gather(&item);
        }
        if (tunnel->stage == DK_SERVER_TUNNEL_STAGE_UDP) {
            if (!tunnel->udp_ops->handle_frames(tunnel, item.data, chunk_count, item.sizes)) return false;
            // The frames came over the tunnel's stream, so the user's rate holds them the way
            // it holds a TCP relay: the stream is not read until the bucket refills.
            if (dk_users_take(tunnel, DK_USER_UP, out_length)) dk_server_tunnel_pause_client(tunnel);
            if (!data_after_zero_chunk) return true;
            continue;
        }

        size_t batch_length = out_length;
        if (tunnel->stage == DK_SERVER_TUNNEL_STAGE_INIT) {
            switch (read_request(tunnel, item.data, &batch_length, zero_chunk)) {
                case request_outcome::gone: return false;
                case request_outcome::done:
                    // A request without payload remembers its end of stream in
                    // client_eof_received_before_outgoing_connected; a final reply ends
                    // the tunnel anyway.
                    if (!data_after_zero_chunk || tunnel->aborted) return true;
                    dk_server_tunnel_log_verbose(tunnel->id, "data_after_zero_chunk");
                    continue;
                case request_outcome::payload: break;
            }
        }
        if (item.offsets == nullptr) dk_server_tunnel_dispatch_payload(tunnel, item.data, batch_length);

        if (!zero_chunk) return true;
        dk_server_tunnel_log_verbose(tunnel->id, "delay shutdown");
        if (!dk_server_tunnel_on_client_eof(tunnel)) return false;
        if (!data_after_zero_chunk) return true;
        dk_server_tunnel_log_verbose(tunnel->id, "data_after_zero_chunk");
        // One read may hold many short requests; the rest waits, sealed in the stream,
        // until the tunnel is ready for the next one.
        if (!ready_to_go_on(tunnel)) return true;
    }
}

// read_items with the tunnel marked as reading its client's input while it runs
// (dk_server_tunnel_next_request checks the mark). Returns whether the tunnel still exists.
bool read_input(dk_server_tunnel* tunnel, dk_chunk_reader* reader) {
    assert(!tunnel->in_client_input);
    tunnel->in_client_input = true;
    if (!read_items(tunnel, reader)) return false;
    tunnel->in_client_input = false;
    return true;
}

}  // namespace

void dk_server_tunnel_on_client_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    // The read block is only lent to this call: what must outlive it is copied out.
    dk_read_block_guard block{buf->base};
    auto* tunnel = static_cast<dk_server_tunnel*>(stream->data);
    if (tunnel == nullptr) return;

    if (nread < 0) {
        const int level =
            (nread == UV_ECONNRESET || nread == UV_EOF || nread == UV_ETIMEDOUT) ? DK_LOG_VERBOSE : DK_LOG_WARN;
        dk_server_tunnel_log(tunnel->id, level, "Incoming socket read error: %s", uv_err_name(static_cast<int>(nread)));
        if (nread != UV_EOF) dk_server_tunnel_request_result(tunnel, DK_REQUEST_RESULT_RESET);
        dk_server_tunnel_close_all(tunnel);
        return;
    }
    // A read of zero bytes is libuv's EAGAIN: nothing arrived. It must not reach the
    // HTTP decoder, which would take an empty first block for a broken request head.
    if (nread == 0) return;
    auto* bytes = reinterpret_cast<uint8_t*>(buf->base);
    auto length = static_cast<size_t>(nread);
    // Behind a balancer its PROXY header comes first, before anything of the client's.
    if (tunnel->proxy_pending) {
        if (!dk_server_tunnel_read_proxy_header(tunnel, bytes, &length)) return;
        if (length == 0) return;
    }
    // Before the client authenticated, a probe reaction may need what it sent.
    const bool watched = dk_probe_watching(tunnel);
    if (watched && !dk_probe_on_input(tunnel, bytes, length)) return;

    if (tunnel->obfs != nullptr) {
        uint8_t* decoded = nullptr;
        size_t decoded_length = 0;
        int result = tunnel->obfs->decode(tunnel->obfs, bytes, length, &decoded, &decoded_length);
        if (result == DK_OBFS_ERROR) {
            dk_server_tunnel_log(tunnel->id, DK_LOG_WARN, "Obfs decode failed, from: %s",
                                 dk_server_tunnel_peer_text(tunnel));
            dk_server_tunnel_auth_failed(tunnel, DK_AUTH_FAILURE_HTTP_HEAD);
            dk_probe_fail(tunnel);
            return;
        }
        if (result == DK_OBFS_NEED_MORE) return;
        if (result == DK_OBFS_OK) {
            if (dk_server_keys_defer(tunnel, decoded, decoded_length, watched)) {
                std::free(decoded);
                return;
            }
            if (dk_server_tunnel_on_client_data(tunnel, decoded, decoded_length) && watched) {
                (void)dk_probe_after_input(tunnel);
            }
            return;
        }
    }
    if (dk_server_keys_defer(tunnel, bytes, length, watched)) return;
    dk_chunk_reader reader;
    dk_chunk_reader_start_in_place(&reader, tunnel->decrypt_stream, bytes, length, dk_read_block_headroom(bytes), true);
    if (read_input(tunnel, &reader) && watched) (void)dk_probe_after_input(tunnel);
}

bool dk_server_tunnel_on_client_data(dk_server_tunnel* tunnel, uint8_t* bytes, size_t length) {
    dk_malloc_ptr<uint8_t> input(bytes);
    dk_chunk_reader reader;
    dk_chunk_reader_start_in_place(&reader, tunnel->decrypt_stream, input.get(), length, 0);
    return read_input(tunnel, &reader);
}

bool abort_connection_with_data(dk_server_tunnel* tunnel, const uint8_t* bytes, size_t length) {
    return send_final_reply(tunnel, bytes, length);
}

bool abort_connection_with_network_error(dk_server_tunnel* tunnel, uint8_t code, const char* text) {
    dk_server_tunnel_log_verbose(tunnel->id, "abort_connection_with_network_error: %s", text != nullptr ? text : "N/A");
    if (text == nullptr) text = "Unknown error";
    uint8_t reply[DK_ERROR_REPLY_MAX];
    return send_final_reply(tunnel, reply, dk_error_reply_build(code, text, reply));
}
