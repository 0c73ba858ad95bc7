// A session lives from the accepted local connection to the moment both of its
// directions have ended (the tunnel then goes back to the idle pool) or one side
// failed (the tunnel is closed). Stages, in lifecycle order:
//   WAIT_FIRST_BYTES  the tunnel is being set up; the local side's first bytes are
//                     awaited for at most DK_CLIENT_FIRST_BYTES_WAIT_MS. Left when
//                     they arrive, the wait ends or the local side ends.
//   WAIT_STATUS       the request is sent; local bytes keep flowing to the server;
//                     the server's first byte is awaited. Left on the status byte.
//   RELAY             bytes flow both ways until both ends have been carried.
//   CLOSING           something failed: the local side is flushed and closed.
#include "client/session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/io.h"
#include "client/pool.h"
#include "client/tunnel.h"
#include "log/log.h"
#include "protocol/protocol.h"
#include "util/lifetime.h"

namespace {

enum session_stage {
    WAIT_FIRST_BYTES,
    WAIT_STATUS,
    RELAY,
    CLOSING,
};

struct session {
    uint64_t id;
    char tag[40];
    dk_client* client;
    uv_tcp_t* local;
    uv_timer_t* timer;  // the first-bytes wait
    dk_client_tunnel* tunnel;
    bool tunnel_reused;
    std::string host;
    uint16_t port;
    session_stage stage;
    // Request header and first bytes, kept until the status byte arrives: a reused
    // tunnel may have been dropped by the server meanwhile, and then the request is
    // sent again on a fresh one (as long as nothing else was sent after it).
    std::vector<uint8_t> initial;
    bool sent_beyond_initial;
    bool retried;
    dk_reply_parser reply;
    bool local_reading;
    bool local_eof;   // the local side ended; our end-of-stream chunk is sent
    bool remote_eof;  // the server's end-of-stream chunk came; local write side shut down
    bool shutdown_done;
    dk_client_write_list local_writes;
    dk_client_shutdown_request* shutdown;
};

void on_local_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept;
extern const dk_client_tunnel_events kTunnelEvents;

uv_stream_t* local_stream(session* s) { return reinterpret_cast<uv_stream_t*>(s->local); }

void start_local_reading(session* s) {
    if (s->local_reading || s->local_eof || s->stage == CLOSING || s->local == nullptr) return;
    s->local_reading = true;
    uv_read_start(local_stream(s), dk_client_alloc_read_buffer, on_local_read);
}

void stop_local_reading(session* s) {
    if (!s->local_reading) return;
    s->local_reading = false;
    uv_read_stop(local_stream(s));
}

// The single teardown: releases every resource; the session is gone afterwards.
void destroy(session* s) {
    dk_log(s->tag, DK_LOG_VERBOSE, "Session closed");
    if (s->tunnel != nullptr) {
        dk_client_tunnel_close(s->tunnel);
        s->tunnel = nullptr;
    }
    dk_close_handle(s->timer);
    dk_client_write_list_detach(&s->local_writes);
    dk_detach(s->shutdown);
    dk_close_handle(s->local);
    delete s;
}

void on_shutdown(uv_shutdown_t* req, int status) noexcept;

// Ends the local side after what was already written to it; the tunnel is closed
// at once (it cannot carry another request after a failure). Destroys the session
// when the shutdown cannot be issued.
void close_gracefully(session* s) {
    if (s->stage == CLOSING) return;
    s->stage = CLOSING;
    stop_local_reading(s);
    if (s->tunnel != nullptr) {
        dk_client_tunnel_close(s->tunnel);
        s->tunnel = nullptr;
    }
    if (s->shutdown != nullptr) return;  // already shutting down: its completion destroys
    if (s->shutdown_done) {
        destroy(s);
        return;
    }
    auto* record = new dk_client_shutdown_request{};
    record->req.data = s;
    if (uv_shutdown(&record->req, local_stream(s), on_shutdown) != 0) {
        delete record;
        destroy(s);
        return;
    }
    s->shutdown = record;
}

// Both directions ended: the tunnel goes back to the pool; once the local write
// side is shut down too, the session ends. Returns whether the session survives.
bool maybe_finish(session* s) {
    if (s->local_eof && s->remote_eof && s->tunnel != nullptr) {
        dk_log(s->tag, DK_LOG_VERBOSE, "Both directions ended, tunnel %lu back to the pool",
               static_cast<unsigned long>(dk_client_tunnel_id(s->tunnel)));
        if (s->client->pool != nullptr) {
            dk_client_pool_put(s->client->pool, s->tunnel);
        } else {
            dk_client_tunnel_close(s->tunnel);
        }
        s->tunnel = nullptr;
    }
    if (s->local_eof && s->shutdown_done && s->tunnel == nullptr) {
        destroy(s);
        return false;
    }
    return true;
}

void on_shutdown(uv_shutdown_t* req, int status) noexcept {
    auto [record, owner] = dk_adopt<session, dk_client_shutdown_request>(req);
    if (owner == nullptr) return;
    session* s = owner;
    s->shutdown = nullptr;
    s->shutdown_done = true;
    if (status < 0 && status != UV_ENOTCONN) {
        dk_log(s->tag, DK_LOG_VERBOSE, "Local shutdown failed: %s", uv_strerror(status));
    }
    if (s->stage == CLOSING) {
        destroy(s);
        return;
    }
    (void)maybe_finish(s);
}

// Sends the request header with the first bytes gathered so far. Returns whether
// the session survives.
[[nodiscard]] bool send_request(session* s) {
    dk_close_handle(s->timer);
    s->stage = WAIT_STATUS;
    if (dk_client_tunnel_send(s->tunnel, s->initial.data(), s->initial.size()) != 0) {
        close_gracefully(s);
        return false;
    }
    // Until it is written, further local bytes wait: flow control towards the server.
    // uv_write writes at once when nothing is queued, so only bytes the socket did not
    // take make them wait.
    if (dk_client_tunnel_queued(s->tunnel) > 0) stop_local_reading(s);
    if (!s->tunnel_reused) {
        s->initial.clear();
        s->initial.shrink_to_fit();
    }
    return true;
}

void on_first_bytes_timeout(uv_timer_t* timer) noexcept {
    auto* s = static_cast<session*>(timer->data);
    if (s == nullptr || s->stage != WAIT_FIRST_BYTES) return;
    (void)send_request(s);
}

// The local side ended: our end-of-stream chunk goes to the server.
void on_local_eof(session* s) {
    dk_log(s->tag, DK_LOG_VERBOSE, "Local end of stream");
    stop_local_reading(s);
    s->local_eof = true;
    if (s->stage == WAIT_FIRST_BYTES && !send_request(s)) return;
    if (dk_client_tunnel_send(s->tunnel, nullptr, 0) != 0) {
        close_gracefully(s);
        return;
    }
    (void)maybe_finish(s);
}

void on_local_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    std::unique_ptr<char, decltype(&std::free)> owned(buf->base, &std::free);
    auto* s = static_cast<session*>(stream->data);
    if (s == nullptr || nread == 0) return;
    if (nread == UV_EOF) {
        on_local_eof(s);
        return;
    }
    if (nread < 0) {
        // The local side went away abruptly: the request cannot end cleanly, so the
        // tunnel is not reusable.
        dk_log(s->tag, DK_LOG_VERBOSE, "Local read error: %s", uv_strerror(static_cast<int>(nread)));
        destroy(s);
        return;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(buf->base);
    if (s->stage == WAIT_FIRST_BYTES) {
        s->initial.insert(s->initial.end(), data, data + nread);
        (void)send_request(s);
        return;
    }
    if (s->stage == CLOSING) return;
    s->sent_beyond_initial = true;
    if (dk_client_tunnel_send(s->tunnel, data, static_cast<size_t>(nread)) != 0) {
        close_gracefully(s);
        return;
    }
    // Resumed when the tunnel has written everything.
    if (dk_client_tunnel_queued(s->tunnel) > 0) stop_local_reading(s);
}

void on_local_write(uv_write_t* req, int status) noexcept {
    auto [record, owner] = dk_adopt<session, dk_client_write_request>(req);
    if (owner == nullptr) return;
    session* s = owner;
    dk_client_write_list_remove(&s->local_writes, record.get());
    if (status < 0) {
        dk_log(s->tag, DK_LOG_VERBOSE, "Local write error: %s", uv_strerror(status));
        destroy(s);
        return;
    }
    if (s->local_writes.pending.empty() && s->tunnel != nullptr) dk_client_tunnel_resume(s->tunnel);
}

// Hands `data` (malloc'd, owned) from `offset` on to the local side and, when the
// socket did not take it all at once, stops reading from the server until it is written.
void write_local(session* s, uint8_t* data, size_t offset, size_t length) {
    if (offset >= length) {
        std::free(data);
        return;
    }
    const uint8_t* start = data + offset;
    size_t left = length - offset;
    if (dk_client_write_at_once(local_stream(s), data, &start, &left)) return;
    const int rc = dk_client_write(local_stream(s), data, start, left, s, &s->local_writes, on_local_write);
    if (rc != 0) {
        dk_log(s->tag, DK_LOG_VERBOSE, "Local write error: %s", uv_strerror(rc));
        destroy(s);
        return;
    }
    if (uv_stream_get_write_queue_size(local_stream(s)) > 0) dk_client_tunnel_pause(s->tunnel);
}

void on_tunnel_data(void* holder, dk_client_tunnel*, uint8_t* data, size_t length, const int32_t*, uint32_t) {
    auto* s = static_cast<session*>(holder);
    if (s->stage == RELAY) {
        write_local(s, data, 0, length);
        return;
    }
    if (s->stage != WAIT_STATUS) {
        std::free(data);
        if (s->stage == WAIT_FIRST_BYTES) {
            dk_log(s->tag, DK_LOG_WARN, "Server data before any request");
            close_gracefully(s);
        }
        return;
    }
    dk_reply reply;
    const dk_reply_kind kind = dk_reply_feed(&s->reply, data, length, &reply);
    switch (kind) {
        case DK_REPLY_NEED_MORE:
            std::free(data);
            return;
        case DK_REPLY_DATA:
            s->stage = RELAY;
            s->initial.clear();
            s->initial.shrink_to_fit();
            write_local(s, data, reply.consumed, length);
            return;
        case DK_REPLY_ERROR:
            std::free(data);
            if (reply.code == DK_REPLY_REMOTE_EOF) {
                // The target closed without sending anything: for the local side that is
                // simply a connection that ends.
                dk_log(s->tag, DK_LOG_VERBOSE, "%s:%u closed without data", s->host.c_str(), s->port);
            } else {
                dk_log(s->tag, DK_LOG_WARN, "Server error reply for %s:%u: %u %s", s->host.c_str(), s->port,
                       reply.code, reply.text);
            }
            close_gracefully(s);
            return;
        case DK_REPLY_PONG:
        case DK_REPLY_INVALID: {
            const unsigned status = data[0];
            std::free(data);
            dk_log(s->tag, DK_LOG_WARN, "Invalid reply status %u from the server", status);
            close_gracefully(s);
            return;
        }
    }
}

void on_tunnel_eof(void* holder, dk_client_tunnel*) {
    auto* s = static_cast<session*>(holder);
    if (s->stage == CLOSING || s->remote_eof) return;
    if (s->stage == WAIT_FIRST_BYTES) {
        dk_log(s->tag, DK_LOG_WARN, "Server end of stream before any request");
        close_gracefully(s);
        return;
    }
    // An end of stream before any status byte: the request was cancelled by our own
    // end of stream before anything was connected; the tunnel is back at its start.
    if (s->stage == WAIT_STATUS) s->stage = RELAY;
    s->remote_eof = true;
    auto* record = new dk_client_shutdown_request{};
    record->req.data = s;
    if (uv_shutdown(&record->req, local_stream(s), on_shutdown) != 0) {
        delete record;
        s->shutdown_done = true;
    } else {
        s->shutdown = record;
    }
    (void)maybe_finish(s);
}

void on_tunnel_drained(void* holder, dk_client_tunnel*) {
    auto* s = static_cast<session*>(holder);
    if (s->stage == WAIT_STATUS || s->stage == RELAY) start_local_reading(s);
}

void on_tunnel_closed(void* holder, dk_client_tunnel*, dk_client_tunnel_error error, int) {
    auto* s = static_cast<session*>(holder);
    s->tunnel = nullptr;  // it closes itself when we return
    if (s->stage == CLOSING) return;
    if (s->stage == WAIT_STATUS && s->tunnel_reused && !s->sent_beyond_initial && !s->retried &&
        error != DK_CLIENT_TUNNEL_DECRYPT_FAILED) {
        // The server dropped the idle tunnel just as we reused it.
        dk_log(s->tag, DK_LOG_VERBOSE, "Reused tunnel gone, sending the request again on a fresh one");
        s->retried = true;
        s->tunnel_reused = false;
        s->tunnel = dk_client_open_tunnel(s->client);
        if (s->tunnel != nullptr) {
            dk_client_tunnel_set_holder(s->tunnel, &kTunnelEvents, s);
                    if (dk_client_tunnel_send(s->tunnel, s->initial.data(), s->initial.size()) == 0 &&
                (!s->local_eof || dk_client_tunnel_send(s->tunnel, nullptr, 0) == 0)) {
                return;
            }
        }
    }
    dk_log(s->tag, DK_LOG_WARN, "Tunnel to the server lost during %s:%u: %s", s->host.c_str(), s->port,
           dk_client_tunnel_error_text(error));
    close_gracefully(s);
}

const dk_client_tunnel_events kTunnelEvents = {on_tunnel_data, on_tunnel_eof, on_tunnel_drained, on_tunnel_closed};

}  // namespace

void dk_client_session_start(dk_client* client, uv_tcp_t* local, const char* host, uint16_t port, uint8_t* early,
                             size_t early_length) {
    auto* s = new session{};
    s->id = ++client->next_session_id;
    std::snprintf(s->tag, sizeof s->tag, "client_session-%lu", static_cast<unsigned long>(s->id));
    s->client = client;
    s->local = local;
    local->data = s;
    s->host = host;
    s->port = port;
    s->stage = WAIT_FIRST_BYTES;
    uv_tcp_nodelay(local, 1);

    uint8_t header[DK_REQUEST_MAX];
    const size_t header_length = dk_request_build(DK_COMMAND_CONNECT_REUSE, "", host, port, header);
    s->initial.assign(header, header + header_length);
    if (early_length > 0) s->initial.insert(s->initial.end(), early, early + early_length);
    std::free(early);

    s->tunnel = dk_client_get_tunnel(client, &s->tunnel_reused);
    if (s->tunnel == nullptr || header_length == 0) {
        dk_log(s->tag, DK_LOG_WARN, "No tunnel for %s:%u", host, port);
        destroy(s);
        return;
    }
    dk_client_tunnel_set_holder(s->tunnel, &kTunnelEvents, s);
    dk_client_tunnel_resume(s->tunnel);
    dk_log(s->tag, DK_LOG_INFO, "CONNECT %s:%u via tunnel %lu%s", host, port,
           static_cast<unsigned long>(dk_client_tunnel_id(s->tunnel)), s->tunnel_reused ? " (reused)" : "");

    if (early_length > 0) {
        (void)send_request(s);
        return;
    }
    s->timer = new uv_timer_t{};
    uv_timer_init(client->loop, s->timer);
    s->timer->data = s;
    uv_timer_start(s->timer, on_first_bytes_timeout, DK_CLIENT_FIRST_BYTES_WAIT_MS, 0);
    start_local_reading(s);
}
