#include "client/http_proxy.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "client/client.h"
#include "client/handshakes.h"
#include "client/direct.h"
#include "client/http_message.h"
#include "client/pac.h"
#include "client/io.h"
#include "client/park.h"
#include "client/request.h"
#include "client/servers.h"
#include "client/session.h"
#include "client/tunnel.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "protocol/protocol.h"
#include "relay/endpoint.h"
#include "util/lifetime.h"

namespace {

constexpr const char* kTag = "http_proxy";
// Bytes read beyond the current request (pipelined ones) are at most one read: the
// connection stops reading once a request is complete, until its response has ended.
// Buffers grown past DK_HTTP_MAX_HEAD (a big body) are not kept between requests.

// How long a connection whose response has ended waits for the server's end of
// stream (the origin closing after its response, as asked) before it closes the
// tunnel instead of handing it back to the pool.
constexpr uint64_t kFinishMs = 1000;
// After this proxy's last response, how long the application's further bytes are
// read and dropped before the connection closes: closing with unread bytes would
// reset the connection, and the application might lose the response.
constexpr uint64_t kLingerMs = 2000;

enum connection_stage : uint8_t {
    // Reading a request head; no tunnel. Left at the head's end: a CONNECT passes the
    // connection to a session, an absolute URI goes to FORWARD, anything else to
    // CLOSING with its error response; or when the head has not come within the
    // idle timeout (a keep-alive connection nobody uses any more): CLOSING.
    READ_HEAD,
    // One request's exchange: the request (head rewritten, body as it comes) goes to
    // the tunnel, the response comes back with its head rewritten. Left when the
    // response has ended (FINISH, READ_HEAD, or CLOSING when the connection cannot
    // carry another request) or when something failed (CLOSING).
    FORWARD,
    // The response has ended and our end of stream went to the server; the server's
    // is awaited (at most kFinishMs), so that the tunnel is back in the pool before
    // the connection ends or takes its next request, as a SOCKS5 session's is. Left
    // for READ_HEAD, or CLOSING without keep-alive, when it comes or the wait ends
    // (the tunnel is then closed), or when the application sends more or leaves
    // meanwhile (the tunnel then waits on its own).
    FINISH,
    // The last bytes are written and the shutdown is in flight; what the application
    // still sends is dropped until its end of stream (at most kLingerMs after the
    // shutdown), which destroys the connection.
    CLOSING,
};

struct connection {
    char tag[40];
    dk_client* client;
    dk_relay_endpoint app;  // the application's connection; app.ended: its end of stream came
    connection_stage stage;  // changed only by set_stage
    uv_timer_t* timer;  // FINISH: the wait for the server; CLOSING: the linger after the shutdown
    std::string in;     // read and not parsed yet: pipelined requests wait here

    // The current request.
    dk_http_message request;
    bool keep_alive;        // the application may send another request on this connection
    std::string to_tunnel;  // what the request's reader passed on during one feed

    // Its exchange.
    dk_client_tunnel* tunnel;
    dk_client_server* server;  // the tunnel's (attempt.server); set with it, kept after it for the pool
    // The request header and first bytes, kept while nothing else went out and a
    // failure of the tunnel could still let them go again (client/request.h); a new
    // one per exchange.
    dk_client_request attempt;
    dk_reply_parser reply;
    bool reply_seen;    // the server's status came: what follows is the origin's
    bool server_ended;  // the server's end-of-stream chunk arrived
    // Its reader; final_head: a final response head went to the application.
    dk_http_message response;
    std::string to_client;  // produced by the parser's callbacks during one execute

    // In client->handshakes while no request is under way: from the accept, and again
    // between keep-alive requests, until a request goes out (a refused one stays in
    // while its connection lingers).
    dk_client_handshake unfinished;

    // A request head's rules decision while it waits for the name's lookup
    // (rules_resolve): reading stops, and the head's `rule_parsed` bytes stay in `in`.
    dk_client_rule_wait* rule_wait;
    size_t rule_parsed;
};

uint64_t g_next_id = 0;

const char* stage_name(connection_stage stage) {
    static const char* const names[] = {"READ_HEAD", "FORWARD", "FINISH", "CLOSING"};
    return names[stage];
}

// Where each stage may go (see connection_stage).
bool legal(connection_stage from, connection_stage to) {
    switch (from) {
        case READ_HEAD: return to == FORWARD || to == CLOSING;
        case FORWARD: return to == READ_HEAD || to == FINISH || to == CLOSING;
        case FINISH: return to == READ_HEAD || to == CLOSING;
        case CLOSING: return false;
    }
    return false;
}

// The only writer of the stage.
void set_stage(connection* c, connection_stage to) {
    if (!legal(c->stage, to)) {
        dk_log(c->tag, DK_LOG_ERR, "Illegal stage change %s -> %s", stage_name(c->stage), stage_name(to));
        assert(!"illegal HTTP connection stage change");
    }
    c->stage = to;
}

extern const dk_client_tunnel_events kTunnelEvents;

bool append(std::string* to, std::string_view bytes) {
    return dk_client_guard(kTag, [&] { to->append(bytes); });
}

// --- teardown and writes to the application ----------------------------------------

void drop_initial(connection* c) { dk_client_request_forget(&c->attempt); }

void close_tunnel(connection* c) {
    if (c->tunnel == nullptr) return;
    dk_client_tunnel_close(c->tunnel);
    c->tunnel = nullptr;
}

// The single teardown: releases every resource; the connection is gone afterwards.
void close_connection(connection* c) {
    dk_log(c->tag, DK_LOG_VERBOSE, "Connection closed");
    close_tunnel(c);
    dk_client_rule_wait_cancel(c->rule_wait);
    dk_close_handle(c->timer);
    dk_relay_endpoint_release(&c->app);
    drop_initial(c);
    dk_client_handshake_end(&c->unfinished);
    delete c;
}

void on_evicted(void* owner) noexcept { close_connection(static_cast<connection*>(owner)); }

void set_reading(connection* c, bool on) { dk_relay_endpoint_read(&c->app, on); }

void on_timer(uv_timer_t* timer) noexcept;

// Arms the connection's one timer; false when it cannot be had.
bool start_timer(connection* c, uint64_t ms) {
    if (c->timer == nullptr) {
        c->timer = new (std::nothrow) uv_timer_t{};
        if (c->timer == nullptr) return false;
        uv_timer_init(c->client->loop, c->timer);
        c->timer->data = c;
    }
    uv_timer_start(c->timer, on_timer, ms, 0);
    return true;
}

void stop_timer(connection* c) {
    if (c->timer != nullptr) uv_timer_stop(c->timer);
}

// Ends the connection after what was already written to it.
void close_gracefully(connection* c) {
    if (c->stage == CLOSING) return;
    set_stage(c, CLOSING);
    stop_timer(c);
    set_reading(c, true);
    close_tunnel(c);
    drop_initial(c);
    if (!dk_relay_endpoint_shutdown(&c->app)) close_connection(c);
}

// Writes `bytes` to the application (and empties them); the tunnel pauses while the
// application does not take them. Returns whether the connection survives.
[[nodiscard]] bool write_client(connection* c, std::string* bytes) {
    if (bytes->empty()) return true;
    const int rc = dk_relay_endpoint_write_copy(&c->app, bytes->data(), bytes->size());
    bytes->clear();
    if (rc == UV_ENOMEM) {
        dk_log(c->tag, DK_LOG_ERR, "Out of memory for a response");
        close_connection(c);
        return false;
    }
    if (rc != 0) {
        dk_log(c->tag, DK_LOG_VERBOSE, "Write to the application failed: %s", uv_strerror(rc));
        close_connection(c);
        return false;
    }
    if (dk_relay_endpoint_queued(&c->app) > 0 && c->tunnel != nullptr) dk_client_tunnel_pause(c->tunnel);
    return true;
}

const char* reason_of(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 407: return "Proxy Authentication Required";
        case 431: return "Request Header Fields Too Large";
        case 502: return "Bad Gateway";
        default: return "Error";
    }
}

// A response of this proxy's own, then the end of the connection. Always false:
// the connection does not survive. A refusal by the rules (403) was counted already.
bool respond_and_close(connection* c, int status, std::string_view text) {
    if (status != 403) ++g_client_metrics.requests[DK_CLIENT_PORT_HTTP][DK_CLIENT_RESULT_FAILED];
    close_tunnel(c);
    char head[256];
    std::snprintf(head, sizeof head,
                  "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
                  "Connection: close\r\n%s\r\n",
                  status, reason_of(status), text.size() + 1,
                  status == 407 ? "Proxy-Authenticate: Basic realm=\"drelk\"\r\n" : "");
    std::string response;
    if (!dk_client_guard(kTag, [&] { response.append(head).append(text).append("\n"); })) {
        close_connection(c);
        return false;
    }
    if (write_client(c, &response)) close_gracefully(c);
    return false;
}

// Ready for the next request on the connection (and its response).
void reset_request(connection* c) {
    dk_http_message_start(&c->request, true, &c->client->http_credentials);
    dk_http_message_start(&c->response, false, nullptr);
    c->keep_alive = false;
    c->to_tunnel.clear();
}

// --- the exchange -------------------------------------------------------------------

// Ends the exchange after a failure: a 502 with `text` while the application has no
// response yet, otherwise the end of the connection (which tells it the response
// was cut). Always false.
bool fail_exchange(connection* c, std::string_view text) {
    dk_log(c->tag, DK_LOG_WARN, "%.*s", static_cast<int>(text.size()), text.data());
    if (!c->response.final_head) return respond_and_close(c, 502, text);
    close_gracefully(c);
    return false;
}

bool advance(connection* c);

// A tunnel whose request has ended both ways goes back to its server's pool.
void give_back(dk_client_server* server, dk_client_tunnel* tunnel) { dk_client_server_park(server, tunnel); }

// The exchange is over (in FINISH, or at once): the next request, or the end of the
// connection without keep-alive. Returns whether the connection survives.
bool next_request(connection* c) {
    stop_timer(c);
    if (!c->keep_alive) {
        close_gracefully(c);
        return false;
    }
    if (c->to_client.capacity() > DK_HTTP_MAX_HEAD) std::string().swap(c->to_client);
    if (c->to_tunnel.capacity() > DK_HTTP_MAX_HEAD) std::string().swap(c->to_tunnel);
    set_stage(c, READ_HEAD);
    reset_request(c);
    if (!start_timer(c, c->client->config.http_idle_ms)) {
        close_connection(c);
        return false;
    }
    dk_client_handshake_begin(c->client->handshakes, &c->unfinished, c->app.tcp, on_evicted, c);
    return advance(c);
}

// The final response has ended. The request having ended too, the tunnel ends its
// request (our end of stream) and goes back to the pool once the server's end of
// stream has come (FINISH until then). Returns whether the connection survives.
// Bytes after the response (extra_bytes) end the tunnel and the application's
// connection: they are never taken for the answer to a next request.
bool end_exchange(connection* c, bool extra_bytes) {
    ++g_client_metrics.requests[DK_CLIENT_PORT_HTTP][c->attempt.retried ? DK_CLIENT_RESULT_RETRIED : DK_CLIENT_RESULT_OK];
    drop_initial(c);
    if (extra_bytes) {
        dk_log(c->tag, DK_LOG_VERBOSE, "%s:%u sent more than its response", c->request.host, c->request.port);
    }
    if (!c->request.complete || extra_bytes || dk_client_tunnel_send(c->tunnel, nullptr, 0) != 0) {
        close_tunnel(c);
        c->keep_alive = false;
        return next_request(c);
    }
    if (c->server_ended) {
        give_back(c->server, c->tunnel);
        c->tunnel = nullptr;
        return next_request(c);
    }
    set_stage(c, FINISH);
    dk_client_tunnel_resume(c->tunnel);
    set_reading(c, true);  // more from the application ends the wait
    if (start_timer(c, kFinishMs)) return true;
    close_tunnel(c);
    return next_request(c);
}

void on_timer(uv_timer_t* timer) noexcept {
    auto* c = static_cast<connection*>(timer->data);
    if (c == nullptr) return;
    if (c->stage == READ_HEAD) {
        dk_log(c->tag, DK_LOG_VERBOSE, "No request within %lu ms, closing",
               static_cast<unsigned long>(c->client->config.http_idle_ms));
        close_gracefully(c);
    } else if (c->stage == CLOSING) {
        close_connection(c);  // the linger is over
    } else if (c->stage == FINISH) {
        dk_log(c->tag, DK_LOG_VERBOSE, "%s:%u did not close after its response", c->request.host, c->request.port);
        close_tunnel(c);
        (void)next_request(c);
    }
}

enum feed_result : uint8_t { FEED_GONE, FEED_ENDED, FEED_MORE };

// Origin bytes (data null: the origin closed) through the response reader to the
// application. FEED_GONE: the connection is gone; FEED_ENDED: this exchange is over
// (the connection may carry another); FEED_MORE: the response goes on.
feed_result feed_response(connection* c, const char* data, size_t length) {
    if (!c->response.final_head) c->response.keep_alive = c->keep_alive && c->request.complete;
    size_t n = 0;
    const dk_http_feed_result result = dk_http_message_feed(&c->response, data, length, &n, &c->to_client);
    if (result == DK_HTTP_FAILED) {
        char text[512];
        std::snprintf(text, sizeof text, "drelk-client: invalid response from %s:%u: %s", c->request.host,
                      c->request.port, c->response.error.c_str());
        c->to_client.clear();
        (void)fail_exchange(c, text);
        return FEED_GONE;
    }
    if (c->response.final_head) c->keep_alive = c->response.keep_alive;
    g_client_metrics.bytes[DK_METRICS_DOWN] += c->to_client.size();
    if (!write_client(c, &c->to_client)) return FEED_GONE;
    if (result == DK_HTTP_MORE) return FEED_MORE;
    return end_exchange(c, n < length) ? FEED_ENDED : FEED_GONE;
}

void on_tunnel_data(void* holder, dk_client_tunnel*, uint8_t* data, size_t length, const int32_t*, uint32_t) {
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(data, &std::free);
    auto* c = static_cast<connection*>(holder);
    if (length == 0) return;
    if (c->stage == FINISH) {
        // Bytes after the whole response: the origin and the application no longer
        // agree where a response ends. Neither the tunnel nor the application's
        // connection is used again.
        dk_log(c->tag, DK_LOG_VERBOSE, "%s:%u sent more than its response", c->request.host, c->request.port);
        close_tunnel(c);
        c->keep_alive = false;
        (void)next_request(c);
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
                (void)fail_exchange(c, text);
                return;
            }
            case DK_REPLY_PONG:
            case DK_REPLY_INVALID: (void)fail_exchange(c, "drelk-client: invalid reply from the server"); return;
        }
    }
    (void)feed_response(c, reinterpret_cast<const char*>(data) + offset, length - offset);
}

void on_tunnel_eof(void* holder, dk_client_tunnel*) {
    auto* c = static_cast<connection*>(holder);
    c->server_ended = true;
    if (c->stage == FINISH) {
        give_back(c->server, c->tunnel);
        c->tunnel = nullptr;
        (void)next_request(c);
        return;
    }
    // The origin closed: that may be what ends the response (a body delimited by the close).
    if (c->reply_seen && feed_response(c, nullptr, 0) != FEED_MORE) return;
    (void)fail_exchange(c, "drelk-client: the origin closed before a whole response");
}

void on_tunnel_writes_done(void* holder, dk_client_tunnel*) {
    auto* c = static_cast<connection*>(holder);
    if (c->stage == FORWARD && !c->request.complete) set_reading(c, true);
}

// The tunnel failed before the server's status byte: the request goes again, once,
// when and where client/request.h says. Returns whether that worked.
bool resend(connection* c, dk_client_tunnel_error error) {
    c->tunnel = dk_client_request_retry(&c->attempt, c->client->servers, error, c->tag);
    if (c->tunnel == nullptr) return false;
    c->server = c->attempt.server;
    dk_client_tunnel_set_holder(c->tunnel, &kTunnelEvents, c);
    c->attempt.written = true;
    const bool sent = dk_client_tunnel_send(c->tunnel, c->attempt.kept, c->attempt.kept_length) == 0;
    drop_initial(c);
    return sent;
}

void on_tunnel_closed(void* holder, dk_client_tunnel*, dk_client_tunnel_error error, int) {
    auto* c = static_cast<connection*>(holder);
    c->tunnel = nullptr;  // it closes itself when we return
    if (c->stage == FINISH) {
        (void)next_request(c);
        return;
    }
    if (!c->reply_seen && resend(c, error)) return;
    std::string text = "drelk-client: tunnel to the server lost: ";
    if (dk_client_guard(kTag, [&] { text += dk_client_tunnel_error_text(error); })) {
        (void)fail_exchange(c, text);
    } else {
        close_connection(c);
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

// The head of an absolute-URI request is complete (and to_tunnel holds its rewritten
// form and any body bytes that came with it): the request goes out on a tunnel.
// Returns whether the connection survives.
bool start_exchange(connection* c) {
    uint8_t header[DK_REQUEST_MAX];
    const size_t header_length = dk_request_build(DK_COMMAND_CONNECT_REUSE, "", c->request.host, c->request.port, header);
    drop_initial(c);
    c->attempt = {};
    c->attempt.repeatable = idempotent(c->request.method);
    g_client_metrics.bytes[DK_METRICS_UP] += c->to_tunnel.size();  // once, however often it is sent
    if (header_length == 0 || !dk_client_request_keep(&c->attempt, header, header_length) ||
        !dk_client_request_keep(&c->attempt, reinterpret_cast<const uint8_t*>(c->to_tunnel.data()),
                                c->to_tunnel.size())) {
        return respond_and_close(c, 502, "drelk-client: out of memory");
    }
    c->to_tunnel.clear();

    stop_timer(c);  // the idle wait is over
    dk_client_handshake_end(&c->unfinished);
    c->tunnel = dk_client_get_tunnel(c->client, &c->attempt.reused, &c->attempt.server);
    c->server = c->attempt.server;
    if (c->tunnel == nullptr) return respond_and_close(c, 502, "drelk-client: no tunnel to the server");
    dk_client_tunnel_set_holder(c->tunnel, &kTunnelEvents, c);
    dk_client_tunnel_resume(c->tunnel);
    set_stage(c, FORWARD);
    c->reply = {};
    c->reply_seen = false;
    c->server_ended = false;
    dk_http_message_start(&c->response, false, nullptr);
    c->response.answers_head = c->request.method == HTTP_HEAD;
    dk_log(c->tag, DK_LOG_INFO, "%s http://%s:%u via tunnel %lu%s",
           http_method_str(static_cast<http_method>(c->request.method)), c->request.host, c->request.port,
           static_cast<unsigned long>(dk_client_tunnel_id(c->tunnel)), c->attempt.reused ? " (reused)" : "");
    c->attempt.written = true;
    if (dk_client_tunnel_send(c->tunnel, c->attempt.kept, c->attempt.kept_length) != 0) {
        return fail_exchange(c, "drelk-client: the tunnel to the server took nothing");
    }
    // Kept until the status byte while the request may have to go again.
    if (!dk_client_request_resendable(&c->attempt, c->client->servers)) drop_initial(c);
    return true;
}

// A CONNECT request: the connection becomes a session, with the bytes sent after
// the head as its first bytes. The connection record is gone afterwards.
void hand_over(connection* c, size_t head_length, dk_rule_action rule) {
    static constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    set_reading(c, false);
    // A failure shows up on the session's first read of the same socket.
    (void)dk_relay_endpoint_write_copy(&c->app, kEstablished, sizeof kEstablished - 1);
    const size_t rest = c->in.size() - head_length;
    uint8_t* early = nullptr;
    if (rest > 0) {
        early = static_cast<uint8_t*>(std::malloc(rest));
        if (early == nullptr) {
            dk_log(c->tag, DK_LOG_ERR, "Out of memory for a new connection");
            close_connection(c);
            return;
        }
        std::memcpy(early, c->in.data() + head_length, rest);
    }
    dk_log(c->tag, DK_LOG_VERBOSE, "CONNECT %s:%u becomes a session", c->request.host, c->request.port);
    uv_tcp_t* tcp = dk_relay_endpoint_take(&c->app);
    if (rule == DK_RULE_DIRECT) {
        dk_client_direct_start(c->client, tcp, c->request.host, c->request.port, early, rest);
    } else {
        dk_client_session_start(c->client, tcp, c->request.host, c->request.port, early, rest, DK_CLIENT_PORT_HTTP);
    }
    close_connection(c);
}

// An absolute-URI request that a direct rule sends straight to the origin: the
// connection becomes a direct connection whose first bytes are the rewritten head
// (with "Connection: close") and what followed it, and the origin's response goes
// back as it comes. The connection record is gone afterwards.
void hand_over_direct(connection* c, size_t parsed) {
    set_reading(c, false);
    const size_t rest = c->in.size() - parsed;
    const size_t length = c->to_tunnel.size() + rest;
    auto* early = static_cast<uint8_t*>(std::malloc(length));
    if (early == nullptr) {
        dk_log(c->tag, DK_LOG_ERR, "Out of memory for a new connection");
        close_connection(c);
        return;
    }
    std::memcpy(early, c->to_tunnel.data(), c->to_tunnel.size());
    std::memcpy(early + c->to_tunnel.size(), c->in.data() + parsed, rest);
    dk_log(c->tag, DK_LOG_INFO, "%s http://%s:%u direct", http_method_str(static_cast<http_method>(c->request.method)),
           c->request.host, c->request.port);
    uv_tcp_t* tcp = dk_relay_endpoint_take(&c->app);
    dk_client_direct_start(c->client, tcp, c->request.host, c->request.port, early, length);
    close_connection(c);
}

// Whether a refused request is GET /proxy.pac (or HEAD), asked of this port itself
// rather than through it, which the port answers when it has rules.
bool asks_for_pac(const connection* c) {
    if (c->client->rules == nullptr || c->stage != READ_HEAD) return false;
    if (c->request.method != HTTP_GET && c->request.method != HTTP_HEAD) return false;
    const std::string& target = c->request.target;  // the reader keeps the URL as it came
    return target == "/proxy.pac" || target.rfind("/proxy.pac?", 0) == 0;
}

// The rules as a proxy auto-config script naming this port (the address the
// browser reached); browsers fetch it without credentials, so none are asked.
// Always false: the connection ends after it.
bool serve_pac(connection* c) {
    sockaddr_storage local{};
    int length = sizeof local;
    char address[64] = "127.0.0.1:8118";
    if (uv_tcp_getsockname(c->app.tcp, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        dk_client_address_text(reinterpret_cast<sockaddr*>(&local), address);
    }
    std::string response;
    const bool built = dk_client_guard(kTag, [&] {
        const std::string body = dk_client_pac(c->client->rules.get(), std::string("PROXY ") + address);
        char head[200];
        std::snprintf(head, sizeof head,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: %zu\r\n"
                      "Cache-Control: no-cache\r\nConnection: close\r\n\r\n",
                      body.size());
        response.append(head);
        if (c->request.method != HTTP_HEAD) response.append(body);
    });
    if (!built) {
        close_connection(c);
        return false;
    }
    dk_log(c->tag, DK_LOG_INFO, "Served /proxy.pac");
    if (write_client(c, &response)) close_gracefully(c);
    return false;
}

// The request's reader failed or refused it. Always false.
bool request_failed(connection* c) {
    if (asks_for_pac(c)) return serve_pac(c);
    dk_log(c->tag, DK_LOG_INFO, "Request refused with %d: %s", c->request.status, c->request.error.c_str());
    // Inside an exchange whose response has begun, the end of the connection is all
    // the application can be told.
    if (c->stage == FORWARD && c->response.final_head) {
        close_gracefully(c);
        return false;
    }
    const std::string text = std::move(c->request.error);
    return respond_and_close(c, c->request.status, text);
}

// A whole request head (its `parsed` bytes still at the front of `in`) goes where
// the rules say. Returns whether the connection is still this port's.
bool route_head(connection* c, size_t parsed, dk_rule_action rule) {
    if (rule == DK_RULE_BLOCK) return respond_and_close(c, 403, "drelk-client: this destination is blocked by the rules");
    if (c->request.verdict == DK_HTTP_CONNECT) {
        hand_over(c, parsed, rule);
        return false;
    }
    if (rule == DK_RULE_DIRECT) {
        hand_over_direct(c, parsed);
        return false;
    }
    c->in.erase(0, parsed);
    c->keep_alive = c->request.keep_alive;
    return start_exchange(c);
}

void on_rule_decided(void* owner, dk_rule_action action) noexcept {
    auto* c = static_cast<connection*>(owner);
    c->rule_wait = nullptr;
    if (route_head(c, c->rule_parsed, action)) (void)advance(c);
}

// Reads what the application sent, in READ_HEAD, and in FORWARD while the request
// body is still coming; reading pauses while the tunnel has bytes queued and once
// the request is complete. Returns whether the connection survives.
bool advance(connection* c) {
    if (c->rule_wait != nullptr) return true;  // on_rule_decided goes on
    while (!c->in.empty() && (c->stage == READ_HEAD || (c->stage == FORWARD && !c->request.complete))) {
        size_t n = 0;
        if (dk_http_message_feed(&c->request, c->in.data(), c->in.size(), &n, &c->to_tunnel) == DK_HTTP_FAILED) {
            return request_failed(c);
        }
        if (c->stage == READ_HEAD && c->request.verdict != DK_HTTP_UNDECIDED) {
            const char* host = c->request.host;
            c->rule_wait =
                dk_client_rule_wait_start(c->client, host, c->request.port, DK_CLIENT_PORT_HTTP, on_rule_decided, c);
            if (c->rule_wait != nullptr) {
                c->rule_parsed = n;
                set_reading(c, false);
                return true;
            }
            if (!route_head(c, n, dk_client_rule_for(c->client, host, c->request.port, DK_CLIENT_PORT_HTTP))) {
                return false;
            }
            continue;
        }
        c->in.erase(0, n);
        if (c->stage == FORWARD && !c->to_tunnel.empty()) {
            drop_initial(c);  // more than the request went out: it can no longer be sent again
            g_client_metrics.bytes[DK_METRICS_UP] += c->to_tunnel.size();
            const int rc = dk_client_tunnel_send(c->tunnel, reinterpret_cast<const uint8_t*>(c->to_tunnel.data()),
                                                 c->to_tunnel.size());
            c->to_tunnel.clear();
            if (rc != 0) return fail_exchange(c, "drelk-client: the tunnel to the server took nothing");
        }
    }
    // A big request body or pipelined burst leaves a big buffer behind: an idle
    // keep-alive connection does not keep it.
    if (c->in.empty() && c->in.capacity() > DK_HTTP_MAX_HEAD) std::string().swap(c->in);
    const bool body_flows = c->stage == FORWARD && !c->request.complete && dk_client_tunnel_queued(c->tunnel) == 0;
    set_reading(c, c->stage == READ_HEAD || body_flows);
    return true;
}

// The application left (its end of stream, or a read error `status`) outside CLOSING.
// Between requests this is its normal end; inside one it abandons the request.
void on_app_left(connection* c, int status) {
    dk_log(c->tag, DK_LOG_VERBOSE, "Application left: %s", uv_err_name(status));
    if (c->stage == FINISH) {
        // Its response is whole: the tunnel may still go back to the pool.
        dk_client_park_after_eof(c->client->loop, c->server, c->tunnel, kFinishMs);
        c->tunnel = nullptr;
    }
    close_connection(c);
}

void on_app_data(void* owner, dk_relay_endpoint*, const uint8_t* data, size_t length) {
    auto* c = static_cast<connection*>(owner);
    if (c->stage == CLOSING) return;  // dropped
    if (!append(&c->in, std::string_view(reinterpret_cast<const char*>(data), length))) {
        close_connection(c);
        return;
    }
    if (c->stage == FINISH) {
        // The next request came before the server's end of stream: it does not wait,
        // the tunnel waits on its own.
        dk_client_park_after_eof(c->client->loop, c->server, c->tunnel, kFinishMs);
        c->tunnel = nullptr;
        (void)next_request(c);
        return;
    }
    (void)advance(c);
}

void on_app_end(void* owner, dk_relay_endpoint*) {
    auto* c = static_cast<connection*>(owner);
    if (c->stage != CLOSING) {
        on_app_left(c, UV_EOF);
        return;
    }
    // While the shutdown is in flight its completion ends the connection.
    if (c->app.shutdown == nullptr) close_connection(c);
}

void on_app_failed(void* owner, dk_relay_endpoint*, dk_relay_failure what, int status) {
    auto* c = static_cast<connection*>(owner);
    if (what == DK_RELAY_WRITE_FAILED) {
        dk_log(c->tag, DK_LOG_VERBOSE, "Write to the application failed: %s", uv_strerror(status));
        close_connection(c);
    } else if (c->stage == CLOSING) {
        close_connection(c);
    } else {
        on_app_left(c, status);
    }
}

void on_app_written(void* owner, dk_relay_endpoint*) {
    auto* c = static_cast<connection*>(owner);
    if (c->tunnel != nullptr) dk_client_tunnel_resume(c->tunnel);
}

void on_app_shutdown(void* owner, dk_relay_endpoint*, int) {
    auto* c = static_cast<connection*>(owner);
    if (c->app.ended || !start_timer(c, kLingerMs)) close_connection(c);
}

const dk_relay_endpoint_events kAppEvents = {on_app_data, on_app_end, on_app_failed, on_app_written,
                                             on_app_shutdown};

void on_connection(uv_stream_t* server, int status) noexcept {
    auto* client = static_cast<dk_client*>(server->data);
    uv_tcp_t* tcp = dk_client_accept(server, status, kTag);
    if (tcp == nullptr) return;
    auto* c = new (std::nothrow) connection{};
    if (c == nullptr) {
        dk_log(kTag, DK_LOG_ERR, "Out of memory for a new connection");
        dk_close_handle(tcp);
        return;
    }
    std::snprintf(c->tag, sizeof c->tag, "http_proxy-%lu", static_cast<unsigned long>(++g_next_id));
    c->client = client;
    dk_relay_endpoint_init(&c->app, tcp, &kAppEvents, c);  // stage READ_HEAD: value-initialised
    uv_tcp_nodelay(tcp, 1);
    reset_request(c);
    if (!start_timer(c, client->config.http_idle_ms)) {
        close_connection(c);
        return;
    }
    set_reading(c, true);
    dk_client_handshake_begin(client->handshakes, &c->unfinished, tcp, on_evicted, c);
}

}  // namespace

int dk_http_proxy_listen(dk_client* client, const char* host, uint16_t port, uv_tcp_t** listener) {
    sockaddr_storage bound{};
    const int rc = dk_client_listen_tcp(client->loop, host, port, listener, client, on_connection, &bound);
    if (rc != 0) return rc;
    char text[64];
    dk_log("client_main", DK_LOG_NOTIFY, "HTTP proxy listening on %s",
           dk_client_address_text(reinterpret_cast<sockaddr*>(&bound), text));
    dk_client_warn_if_open("The HTTP proxy", reinterpret_cast<sockaddr*>(&bound), &client->http_credentials,
                           "http_user and http_pass");
    return 0;
}
