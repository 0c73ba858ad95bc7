// A connection of the HTTP proxy port, from the accept to its single teardown: its
// stages and their transition table (client/http_proxy_internal.h says what each
// means), the application's side (reads, writes, the idle, finish and linger
// timers) and the reading of request heads. An absolute-URI request's exchange is in
// http_exchange.cpp, the port's own answers and the CONNECT hand-over in
// http_answers.cpp.
#include "client/http_proxy.h"

#include <cassert>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "client/client.h"
#include "client/handshakes.h"
#include "client/http_message.h"
#include "client/http_proxy_internal.h"
#include "client/io.h"
#include "client/park.h"
#include "client/relay.h"
#include "client/tunnel.h"
#include "log/log.h"
#include "relay/endpoint.h"
#include "util/lifetime.h"

namespace {

// After this proxy's last response, how long the application's further bytes are
// read and dropped before the connection closes: closing with unread bytes would
// reset the connection, and the application might lose the response.
constexpr uint64_t kLingerMs = 2000;

uint64_t g_next_id = 0;

const char* stage_name(dk_http_stage stage) {
    static const char* const names[] = {"READ_HEAD", "FORWARD", "FINISH", "CLOSING"};
    return names[stage];
}

// Where each stage may go (see dk_http_stage).
bool legal(dk_http_stage from, dk_http_stage to) {
    switch (from) {
        case DK_HTTP_STAGE_READ_HEAD: return to == DK_HTTP_STAGE_FORWARD || to == DK_HTTP_STAGE_CLOSING;
        case DK_HTTP_STAGE_FORWARD:
            return to == DK_HTTP_STAGE_READ_HEAD || to == DK_HTTP_STAGE_FINISH || to == DK_HTTP_STAGE_CLOSING;
        case DK_HTTP_STAGE_FINISH: return to == DK_HTTP_STAGE_READ_HEAD || to == DK_HTTP_STAGE_CLOSING;
        case DK_HTTP_STAGE_CLOSING: return false;
    }
    return false;
}

void on_evicted(void* owner) noexcept { dk_http_proxy_close(static_cast<dk_http_connection*>(owner)); }

bool append(std::string* to, std::string_view bytes) {
    return dk_client_guard(DK_HTTP_PROXY_TAG, [&] { to->append(bytes); });
}

void on_timer(uv_timer_t* timer) noexcept;

// Ready for the next request on the connection (and its response).
void reset_request(dk_http_connection* c) {
    dk_http_message_start(&c->request, true, &c->client->http_credentials);
    dk_http_message_start(&c->response, false, nullptr);
    c->keep_alive = false;
    c->to_tunnel.clear();
}

bool advance(dk_http_connection* c);

// A whole request head (its `parsed` bytes still at the front of `in`), in READ_HEAD,
// goes where the rules say. Returns whether the connection is still this port's.
bool route_head(dk_http_connection* c, size_t parsed, dk_rule_action rule) {
    if (rule == DK_RULE_BLOCK) {
        return dk_http_proxy_respond_and_close(c, 403, "drelk-client: this destination is blocked by the rules");
    }
    if (c->request.verdict == DK_HTTP_CONNECT) {
        dk_http_proxy_hand_over(c, parsed, rule);
        return false;
    }
    if (rule == DK_RULE_DIRECT) {
        dk_http_proxy_hand_over_direct(c, parsed);
        return false;
    }
    c->in.erase(0, parsed);
    c->keep_alive = c->request.keep_alive;
    return dk_http_exchange_start(c);
}

void on_rule_decided(void* owner, dk_rule_action action) noexcept {
    auto* c = static_cast<dk_http_connection*>(owner);
    c->rule_wait = nullptr;
    if (route_head(c, c->rule_parsed, action)) (void)advance(c);
}

// Reads what the application sent, in READ_HEAD, and in FORWARD while the request
// body is still coming; reading pauses while the tunnel has bytes queued and once
// the request is complete. May leave the connection in any stage, or gone. Returns
// whether the connection survives.
bool advance(dk_http_connection* c) {
    if (c->rule_wait != nullptr) return true;  // on_rule_decided goes on
    while (!c->in.empty() &&
           (c->stage == DK_HTTP_STAGE_READ_HEAD || (c->stage == DK_HTTP_STAGE_FORWARD && !c->request.complete))) {
        size_t n = 0;
        if (dk_http_message_feed(&c->request, c->in.data(), c->in.size(), &n, &c->to_tunnel) == DK_HTTP_FAILED) {
            return dk_http_proxy_refuse(c);
        }
        if (c->stage == DK_HTTP_STAGE_READ_HEAD && c->request.verdict != DK_HTTP_UNDECIDED) {
            const char* host = c->request.host;
            c->rule_wait =
                dk_client_rule_wait_start(c->client, host, c->request.port, DK_CLIENT_PORT_HTTP, on_rule_decided, c);
            if (c->rule_wait != nullptr) {
                c->rule_parsed = n;
                dk_http_proxy_read_app(c, false);
                return true;
            }
            if (!route_head(c, n, dk_client_rule_for(c->client, host, c->request.port, DK_CLIENT_PORT_HTTP))) {
                return false;
            }
            continue;
        }
        c->in.erase(0, n);
        if (c->stage == DK_HTTP_STAGE_FORWARD && !dk_http_exchange_send_body(c)) return false;
    }
    // A big request body or pipelined burst leaves a big buffer behind: an idle
    // keep-alive connection does not keep it.
    if (c->in.empty() && c->in.capacity() > DK_HTTP_MAX_HEAD) std::string().swap(c->in);
    const bool body_flows =
        c->stage == DK_HTTP_STAGE_FORWARD && !c->request.complete && dk_client_tunnel_queued(c->tunnel) == 0;
    dk_http_proxy_read_app(c, c->stage == DK_HTTP_STAGE_READ_HEAD || body_flows);
    return true;
}

// In READ_HEAD (the idle wait: CLOSING), FINISH (the server's end of stream did not
// come: READ_HEAD or CLOSING) and CLOSING (the linger is over: gone).
void on_timer(uv_timer_t* timer) noexcept {
    auto* c = static_cast<dk_http_connection*>(timer->data);
    if (c == nullptr) return;
    if (c->stage == DK_HTTP_STAGE_READ_HEAD) {
        dk_log(c->tag, DK_LOG_VERBOSE, "No request within %lu ms, closing",
               static_cast<unsigned long>(c->client->config.http_idle_ms));
        dk_http_proxy_close_gracefully(c);
    } else if (c->stage == DK_HTTP_STAGE_CLOSING) {
        dk_http_proxy_close(c);  // the linger is over
    } else if (c->stage == DK_HTTP_STAGE_FINISH) {
        dk_log(c->tag, DK_LOG_VERBOSE, "%s:%u did not close after its response", c->request.host, c->request.port);
        dk_http_proxy_close_tunnel(c);
        (void)dk_http_proxy_next_request(c);
    }
}

// --- the application's connection ----------------------------------------------------

// The application left (its end of stream, or a read error `status`) outside CLOSING.
// Between requests this is its normal end; inside one it abandons the request.
void on_app_left(dk_http_connection* c, int status) {
    dk_log(c->tag, DK_LOG_VERBOSE, "Application left: %s", uv_err_name(status));
    if (c->stage == DK_HTTP_STAGE_FINISH) {
        // Its response is whole: the tunnel may still go back to the pool.
        dk_client_park_after_eof(c->client->loop, c->server, c->tunnel, DK_HTTP_FINISH_MS);
        c->tunnel = nullptr;
    }
    dk_http_proxy_close(c);
}

void on_app_data(void* owner, dk_relay_endpoint*, const uint8_t* data, size_t length) {
    auto* c = static_cast<dk_http_connection*>(owner);
    if (c->stage == DK_HTTP_STAGE_CLOSING) return;  // dropped
    if (!append(&c->in, std::string_view(reinterpret_cast<const char*>(data), length))) {
        dk_http_proxy_close(c);
        return;
    }
    if (c->stage == DK_HTTP_STAGE_FINISH) {
        // The next request came before the server's end of stream: it does not wait,
        // the tunnel waits on its own.
        dk_client_park_after_eof(c->client->loop, c->server, c->tunnel, DK_HTTP_FINISH_MS);
        c->tunnel = nullptr;
        (void)dk_http_proxy_next_request(c);
        return;
    }
    (void)advance(c);
}

void on_app_end(void* owner, dk_relay_endpoint*) {
    auto* c = static_cast<dk_http_connection*>(owner);
    if (c->stage != DK_HTTP_STAGE_CLOSING) {
        on_app_left(c, UV_EOF);
        return;
    }
    // While the shutdown is in flight its completion ends the connection.
    if (c->app.shutdown == nullptr) dk_http_proxy_close(c);
}

void on_app_failed(void* owner, dk_relay_endpoint*, dk_relay_failure what, int status) {
    auto* c = static_cast<dk_http_connection*>(owner);
    if (what == DK_RELAY_WRITE_FAILED) {
        dk_log(c->tag, DK_LOG_VERBOSE, "Write to the application failed: %s", uv_strerror(status));
        dk_http_proxy_close(c);
    } else if (c->stage == DK_HTTP_STAGE_CLOSING) {
        dk_http_proxy_close(c);
    } else {
        on_app_left(c, status);
    }
}

void on_app_written(void* owner, dk_relay_endpoint*) {
    dk_client_relay_release_server(static_cast<dk_http_connection*>(owner)->tunnel);
}

void on_app_shutdown(void* owner, dk_relay_endpoint*, int) {
    auto* c = static_cast<dk_http_connection*>(owner);
    if (c->app.ended || !dk_http_proxy_start_timer(c, kLingerMs)) dk_http_proxy_close(c);
}

const dk_relay_endpoint_events kAppEvents = {on_app_data, on_app_end, on_app_failed, on_app_written, on_app_shutdown};

void on_connection(uv_stream_t* server, int status) noexcept {
    auto* client = static_cast<dk_client*>(server->data);
    uv_tcp_t* tcp = dk_client_accept(server, status, DK_HTTP_PROXY_TAG);
    if (tcp == nullptr) return;
    auto* c = new (std::nothrow) dk_http_connection{};
    if (c == nullptr) {
        dk_log(DK_HTTP_PROXY_TAG, DK_LOG_ERR, "Out of memory for a new connection");
        dk_close_handle(tcp);
        return;
    }
    std::snprintf(c->tag, sizeof c->tag, "http_proxy-%lu", static_cast<unsigned long>(++g_next_id));
    c->client = client;
    dk_relay_endpoint_init(&c->app, tcp, &kAppEvents, c);  // stage READ_HEAD: value-initialised
    uv_tcp_nodelay(tcp, 1);
    reset_request(c);
    if (!dk_http_proxy_start_timer(c, client->config.http_idle_ms)) {
        dk_http_proxy_close(c);
        return;
    }
    dk_http_proxy_read_app(c, true);
    dk_client_handshake_begin(client->handshakes, &c->unfinished, tcp, on_evicted, c);
}

}  // namespace

void dk_http_proxy_set_stage(dk_http_connection* c, dk_http_stage to) {
    if (!legal(c->stage, to)) {
        dk_log(c->tag, DK_LOG_ERR, "Illegal stage change %s -> %s", stage_name(c->stage), stage_name(to));
        assert(!"illegal HTTP connection stage change");
    }
    c->stage = to;
}

void dk_http_proxy_read_app(dk_http_connection* c, bool on) { dk_relay_endpoint_read(&c->app, on); }

bool dk_http_proxy_start_timer(dk_http_connection* c, uint64_t ms) {
    if (c->timer == nullptr) {
        c->timer = new (std::nothrow) uv_timer_t{};
        if (c->timer == nullptr) return false;
        uv_timer_init(c->client->loop, c->timer);
        c->timer->data = c;
    }
    uv_timer_start(c->timer, on_timer, ms, 0);
    return true;
}

void dk_http_proxy_stop_timer(dk_http_connection* c) {
    if (c->timer != nullptr) uv_timer_stop(c->timer);
}

bool dk_http_proxy_write_app(dk_http_connection* c, std::string* bytes) {
    if (bytes->empty()) return true;
    const int rc = dk_relay_endpoint_write_copy(&c->app, bytes->data(), bytes->size());
    bytes->clear();
    if (rc == UV_ENOMEM) {
        dk_log(c->tag, DK_LOG_ERR, "Out of memory for a response");
        dk_http_proxy_close(c);
        return false;
    }
    if (rc != 0) {
        dk_log(c->tag, DK_LOG_VERBOSE, "Write to the application failed: %s", uv_strerror(rc));
        dk_http_proxy_close(c);
        return false;
    }
    dk_client_relay_hold_server(&c->app, c->tunnel);
    return true;
}

bool dk_http_proxy_next_request(dk_http_connection* c) {
    dk_http_proxy_stop_timer(c);
    if (!c->keep_alive) {
        dk_http_proxy_close_gracefully(c);
        return false;
    }
    if (c->to_client.capacity() > DK_HTTP_MAX_HEAD) std::string().swap(c->to_client);
    if (c->to_tunnel.capacity() > DK_HTTP_MAX_HEAD) std::string().swap(c->to_tunnel);
    dk_http_proxy_set_stage(c, DK_HTTP_STAGE_READ_HEAD);
    reset_request(c);
    if (!dk_http_proxy_start_timer(c, c->client->config.http_idle_ms)) {
        dk_http_proxy_close(c);
        return false;
    }
    dk_client_handshake_begin(c->client->handshakes, &c->unfinished, c->app.tcp, on_evicted, c);
    return advance(c);
}

void dk_http_proxy_close_tunnel(dk_http_connection* c) {
    if (c->tunnel == nullptr) return;
    dk_client_tunnel_close(c->tunnel);
    c->tunnel = nullptr;
}

void dk_http_proxy_close_gracefully(dk_http_connection* c) {
    if (c->stage == DK_HTTP_STAGE_CLOSING) return;
    dk_http_proxy_set_stage(c, DK_HTTP_STAGE_CLOSING);
    dk_http_proxy_stop_timer(c);
    dk_http_proxy_read_app(c, true);
    dk_http_proxy_close_tunnel(c);
    dk_client_request_forget(&c->attempt);
    if (!dk_relay_endpoint_shutdown(&c->app)) dk_http_proxy_close(c);
}

void dk_http_proxy_close(dk_http_connection* c) {
    dk_log(c->tag, DK_LOG_VERBOSE, "Connection closed");
    dk_http_proxy_close_tunnel(c);
    dk_client_rule_wait_cancel(c->rule_wait);
    dk_close_handle(c->timer);
    dk_relay_endpoint_release(&c->app);
    dk_client_request_forget(&c->attempt);
    dk_client_handshake_end(&c->unfinished);
    delete c;
}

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
