// What the HTTP proxy port answers itself instead of passing a request on: its error
// responses (the request refused by its reader, a failed exchange before any
// response), and the CONNECT hand-over, after which a session carries the
// connection.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "client/client.h"
#include "client/http_proxy_internal.h"
#include "client/io.h"
#include "client/session.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "relay/endpoint.h"

namespace {

const char* reason_of(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 407: return "Proxy Authentication Required";
        case 431: return "Request Header Fields Too Large";
        case 502: return "Bad Gateway";
        default: return "Error";
    }
}

}  // namespace

bool dk_http_proxy_respond_and_close(dk_http_connection* c, int status, std::string_view text) {
    ++g_client_metrics.requests[DK_CLIENT_PORT_HTTP][DK_CLIENT_RESULT_FAILED];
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

void dk_http_proxy_hand_over(dk_http_connection* c, size_t head_length) {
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
    dk_client_session_start(c->client, tcp, c->request.host, c->request.port, early, rest, DK_CLIENT_PORT_HTTP);
    dk_http_proxy_close(c);
}
