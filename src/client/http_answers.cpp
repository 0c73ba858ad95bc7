// What the HTTP proxy port answers itself instead of passing a request on: its error
// responses (the request refused by its reader or blocked by the rules, a failed
// exchange before any response) and the PAC file; and the hand-overs, after which a
// session (CONNECT) or a direct connection (a direct rule) carries the connection.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "client/client.h"
#include "client/direct.h"
#include "client/http_proxy_internal.h"
#include "client/io.h"
#include "client/pac.h"
#include "client/session.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "relay/endpoint.h"

namespace {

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

// Whether a refused request is GET /proxy.pac (or HEAD), asked of this port itself
// rather than through it, which the port answers when it has rules.
bool asks_for_pac(const dk_http_connection* c) {
    if (c->client->rules == nullptr || c->stage != DK_HTTP_STAGE_READ_HEAD) return false;
    if (c->request.method != HTTP_GET && c->request.method != HTTP_HEAD) return false;
    const std::string& target = c->request.target;  // the reader keeps the URL as it came
    return target == "/proxy.pac" || target.rfind("/proxy.pac?", 0) == 0;
}

// The rules as a proxy auto-config script naming this port (the address the
// browser reached); browsers fetch it without credentials, so none are asked.
// Always false: the connection ends after it.
bool serve_pac(dk_http_connection* c) {
    sockaddr_storage local{};
    int length = sizeof local;
    char address[64] = "127.0.0.1:8118";
    if (uv_tcp_getsockname(c->app.tcp, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        dk_client_address_text(reinterpret_cast<sockaddr*>(&local), address);
    }
    std::string response;
    const bool built = dk_client_guard(DK_HTTP_PROXY_TAG, [&] {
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
        dk_http_proxy_close(c);
        return false;
    }
    dk_log(c->tag, DK_LOG_INFO, "Served /proxy.pac");
    if (dk_http_proxy_write_app(c, &response)) dk_http_proxy_close_gracefully(c);
    return false;
}

}  // namespace

bool dk_http_proxy_respond_and_close(dk_http_connection* c, int status, std::string_view text) {
    if (status != 403) ++g_client_metrics.requests[DK_CLIENT_PORT_HTTP][DK_CLIENT_RESULT_FAILED];
    dk_http_proxy_close_tunnel(c);
    char head[256];
    std::snprintf(head, sizeof head,
                  "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
                  "Connection: close\r\n%s\r\n",
                  status, reason_of(status), text.size() + 1,
                  status == 407 ? "Proxy-Authenticate: Basic realm=\"drelk\"\r\n" : "");
    std::string response;
    if (!dk_client_guard(DK_HTTP_PROXY_TAG, [&] { response.append(head).append(text).append("\n"); })) {
        dk_http_proxy_close(c);
        return false;
    }
    if (dk_http_proxy_write_app(c, &response)) dk_http_proxy_close_gracefully(c);
    return false;
}

bool dk_http_proxy_refuse(dk_http_connection* c) {
    if (asks_for_pac(c)) return serve_pac(c);
    dk_log(c->tag, DK_LOG_INFO, "Request refused with %d: %s", c->request.status, c->request.error.c_str());
    // Inside an exchange whose response has begun, the end of the connection is all
    // the application can be told.
    if (c->stage == DK_HTTP_STAGE_FORWARD && c->response.final_head) {
        dk_http_proxy_close_gracefully(c);
        return false;
    }
    const std::string text = std::move(c->request.error);
    return dk_http_proxy_respond_and_close(c, c->request.status, text);
}

void dk_http_proxy_hand_over(dk_http_connection* c, size_t head_length, dk_rule_action rule) {
    static constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    dk_http_proxy_read_app(c, false);
    // A failure shows up on the session's first read of the same socket.
    (void)dk_relay_endpoint_write_copy(&c->app, kEstablished, sizeof kEstablished - 1);
    const size_t rest = c->in.size() - head_length;
    uint8_t* early = nullptr;
    if (rest > 0) {
        early = static_cast<uint8_t*>(std::malloc(rest));
        if (early == nullptr) {
            dk_log(c->tag, DK_LOG_ERR, "Out of memory for a new connection");
            dk_http_proxy_close(c);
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
    dk_http_proxy_close(c);
}

void dk_http_proxy_hand_over_direct(dk_http_connection* c, size_t parsed) {
    dk_http_proxy_read_app(c, false);
    const size_t rest = c->in.size() - parsed;
    const size_t length = c->to_tunnel.size() + rest;
    auto* early = static_cast<uint8_t*>(std::malloc(length));
    if (early == nullptr) {
        dk_log(c->tag, DK_LOG_ERR, "Out of memory for a new connection");
        dk_http_proxy_close(c);
        return;
    }
    std::memcpy(early, c->to_tunnel.data(), c->to_tunnel.size());
    std::memcpy(early + c->to_tunnel.size(), c->in.data() + parsed, rest);
    dk_log(c->tag, DK_LOG_INFO, "%s http://%s:%u direct", http_method_str(static_cast<http_method>(c->request.method)),
           c->request.host, c->request.port);
    uv_tcp_t* tcp = dk_relay_endpoint_take(&c->app);
    dk_client_direct_start(c->client, tcp, c->request.host, c->request.port, early, length);
    dk_http_proxy_close(c);
}
