// One absolute-URI request of the HTTP proxy port, through a tunnel: the request
// (header and first bytes kept while it may go again, client/request.h) goes out,
// the server's status byte comes back, then the origin's response through the
// response reader to the application; a whole response hands the tunnel back to
// its server's pool once the server's end of stream has come. In the connection's
// FORWARD and FINISH stages (client/http_proxy_internal.h).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "client/client.h"
#include "client/http_proxy_internal.h"
#include "client/io.h"
#include "client/servers.h"
#include "client/tunnel.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace {

extern const dk_client_tunnel_events kTunnelEvents;

// A tunnel whose request has ended both ways goes back to its server's pool.
void give_back(dk_client_server* server, dk_client_tunnel* tunnel) { dk_client_server_park(server, tunnel); }

// The final response has ended. The request having ended too, the tunnel ends its
// request (our end of stream) and goes back to the pool once the server's end of
// stream has come (FINISH until then). Returns whether the connection survives.
// Bytes after the response (extra_bytes) end the tunnel and the application's
// connection: they are never taken for the answer to a next request.
bool end_exchange(dk_http_connection* c, bool extra_bytes) {
    ++g_client_metrics
          .requests[DK_CLIENT_PORT_HTTP][c->attempt.retried ? DK_CLIENT_RESULT_RETRIED : DK_CLIENT_RESULT_OK];
    dk_client_request_forget(&c->attempt);
    if (extra_bytes) {
        dk_log(c->tag, DK_LOG_VERBOSE, "%s:%u sent more than its response", c->request.host, c->request.port);
    }
    if (!c->request.complete || extra_bytes || dk_client_tunnel_send(c->tunnel, nullptr, 0) != 0) {
        dk_http_proxy_close_tunnel(c);
        c->keep_alive = false;
        return dk_http_proxy_next_request(c);
    }
    if (c->server_ended) {
        give_back(c->server, c->tunnel);
        c->tunnel = nullptr;
        return dk_http_proxy_next_request(c);
    }
    dk_http_proxy_set_stage(c, DK_HTTP_STAGE_FINISH);
    dk_client_tunnel_resume(c->tunnel);
    dk_http_proxy_read_app(c, true);  // more from the application ends the wait
    if (dk_http_proxy_start_timer(c, DK_HTTP_FINISH_MS)) return true;
    dk_http_proxy_close_tunnel(c);
    return dk_http_proxy_next_request(c);
}

enum feed_result : uint8_t { FEED_GONE, FEED_ENDED, FEED_MORE };

// Origin bytes (data null: the origin closed) through the response reader to the
// application. FEED_GONE: the connection is gone; FEED_ENDED: this exchange is over
// (the connection may carry another); FEED_MORE: the response goes on.
feed_result feed_response(dk_http_connection* c, const char* data, size_t length) {
    if (!c->response.final_head) c->response.keep_alive = c->keep_alive && c->request.complete;
    size_t n = 0;
    const dk_http_feed_result result = dk_http_message_feed(&c->response, data, length, &n, &c->to_client);
    if (result == DK_HTTP_FAILED) {
        char text[512];
        std::snprintf(text, sizeof text, "drelk-client: invalid response from %s:%u: %s", c->request.host,
                      c->request.port, c->response.error.c_str());
        c->to_client.clear();
        (void)dk_http_exchange_fail(c, text);
        return FEED_GONE;
    }
    if (c->response.final_head) c->keep_alive = c->response.keep_alive;
    g_client_metrics.bytes[DK_METRICS_DOWN] += c->to_client.size();
    if (!dk_http_proxy_write_app(c, &c->to_client)) return FEED_GONE;
    if (result == DK_HTTP_MORE) return FEED_MORE;
    return end_exchange(c, n < length) ? FEED_ENDED : FEED_GONE;
}

// --- the tunnel's events -------------------------------------------------------------

void on_tunnel_data(void* holder, dk_client_tunnel*, uint8_t* data, size_t length, const int32_t*, uint32_t) {
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(data, &std::free);
    auto* c = static_cast<dk_http_connection*>(holder);
    if (length == 0) return;
    if (c->stage == DK_HTTP_STAGE_FINISH) {
        // Bytes after the whole response: the origin and the application no longer
        // agree where a response ends. Neither the tunnel nor the application's
        // connection is used again.
        dk_log(c->tag, DK_LOG_VERBOSE, "%s:%u sent more than its response", c->request.host, c->request.port);
        dk_http_proxy_close_tunnel(c);
        c->keep_alive = false;
        (void)dk_http_proxy_next_request(c);
        return;
    }
    size_t offset = 0;
    if (!c->reply_seen) {
        dk_reply reply;
        switch (dk_client_request_reply(&c->attempt, &c->reply, data, length, &reply)) {
            case DK_REPLY_NEED_MORE: return;
            case DK_REPLY_DATA:
                c->reply_seen = true;
                offset = reply.consumed;
                break;
            case DK_REPLY_ERROR: {
                char text[600];
                std::snprintf(text, sizeof text, "drelk-client: %s:%u: %s", c->request.host, c->request.port,
                              reply.code == DK_REPLY_REMOTE_EOF ? "the origin closed without answering" : reply.text);
                (void)dk_http_exchange_fail(c, text);
                return;
            }
            case DK_REPLY_PONG:
            case DK_REPLY_INVALID:
                (void)dk_http_exchange_fail(c, "drelk-client: invalid reply from the server");
                return;
        }
    }
    (void)feed_response(c, reinterpret_cast<const char*>(data) + offset, length - offset);
}

void on_tunnel_eof(void* holder, dk_client_tunnel*) {
    auto* c = static_cast<dk_http_connection*>(holder);
    c->server_ended = true;
    if (c->stage == DK_HTTP_STAGE_FINISH) {
        give_back(c->server, c->tunnel);
        c->tunnel = nullptr;
        (void)dk_http_proxy_next_request(c);
        return;
    }
    // The origin closed: that may be what ends the response (a body delimited by the close).
    if (c->reply_seen && feed_response(c, nullptr, 0) != FEED_MORE) return;
    (void)dk_http_exchange_fail(c, "drelk-client: the origin closed before a whole response");
}

void on_tunnel_writes_done(void* holder, dk_client_tunnel*) {
    auto* c = static_cast<dk_http_connection*>(holder);
    if (c->stage == DK_HTTP_STAGE_FORWARD && !c->request.complete) dk_http_proxy_read_app(c, true);
}

// The tunnel failed before the server's status byte: the request goes again, once,
// when and where client/request.h says. Returns whether that worked.
bool resend(dk_http_connection* c, dk_client_tunnel_error error) {
    c->tunnel = dk_client_request_retry(&c->attempt, c->client->servers, error, c->tag);
    if (c->tunnel == nullptr) return false;
    c->server = c->attempt.server;
    dk_client_tunnel_set_holder(c->tunnel, &kTunnelEvents, c);
    const bool sent = dk_client_request_send(&c->attempt, c->tunnel) == 0;
    dk_client_request_forget(&c->attempt);
    return sent;
}

void on_tunnel_closed(void* holder, dk_client_tunnel*, dk_client_tunnel_error error, int) {
    auto* c = static_cast<dk_http_connection*>(holder);
    c->tunnel = nullptr;  // it closes itself when we return
    if (c->stage == DK_HTTP_STAGE_FINISH) {
        (void)dk_http_proxy_next_request(c);
        return;
    }
    if (!c->reply_seen && resend(c, error)) return;
    std::string text = "drelk-client: tunnel to the server lost: ";
    if (dk_client_guard(DK_HTTP_PROXY_TAG, [&] { text += dk_client_tunnel_error_text(error); })) {
        (void)dk_http_exchange_fail(c, text);
    } else {
        dk_http_proxy_close(c);
    }
}

const dk_client_tunnel_events kTunnelEvents = {on_tunnel_data, on_tunnel_eof, on_tunnel_writes_done, on_tunnel_closed};

// Methods that two runs of leave the origin as one run does (RFC 9110 9.2.2): after
// an ambiguous failure of their tunnel such a request may go again.
bool idempotent(unsigned method) {
    switch (method) {
        case HTTP_GET:
        case HTTP_HEAD:
        case HTTP_OPTIONS:
        case HTTP_TRACE:
        case HTTP_PUT:
        case HTTP_DELETE: return true;
        default: return false;
    }
}

}  // namespace

bool dk_http_exchange_start(dk_http_connection* c) {
    dk_client_request_forget(&c->attempt);
    c->attempt = {};
    c->attempt.repeatable = idempotent(c->request.method);
    g_client_metrics.bytes[DK_METRICS_UP] += c->to_tunnel.size();  // once, however often it is sent
    if (!dk_client_request_begin(&c->attempt, c->request.host, c->request.port,
                                 reinterpret_cast<const uint8_t*>(c->to_tunnel.data()), c->to_tunnel.size())) {
        return dk_http_proxy_respond_and_close(c, 502, "drelk-client: out of memory");
    }
    c->to_tunnel.clear();

    dk_http_proxy_stop_timer(c);  // the idle wait is over
    dk_client_handshake_end(&c->unfinished);
    c->tunnel = dk_client_get_tunnel(c->client, &c->attempt.reused, &c->attempt.server);
    c->server = c->attempt.server;
    if (c->tunnel == nullptr) return dk_http_proxy_respond_and_close(c, 502, "drelk-client: no tunnel to the server");
    dk_client_tunnel_set_holder(c->tunnel, &kTunnelEvents, c);
    dk_client_tunnel_resume(c->tunnel);
    dk_http_proxy_set_stage(c, DK_HTTP_STAGE_FORWARD);
    c->reply = {};
    c->reply_seen = false;
    c->server_ended = false;
    dk_http_message_start(&c->response, false, nullptr);
    c->response.answers_head = c->request.method == HTTP_HEAD;
    dk_log(c->tag, DK_LOG_INFO, "%s http://%s:%u via tunnel %lu%s",
           http_method_str(static_cast<http_method>(c->request.method)), c->request.host, c->request.port,
           static_cast<unsigned long>(dk_client_tunnel_id(c->tunnel)), c->attempt.reused ? " (reused)" : "");
    if (dk_client_request_send(&c->attempt, c->tunnel) != 0) {
        return dk_http_exchange_fail(c, "drelk-client: the tunnel to the server took nothing");
    }
    // Kept until the status byte while the request may have to go again.
    if (!dk_client_request_resendable(&c->attempt, c->client->servers)) dk_client_request_forget(&c->attempt);
    return true;
}

bool dk_http_exchange_send_body(dk_http_connection* c) {
    if (c->to_tunnel.empty()) return true;
    dk_client_request_forget(&c->attempt);  // more than the request went out: it can no longer be sent again
    g_client_metrics.bytes[DK_METRICS_UP] += c->to_tunnel.size();
    const int rc =
        dk_client_tunnel_send(c->tunnel, reinterpret_cast<const uint8_t*>(c->to_tunnel.data()), c->to_tunnel.size());
    c->to_tunnel.clear();
    if (rc != 0) return dk_http_exchange_fail(c, "drelk-client: the tunnel to the server took nothing");
    return true;
}

bool dk_http_exchange_fail(dk_http_connection* c, std::string_view text) {
    dk_log(c->tag, DK_LOG_WARN, "%.*s", static_cast<int>(text.size()), text.data());
    if (!c->response.final_head) return dk_http_proxy_respond_and_close(c, 502, text);
    dk_http_proxy_close_gracefully(c);
    return false;
}
