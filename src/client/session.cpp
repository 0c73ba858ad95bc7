// A session lives from the accepted local connection to the moment both of its
// directions have ended (the tunnel then goes back to the idle pool) or one side
// failed (the tunnel is closed). Stages, in lifecycle order:
//   WAIT_FIRST_BYTES  the tunnel is being set up; the local side's first bytes are
//                     awaited for at most DK_CLIENT_FIRST_BYTES_WAIT_MS. Left when
//                     they arrive, the wait ends or the local side ends.
//   RESENDABLE        the request went out and nothing after it, and some failure
//                     of the tunnel could still let it go again (client/request.h
//                     says which: with several servers, a failed connect or an
//                     undecryptable answer sends it once more on a fresh tunnel of
//                     the next-best server). Left for WAIT_STATUS when local bytes
//                     follow the request or the resend is done.
//   WAIT_STATUS       the request is sent; local bytes keep flowing to the server;
//                     the server's first byte is awaited. Left on the status byte.
//   RELAY             bytes flow both ways through the relay pump until both ends
//                     have been carried.
//   CLOSING           something failed: the local side is flushed and closed.
#include "client/session.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client/client.h"
#include "client/io.h"
#include "client/relay.h"
#include "client/request.h"
#include "client/servers.h"
#include "client/tunnel.h"
#include "log/log.h"
#include "protocol/protocol.h"
#include "util/lifetime.h"

namespace {

enum session_stage : uint8_t {
    WAIT_FIRST_BYTES,
    RESENDABLE,
    WAIT_STATUS,
    RELAY,
    CLOSING,
};

struct session {
    uint64_t id;
    char tag[40];
    dk_client* client;
    uv_timer_t* timer;      // the first-bytes wait
    dk_client_relay relay;  // the local socket and the tunnel (relay.tunnel)
    // Where relay.tunnel leads, and the request header with the first bytes, kept
    // from the start until they go out, and after that while the request may have
    // to go again (RESENDABLE).
    dk_client_request request;
    char host[256];
    uint16_t port;
    session_stage stage;  // changed only by set_stage
    dk_reply_parser reply;
    // For the metrics page: the port the request came from and how it fared.
    dk_client_port_kind kind;
    bool answered;  // set by the server's status byte or a clean end before it; never cleared
    bool blocked;   // set by an error reply refusing the target; never cleared
};

extern const dk_client_tunnel_events kTunnelEvents;
extern const dk_client_relay_events kRelayEvents;

const char* stage_name(session_stage stage) {
    static const char* const names[] = {"WAIT_FIRST_BYTES", "RESENDABLE", "WAIT_STATUS", "RELAY", "CLOSING"};
    return names[stage];
}

bool legal(session_stage from, session_stage to) {
    switch (from) {
        case WAIT_FIRST_BYTES: return to == RESENDABLE || to == WAIT_STATUS || to == CLOSING;
        case RESENDABLE: return to == WAIT_STATUS || to == RELAY || to == CLOSING;
        case WAIT_STATUS: return to == RELAY || to == CLOSING;
        case RELAY: return to == CLOSING;
        case CLOSING: return false;
    }
    return false;
}

// The only writer of the stage.
void set_stage(session* s, session_stage to) {
    if (!legal(s->stage, to)) {
        dk_log(s->tag, DK_LOG_ERR, "Illegal stage change %s -> %s", stage_name(s->stage), stage_name(to));
        assert(!"illegal session stage change");
    }
    s->stage = to;
}

bool waiting_for_status(const session* s) { return s->stage == RESENDABLE || s->stage == WAIT_STATUS; }

// The single teardown: releases every resource; the session is gone afterwards.
void close_session(session* s) {
    dk_log(s->tag, DK_LOG_VERBOSE, "Session closed");
    ++g_client_metrics.requests[s->kind][s->blocked     ? DK_CLIENT_RESULT_BLOCKED
                                         : !s->answered ? DK_CLIENT_RESULT_FAILED
                                         : s->request.retried ? DK_CLIENT_RESULT_RETRIED
                                                        : DK_CLIENT_RESULT_OK];
    if (s->relay.tunnel != nullptr) {
        dk_client_tunnel_close(s->relay.tunnel);
        s->relay.tunnel = nullptr;
    }
    dk_close_handle(s->timer);
    dk_client_relay_release(&s->relay);
    dk_client_request_forget(&s->request);
    delete s;
}

// Ends the local side after what was already written to it; the tunnel is closed
// at once (it cannot carry another request after a failure). Destroys the session
// when the shutdown cannot be issued.
void close_gracefully(session* s) {
    if (s->stage == CLOSING) return;
    set_stage(s, CLOSING);
    dk_client_relay_read_local(&s->relay, false);
    if (s->relay.tunnel != nullptr) {
        dk_client_tunnel_close(s->relay.tunnel);
        s->relay.tunnel = nullptr;
    }
    // In flight (now or already): its completion destroys.
    if (!dk_client_relay_shutdown_local(&s->relay)) close_session(s);
}

// Acts on what the pump reports: both directions ended hands the tunnel back to the
// pool, and the session ends once the local shutdown is done too. Returns whether
// the session survives.
bool after_pump(session* s, dk_client_relay_result result) {
    switch (result) {
        case DK_CLIENT_RELAY_SERVER_FAILED: close_gracefully(s); return false;
        case DK_CLIENT_RELAY_LOCAL_FAILED: close_session(s); return false;
        case DK_CLIENT_RELAY_BOTH_ENDED:
            dk_log(s->tag, DK_LOG_VERBOSE, "Both directions ended, tunnel %lu back to the pool",
                   static_cast<unsigned long>(dk_client_tunnel_id(s->relay.tunnel)));
            dk_client_server_park(s->request.server, s->relay.tunnel);
            s->relay.tunnel = nullptr;
            break;
        case DK_CLIENT_RELAY_OK: break;
    }
    if (dk_client_relay_done(&s->relay)) {
        close_session(s);
        return false;
    }
    return true;
}

// Sends the request header with the first bytes gathered so far. Returns whether
// the session survives.
[[nodiscard]] bool send_request(session* s) {
    dk_close_handle(s->timer);
    s->request.written = true;
    set_stage(s, dk_client_request_resendable(&s->request, s->client->servers) ? RESENDABLE : WAIT_STATUS);
    if (dk_client_relay_pump(&s->relay, DK_CLIENT_TO_SERVER, s->request.kept, 0, s->request.kept_length) !=
        DK_CLIENT_RELAY_OK) {
        close_gracefully(s);
        return false;
    }
    if (s->stage != RESENDABLE) dk_client_request_forget(&s->request);
    return true;
}

void on_first_bytes_timeout(uv_timer_t* timer) noexcept {
    auto* s = static_cast<session*>(timer->data);
    if (s == nullptr || s->stage != WAIT_FIRST_BYTES) return;
    (void)send_request(s);
}

void on_local_data(void* owner, const uint8_t* data, size_t length) {
    auto* s = static_cast<session*>(owner);
    if (data == nullptr) {
        // The local side ended: our end-of-stream chunk goes to the server.
        dk_log(s->tag, DK_LOG_VERBOSE, "Local end of stream");
        if (s->stage == WAIT_FIRST_BYTES && !send_request(s)) return;
        (void)after_pump(s, dk_client_relay_pump(&s->relay, DK_CLIENT_TO_SERVER, nullptr, 0, 0));
        return;
    }
    if (s->stage == WAIT_FIRST_BYTES) {
        if (!dk_client_request_keep(&s->request, data, length)) {
            dk_log(s->tag, DK_LOG_ERR, "Out of memory for the first bytes");
            close_session(s);
            return;
        }
        (void)send_request(s);
        return;
    }
    if (s->stage == CLOSING) return;
    if (s->stage == RESENDABLE) {
        // More than the request went out: it can no longer be sent again.
        set_stage(s, WAIT_STATUS);
        dk_client_request_forget(&s->request);
    }
    (void)after_pump(s, dk_client_relay_pump(&s->relay, DK_CLIENT_TO_SERVER, const_cast<uint8_t*>(data), 0, length));
}

void on_local_failed(void* owner) {
    // The local side went away abruptly: the request cannot end cleanly, so the
    // tunnel is not reusable.
    close_session(static_cast<session*>(owner));
}

void on_shutdown_done(void* owner) {
    auto* s = static_cast<session*>(owner);
    if (s->stage == CLOSING || dk_client_relay_done(&s->relay)) close_session(s);
}

const dk_client_relay_events kRelayEvents = {on_local_data, on_local_failed, on_shutdown_done};

// The server's first bytes after the request: the status byte (or error reply),
// then the target's data.
void on_reply(session* s, uint8_t* data, size_t length) {
    dk_reply reply;
    const dk_reply_kind kind = dk_client_request_reply(&s->request, &s->reply, data, length, &reply);
    switch (kind) {
        case DK_REPLY_NEED_MORE: std::free(data); return;
        case DK_REPLY_DATA:
            s->answered = true;
            set_stage(s, RELAY);
            (void)after_pump(s, dk_client_relay_pump(&s->relay, DK_CLIENT_TO_LOCAL, data, reply.consumed, length));
            return;
        case DK_REPLY_ERROR:
            std::free(data);
            s->answered = reply.code == DK_REPLY_REMOTE_EOF;
            s->blocked = reply.code == dk_network_error_code(UV_EACCES);
            if (reply.code == DK_REPLY_REMOTE_EOF) {
                // The target closed without sending anything: for the local side that is
                // simply a connection that ends.
                dk_log(s->tag, DK_LOG_VERBOSE, "%s:%u closed without data", s->host, s->port);
            } else {
                dk_log(s->tag, DK_LOG_WARN, "Server error reply for %s:%u: %u %s", s->host, s->port, reply.code,
                       reply.text);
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

void on_tunnel_data(void* holder, dk_client_tunnel*, uint8_t* data, size_t length, const int32_t*, uint32_t) {
    auto* s = static_cast<session*>(holder);
    if (s->stage == RELAY) {
        (void)after_pump(s, dk_client_relay_pump(&s->relay, DK_CLIENT_TO_LOCAL, data, 0, length));
    } else if (waiting_for_status(s)) {
        on_reply(s, data, length);
    } else {
        std::free(data);
        if (s->stage == WAIT_FIRST_BYTES) {
            dk_log(s->tag, DK_LOG_WARN, "Server data before any request");
            close_gracefully(s);
        }
    }
}

void on_tunnel_eof(void* holder, dk_client_tunnel*) {
    auto* s = static_cast<session*>(holder);
    if (s->stage == CLOSING || s->relay.ended[DK_CLIENT_TO_LOCAL]) return;
    if (s->stage == WAIT_FIRST_BYTES) {
        dk_log(s->tag, DK_LOG_WARN, "Server end of stream before any request");
        close_gracefully(s);
        return;
    }
    // An end of stream before any status byte: the request was cancelled by our own
    // end of stream before anything was connected; the tunnel is back at its start.
    if (waiting_for_status(s)) {
        s->answered = true;
        set_stage(s, RELAY);
    }
    (void)after_pump(s, dk_client_relay_pump(&s->relay, DK_CLIENT_TO_LOCAL, nullptr, 0, 0));
}

void on_tunnel_writes_done(void* holder, dk_client_tunnel*) {
    auto* s = static_cast<session*>(holder);
    if (waiting_for_status(s) || s->stage == RELAY) dk_client_relay_written(&s->relay, DK_CLIENT_TO_SERVER);
}

// The tunnel failed before the status byte (in WAIT_FIRST_BYTES, RESENDABLE or
// WAIT_STATUS): client/request.h decides whether the request goes again, on the
// replacement tunnel it opens. Nothing sent yet (WAIT_FIRST_BYTES), the request
// simply waits on the new tunnel; sent (RESENDABLE), it goes again at once, with our
// end of stream if the local side has ended. Returns whether the session goes on
// with the new tunnel.
bool replace_tunnel(session* s, dk_client_tunnel_error error) {
    if (s->stage == WAIT_STATUS) dk_client_request_forget(&s->request);  // more than the request went out
    s->relay.tunnel = dk_client_request_retry(&s->request, s->client->servers, error, s->tag);
    if (s->relay.tunnel == nullptr) return false;
    dk_client_tunnel_set_holder(s->relay.tunnel, &kTunnelEvents, s);
    if (s->stage == WAIT_FIRST_BYTES) return true;
    if (s->stage == RESENDABLE) set_stage(s, WAIT_STATUS);
    const bool sent = dk_client_request_send(&s->request, s->relay.tunnel) == 0 &&
                      (!s->relay.ended[DK_CLIENT_TO_SERVER] || dk_client_tunnel_send(s->relay.tunnel, nullptr, 0) == 0);
    dk_client_request_forget(&s->request);
    return sent;
}

void on_tunnel_closed(void* holder, dk_client_tunnel*, dk_client_tunnel_error error, int) {
    auto* s = static_cast<session*>(holder);
    s->relay.tunnel = nullptr;  // it closes itself when we return
    if (s->stage == CLOSING) return;
    if ((s->stage == WAIT_FIRST_BYTES || waiting_for_status(s)) && replace_tunnel(s, error)) return;
    dk_log(s->tag, DK_LOG_WARN, "Tunnel to the server lost during %s:%u: %s", s->host, s->port,
           dk_client_tunnel_error_text(error));
    close_gracefully(s);
}

const dk_client_tunnel_events kTunnelEvents = {on_tunnel_data, on_tunnel_eof, on_tunnel_writes_done, on_tunnel_closed};

}  // namespace

void dk_client_session_start(dk_client* client, uv_tcp_t* local, const char* host, uint16_t port, uint8_t* early,
                             size_t early_length, dk_client_port_kind kind) {
    auto* s = new (std::nothrow) session{};
    if (s == nullptr) {
        dk_log("client_session", DK_LOG_ERR, "Out of memory for a session to %s:%u", host, port);
        ++g_client_metrics.requests[kind][DK_CLIENT_RESULT_FAILED];
        std::free(early);
        dk_close_handle(local);
        return;
    }
    s->id = ++client->next_session_id;
    s->kind = kind;
    std::snprintf(s->tag, sizeof s->tag, "client_session-%lu", static_cast<unsigned long>(s->id));
    s->client = client;
    dk_client_relay_init(&s->relay, s->tag, local, &kRelayEvents, s);
    std::snprintf(s->host, sizeof s->host, "%s", host);
    s->port = port;
    s->stage = WAIT_FIRST_BYTES;
    uv_tcp_nodelay(local, 1);

    const bool stored = dk_client_request_begin(&s->request, host, port, early, early_length);
    std::free(early);

    s->relay.tunnel = stored ? dk_client_get_tunnel(client, &s->request.reused, &s->request.server) : nullptr;
    if (s->relay.tunnel == nullptr) {
        dk_log(s->tag, DK_LOG_WARN, "No tunnel for %s:%u", host, port);
        close_session(s);
        return;
    }
    dk_client_tunnel_set_holder(s->relay.tunnel, &kTunnelEvents, s);
    dk_client_tunnel_resume(s->relay.tunnel);
    dk_log(s->tag, DK_LOG_INFO, "CONNECT %s:%u via tunnel %lu%s", host, port,
           static_cast<unsigned long>(dk_client_tunnel_id(s->relay.tunnel)), s->request.reused ? " (reused)" : "");

    if (early_length > 0) {
        (void)send_request(s);
        return;
    }
    s->timer = new (std::nothrow) uv_timer_t{};
    if (s->timer == nullptr) {
        (void)send_request(s);  // no wait for first bytes then
        return;
    }
    uv_timer_init(client->loop, s->timer);
    s->timer->data = s;
    uv_timer_start(s->timer, on_first_bytes_timeout, DK_CLIENT_FIRST_BYTES_WAIT_MS, 0);
    dk_client_relay_read_local(&s->relay, true);
}
