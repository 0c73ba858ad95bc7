#include "client/http_proxy.h"

#include <http_parser.h>
#include <sodium.h>
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/direct.h"
#include "client/pac.h"
#include "client/http_proxy_internal.h"
#include "client/io.h"
#include "client/request.h"
#include "client/servers.h"
#include "client/session.h"
#include "client/tunnel.h"
#include "log/log.h"
#include "protocol/protocol.h"
#include "util/lifetime.h"

namespace {

constexpr const char* kTag = "http_proxy";
// A request head past this size is answered with 431, a response head with 502.
// Bytes read beyond the current request (pipelined ones) are at most one read: the
// connection stops reading once a request is complete, until its response has ended.
constexpr size_t kMaxHead = 64 * 1024;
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

// What the request head asks for, decided when it is complete.
enum head_verdict : uint8_t { UNDECIDED, GO_CONNECT, GO_FORWARD, GO_DIRECT, SERVE_PAC, REFUSE };

struct header_field {
    std::string name;
    std::string value;
};

// A message head as the parser reports it in pieces.
struct message_head {
    std::string target;  // request: the URL; response: the reason phrase
    std::vector<header_field> fields;
    size_t bytes;   // counted against kMaxHead
    bool in_value;  // the last piece was a value: the next name starts a new field
    bool done;      // complete; fields reported later are trailers, dropped
};

struct connection {
    char tag[40];
    dk_client* client;
    uv_tcp_t* tcp;
    connection_stage stage;
    dk_client_write_list writes;
    dk_client_shutdown_request* shutdown;
    uv_timer_t* timer;  // FINISH: the wait for the server; CLOSING: the linger after the shutdown
    bool reading;
    bool app_ended;  // CLOSING: the application's end of stream came
    std::string in;  // read and not parsed yet: pipelined requests wait here

    // The current request.
    http_parser request;
    message_head request_head;
    head_verdict verdict;
    int refuse_status;        // REFUSE: the status to answer with
    std::string refuse_text;  // REFUSE: the body
    bool request_complete;
    bool keep_alive;   // the application may send another request on this connection
    bool head_method;  // HEAD: the response has no body
    char host[256];
    uint16_t port;
    std::string to_tunnel;  // produced by the parser's callbacks during one execute

    // Its exchange.
    dk_client_tunnel* tunnel;
    dk_client_server* server;  // the tunnel's (attempt.server); set with it, kept after it for the pool
    // The request header and first bytes, kept while nothing else went out and a
    // failure of the tunnel could still let them go again (client/request.h); a new
    // one per exchange.
    dk_client_request attempt;
    dk_reply_parser reply;
    bool reply_seen;
    bool server_ended;  // the server's end-of-stream chunk arrived
    http_parser response;
    message_head response_head;
    bool response_started;  // a final response head went to the application
    std::string to_client;  // produced by the parser's callbacks during one execute
};

uint64_t g_next_id = 0;

extern const http_parser_settings kSettings;
extern const dk_client_tunnel_events kTunnelEvents;

// --- pieces -----------------------------------------------------------------------

bool append(std::string* to, std::string_view bytes) {
    return dk_client_guard(kTag, [&] { to->append(bytes); });
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

const header_field* find_field(const message_head& head, std::string_view name) {
    for (const auto& field : head.fields) {
        if (same_name(field.name, name)) return &field;
    }
    return nullptr;
}

// Whether a field stays with this hop: the fixed hop-by-hop names, every name the
// Connection fields list, and the ones this proxy sets itself.
bool hop_by_hop(const message_head& head, std::string_view name, bool request) {
    static constexpr std::string_view kAlways[] = {"connection", "proxy-connection", "keep-alive",
                                                   "te",         "trailer",          "upgrade"};
    for (std::string_view fixed : kAlways) {
        if (same_name(name, fixed)) return true;
    }
    if (request && (same_name(name, "host") || same_name(name, "proxy-authorization"))) return true;
    for (const auto& field : head.fields) {
        if (!same_name(field.name, "connection")) continue;
        std::string_view list = field.value;
        while (!list.empty()) {
            const size_t comma = list.find(',');
            if (same_name(trim(list.substr(0, comma)), name)) return true;
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
    }
    return false;
}

// The fields that travel on, each as "name: value\r\n".
bool append_end_to_end(std::string* out, const message_head& head, bool request) {
    return dk_client_guard(kTag, [&] {
        for (const auto& field : head.fields) {
            if (hop_by_hop(head, field.name, request)) continue;
            out->append(field.name).append(": ").append(field.value).append("\r\n");
        }
    });
}

// --- teardown and writes to the application ----------------------------------------

void drop_initial(connection* c) { dk_client_request_forget(&c->attempt); }

void close_tunnel(connection* c) {
    if (c->tunnel == nullptr) return;
    dk_client_tunnel_close(c->tunnel);
    c->tunnel = nullptr;
}

// The single teardown: releases every resource; the connection is gone afterwards.
void destroy(connection* c) {
    dk_log(c->tag, DK_LOG_VERBOSE, "Connection closed");
    close_tunnel(c);
    dk_client_write_list_detach(&c->writes);
    dk_detach(c->shutdown);
    dk_close_handle(c->timer);
    dk_close_handle(c->tcp);
    drop_initial(c);
    delete c;
}

void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept;

void set_reading(connection* c, bool on) {
    if (c->tcp == nullptr || c->reading == on) return;
    c->reading = on;
    if (on) {
        uv_read_start(reinterpret_cast<uv_stream_t*>(c->tcp), dk_client_alloc_read_buffer, on_read);
    } else {
        uv_read_stop(reinterpret_cast<uv_stream_t*>(c->tcp));
    }
}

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

void on_shutdown(uv_shutdown_t* req, int) noexcept {
    auto [record, c] = dk_adopt<connection, dk_client_shutdown_request>(req);
    if (c == nullptr) return;
    c->shutdown = nullptr;
    if (c->app_ended || !start_timer(c, kLingerMs)) destroy(c);
}

// Ends the connection after what was already written to it.
void close_gracefully(connection* c) {
    if (c->stage == CLOSING) return;
    c->stage = CLOSING;
    stop_timer(c);
    set_reading(c, true);
    close_tunnel(c);
    drop_initial(c);
    auto* record = new (std::nothrow) dk_client_shutdown_request{};
    if (record != nullptr) {
        record->req.data = c;
        if (uv_shutdown(&record->req, reinterpret_cast<uv_stream_t*>(c->tcp), on_shutdown) == 0) {
            c->shutdown = record;
            return;
        }
        delete record;
    }
    destroy(c);
}

void on_client_write(uv_write_t* req, int status) noexcept {
    auto [record, c] = dk_adopt<connection, dk_client_write_request>(req);
    if (c == nullptr) return;
    dk_client_write_list_remove(&c->writes, record.get());
    if (status < 0) {
        dk_log(c->tag, DK_LOG_VERBOSE, "Write to the application failed: %s", uv_strerror(status));
        destroy(c);
        return;
    }
    if (c->writes.pending.empty() && c->tunnel != nullptr) dk_client_tunnel_resume(c->tunnel);
}

// Writes `bytes` to the application (and empties them); the tunnel pauses while the
// application does not take them. Returns whether the connection survives.
[[nodiscard]] bool write_client(connection* c, std::string* bytes) {
    if (bytes->empty()) return true;
    auto* block = static_cast<uint8_t*>(std::malloc(bytes->size()));
    if (block == nullptr) {
        dk_log(c->tag, DK_LOG_ERR, "Out of memory for a response");
        destroy(c);
        return false;
    }
    std::memcpy(block, bytes->data(), bytes->size());
    const uint8_t* start = block;
    size_t left = bytes->size();
    bytes->clear();
    auto* stream = reinterpret_cast<uv_stream_t*>(c->tcp);
    if (dk_client_write_at_once(stream, block, &start, &left)) return true;
    const int rc = dk_client_write(stream, block, start, left, c, &c->writes, on_client_write);
    if (rc != 0) {
        dk_log(c->tag, DK_LOG_VERBOSE, "Write to the application failed: %s", uv_strerror(rc));
        destroy(c);
        return false;
    }
    if (c->tunnel != nullptr) dk_client_tunnel_pause(c->tunnel);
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
// the connection does not survive.
bool respond_and_close(connection* c, int status, std::string_view text) {
    close_tunnel(c);
    char head[256];
    std::snprintf(head, sizeof head,
                  "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
                  "Connection: close\r\n%s\r\n",
                  status, reason_of(status), text.size() + 1,
                  status == 407 ? "Proxy-Authenticate: Basic realm=\"drelk\"\r\n" : "");
    std::string response;
    if (!dk_client_guard(kTag, [&] { response.append(head).append(text).append("\n"); })) {
        destroy(c);
        return false;
    }
    if (write_client(c, &response)) close_gracefully(c);
    return false;
}

// --- the request head ---------------------------------------------------------------

// Basic credentials in Proxy-Authorization, when they are the configured ones.
bool authorized(const connection* c) {
    const header_field* field = find_field(c->request_head, "proxy-authorization");
    if (field == nullptr) return false;
    std::string_view value = trim(field->value);
    if (value.size() < 6 || !same_name(value.substr(0, 6), "basic ")) return false;
    value = trim(value.substr(6));
    unsigned char decoded[1024];
    size_t length = 0;
    if (sodium_base642bin(decoded, sizeof decoded, value.data(), value.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }
    const std::string_view pair(reinterpret_cast<const char*>(decoded), length);
    const size_t colon = pair.find(':');
    if (colon == std::string_view::npos) return false;
    return dk_client_credentials_match(&c->client->http_credentials, pair.substr(0, colon), pair.substr(colon + 1));
}

int refuse(connection* c, int status, std::string_view text) {
    c->verdict = REFUSE;
    c->refuse_status = status;
    if (!append(&c->refuse_text, text)) c->refuse_status = 400;
    return -1;  // stops the parser
}

std::string_view url_part(const std::string& url, const http_parser_url& u, http_parser_url_fields field) {
    if ((u.field_set & (1 << field)) == 0) return {};
    return std::string_view(url).substr(u.field_data[field].off, u.field_data[field].len);
}

// The request head is complete: decides what it asks for and, for an absolute URI,
// writes the head that goes to the origin into to_tunnel. 0, or -1 after refuse().
int on_request_head(connection* c) {
    const http_parser* p = &c->request;
    c->keep_alive = http_should_keep_alive(p) != 0;
    c->head_method = p->method == HTTP_HEAD;
    const std::string& url = c->request_head.target;
    const bool connect = p->method == HTTP_CONNECT;
    if (c->client->rules != nullptr && (p->method == HTTP_GET || p->method == HTTP_HEAD) &&
        (url == "/proxy.pac" || url.rfind("/proxy.pac?", 0) == 0)) {
        // Asked of this port itself, not through it: browsers fetch it without
        // credentials, so it is served before they are checked.
        c->verdict = SERVE_PAC;
        return -1;
    }
    if (c->client->http_credentials.required && !authorized(c)) {
        return refuse(c, 407, "drelk-client: this proxy asks for a user name and password");
    }
    http_parser_url u;
    http_parser_url_init(&u);
    if (http_parser_parse_url(url.data(), url.size(), connect ? 1 : 0, &u) != 0) {
        return refuse(c, 400, "drelk-client: the request target is not a URL");
    }
    if (!connect && !same_name(url_part(url, u, UF_SCHEMA), "http")) {
        return refuse(c, 400, "drelk-client: this proxy takes CONNECT and absolute http:// URLs only");
    }
    const std::string_view host = url_part(url, u, UF_HOST);
    if (host.empty() || host.size() >= sizeof c->host) {
        return refuse(c, 400, "drelk-client: the request target has no usable host");
    }
    std::memcpy(c->host, host.data(), host.size());
    c->host[host.size()] = '\0';
    c->port = (u.field_set & (1 << UF_PORT)) != 0 ? u.port : 80;
    if (c->port == 0) return refuse(c, 400, "drelk-client: port 0 in the request target");
    const dk_rule_action rule = dk_client_rule_for(c->client, c->host, c->port);
    if (rule == DK_RULE_BLOCK) return refuse(c, 403, "drelk-client: this destination is blocked by the rules");
    if (connect) {
        c->verdict = GO_CONNECT;
        return 0;
    }
    // Origin form: the path and query; the fragment never travels. The Host field
    // is the target's authority whatever the application sent.
    const std::string_view path = url_part(url, u, UF_PATH);
    const std::string_view query = url_part(url, u, UF_QUERY);
    const std::string_view port_text = url_part(url, u, UF_PORT);
    const bool v6 = host.find(':') != std::string_view::npos;
    char line_end[64];
    std::snprintf(line_end, sizeof line_end, " HTTP/%u.%u\r\n", p->http_major, p->http_minor);
    const bool built = dk_client_guard(kTag, [&] {
        std::string& out = c->to_tunnel;
        out.append(http_method_str(static_cast<http_method>(p->method))).append(" ");
        out.append(path.empty() ? std::string_view("/") : path);
        if (!query.empty()) out.append("?").append(query);
        out.append(line_end).append("Host: ");
        out.append(v6 ? "[" : "").append(host).append(v6 ? "]" : "");
        if (!port_text.empty()) out.append(":").append(port_text);
        out.append("\r\n");
    });
    if (!built || !append_end_to_end(&c->to_tunnel, c->request_head, true) ||
        !append(&c->to_tunnel, "Connection: close\r\n\r\n")) {
        return refuse(c, 400, "drelk-client: out of memory");
    }
    c->verdict = rule == DK_RULE_DIRECT ? GO_DIRECT : GO_FORWARD;
    return 0;
}

// --- the response head --------------------------------------------------------------

// Whether a complete response head announces a body that only the origin's close
// ends: neither chunked nor of a known length (a transfer coding other than chunked
// makes the length unknown too).
bool body_until_close(const http_parser* p, bool head_method) {
    const unsigned status = p->status_code;
    if (head_method || status / 100 == 1 || status == 204 || status == 304) return false;
    if ((p->flags & F_CHUNKED) != 0) return false;
    return p->uses_transfer_encoding != 0 || p->content_length == ULLONG_MAX;
}

// The response head is complete: writes the head that goes to the application into
// to_client. 0, 1 when no body follows (the answer to HEAD), -1 for a head this proxy
// cannot pass on.
int on_response_head(connection* c) {
    const http_parser* p = &c->response;
    if (p->status_code == 101) return -1;  // no upgrade was asked for
    const bool interim = p->status_code / 100 == 1;
    if (!interim) {
        // A body that ends when the origin closes ends the application's connection too.
        c->keep_alive = c->keep_alive && c->request_complete && !body_until_close(p, c->head_method);
        c->response_started = true;
    }
    char status_line[64];
    std::snprintf(status_line, sizeof status_line, "HTTP/%u.%u %u ", p->http_major, p->http_minor, p->status_code);
    const bool built =
        dk_client_guard(kTag, [&] { c->to_client.append(status_line).append(c->response_head.target).append("\r\n"); });
    if (!built || !append_end_to_end(&c->to_client, c->response_head, false)) return -1;
    if (!interim && !append(&c->to_client, c->keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n")) {
        return -1;
    }
    if (!append(&c->to_client, "\r\n")) return -1;
    return c->head_method && !interim ? 1 : 0;
}

// --- parser callbacks, shared by the request and the response parser ---------------

connection* owner_of(http_parser* p) { return static_cast<connection*>(p->data); }
bool is_request(const connection* c, const http_parser* p) { return p == &c->request; }
message_head* head_of(connection* c, http_parser* p) { return is_request(c, p) ? &c->request_head : &c->response_head; }
// Where a message's body goes: to the origin for a request, to the application for
// a response.
std::string* output_of(connection* c, http_parser* p) { return is_request(c, p) ? &c->to_tunnel : &c->to_client; }

// Adds `length` head bytes to `to`; -1 past kMaxHead or out of memory.
int add_head_bytes(connection* c, http_parser* p, std::string* to, const char* at, size_t length) {
    message_head* head = head_of(c, p);
    head->bytes += length;
    if (head->bytes > kMaxHead) return is_request(c, p) ? refuse(c, 431, "drelk-client: request head too large") : -1;
    return append(to, std::string_view(at, length)) ? 0 : -1;
}

int on_target(http_parser* p, const char* at, size_t length) noexcept {
    connection* c = owner_of(p);
    return add_head_bytes(c, p, &head_of(c, p)->target, at, length);
}

int on_header_field(http_parser* p, const char* at, size_t length) noexcept {
    connection* c = owner_of(p);
    message_head* head = head_of(c, p);
    if (head->done) return 0;
    if (head->fields.empty() || head->in_value) {
        if (!dk_client_guard(kTag, [&] { head->fields.emplace_back(); })) return -1;
        head->in_value = false;
    }
    return add_head_bytes(c, p, &head->fields.back().name, at, length);
}

int on_header_value(http_parser* p, const char* at, size_t length) noexcept {
    connection* c = owner_of(p);
    message_head* head = head_of(c, p);
    if (head->done) return 0;
    head->in_value = true;
    return add_head_bytes(c, p, &head->fields.back().value, at, length);
}

int on_headers_complete(http_parser* p) noexcept {
    connection* c = owner_of(p);
    head_of(c, p)->done = true;
    return is_request(c, p) ? on_request_head(c) : on_response_head(c);
}

// Chunked bodies are passed on chunked again, chunk by chunk; trailers are dropped.
int on_chunk_header(http_parser* p) noexcept {
    char size[32];
    if (p->content_length == 0) {
        std::snprintf(size, sizeof size, "0\r\n\r\n");
    } else {
        std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(p->content_length));
    }
    return append(output_of(owner_of(p), p), size) ? 0 : -1;
}

int on_body(http_parser* p, const char* at, size_t length) noexcept {
    return append(output_of(owner_of(p), p), std::string_view(at, length)) ? 0 : -1;
}

int on_chunk_complete(http_parser* p) noexcept {
    if ((p->flags & F_TRAILING) != 0) return 0;  // the last chunk, written whole at its header
    return append(output_of(owner_of(p), p), "\r\n") ? 0 : -1;
}

// A whole message: the parser stops here, so that the bytes after it stay for the
// next request (or show up as extra bytes from the origin).
int on_message_complete(http_parser* p) noexcept {
    connection* c = owner_of(p);
    if (is_request(c, p)) c->request_complete = true;
    http_parser_pause(p, 1);
    return 0;
}

const http_parser_settings kSettings = {
    nullptr, on_target,           on_target,       on_header_field,   on_header_value, on_headers_complete,
    on_body, on_message_complete, on_chunk_header, on_chunk_complete,
};

void reset_head(message_head* head) {
    head->target.clear();
    head->fields.clear();
    head->bytes = 0;
    head->in_value = false;
    head->done = false;
}

// Ready for the next request on the connection.
void reset_request(connection* c) {
    http_parser_init(&c->request, HTTP_REQUEST);
    c->request.data = c;
    reset_head(&c->request_head);
    c->verdict = UNDECIDED;
    c->refuse_text.clear();
    c->request_complete = false;
    c->keep_alive = false;
    c->head_method = false;
    c->to_tunnel.clear();
}

void reset_response(connection* c) {
    http_parser_init(&c->response, HTTP_RESPONSE);
    c->response.data = c;
    reset_head(&c->response_head);
}

// --- the exchange -------------------------------------------------------------------

// Ends the exchange after a failure: a 502 with `text` while the application has no
// response yet, otherwise the end of the connection (which tells it the response
// was cut). Always false.
bool fail_exchange(connection* c, std::string_view text) {
    dk_log(c->tag, DK_LOG_WARN, "%.*s", static_cast<int>(text.size()), text.data());
    if (!c->response_started) return respond_and_close(c, 502, text);
    close_gracefully(c);
    return false;
}

bool advance(connection* c);

// A tunnel whose request has ended both ways goes back to its server's pool.
void give_back(dk_client_server* server, dk_client_tunnel* tunnel) { dk_client_server_park(server, tunnel); }

// A tunnel whose exchange is over, left behind by a connection that went on to its
// next request: it waits for the server's end of stream to go back to the pool
// (bounded by kFinishMs).
struct drain {
    dk_client* client;
    dk_client_server* server;
    dk_client_tunnel* tunnel;
    uv_timer_t* timer;
};

void drain_end(drain* d, bool reusable) {
    if (d->tunnel != nullptr) {
        if (reusable) {
            give_back(d->server, d->tunnel);
        } else {
            dk_client_tunnel_close(d->tunnel);
        }
        d->tunnel = nullptr;
    }
    dk_close_handle(d->timer);
    delete d;
}

void drain_on_data(void* holder, dk_client_tunnel*, uint8_t* data, size_t, const int32_t*, uint32_t) {
    std::free(data);  // more than one response: not a tunnel to reuse
    drain_end(static_cast<drain*>(holder), false);
}
void drain_on_eof(void* holder, dk_client_tunnel*) { drain_end(static_cast<drain*>(holder), true); }
void drain_on_drained(void*, dk_client_tunnel*) {}
void drain_on_closed(void* holder, dk_client_tunnel*, dk_client_tunnel_error, int) {
    auto* d = static_cast<drain*>(holder);
    d->tunnel = nullptr;
    drain_end(d, false);
}
constexpr dk_client_tunnel_events kDrainEvents = {drain_on_data, drain_on_eof, drain_on_drained, drain_on_closed};

void drain_on_timeout(uv_timer_t* timer) noexcept {
    auto* d = static_cast<drain*>(timer->data);
    if (d != nullptr) drain_end(d, false);
}

void drain_tunnel(dk_client* client, dk_client_server* server, dk_client_tunnel* tunnel) {
    auto* d = new (std::nothrow) drain{client, server, tunnel, nullptr};
    if (d == nullptr || (d->timer = new (std::nothrow) uv_timer_t{}) == nullptr) {
        delete d;
        dk_client_tunnel_close(tunnel);
        return;
    }
    dk_client_tunnel_set_holder(tunnel, &kDrainEvents, d);
    dk_client_tunnel_resume(tunnel);
    uv_timer_init(client->loop, d->timer);
    d->timer->data = d;
    uv_timer_start(d->timer, drain_on_timeout, kFinishMs, 0);
}

// The exchange is over (in FINISH, or at once): the next request, or the end of the
// connection without keep-alive. Returns whether the connection survives.
bool next_request(connection* c) {
    stop_timer(c);
    if (!c->keep_alive) {
        close_gracefully(c);
        return false;
    }
    if (c->to_client.capacity() > kMaxHead) std::string().swap(c->to_client);
    if (c->to_tunnel.capacity() > kMaxHead) std::string().swap(c->to_tunnel);
    c->stage = READ_HEAD;
    reset_request(c);
    if (!start_timer(c, c->client->config.http_idle_ms)) {
        destroy(c);
        return false;
    }
    return advance(c);
}

// The final response has ended. The request having ended too, the tunnel ends its
// request (our end of stream) and goes back to the pool once the server's end of
// stream has come (FINISH until then). Returns whether the connection survives.
bool end_exchange(connection* c, bool extra_bytes) {
    drop_initial(c);
    if (!c->request_complete || extra_bytes || dk_client_tunnel_send(c->tunnel, nullptr, 0) != 0) {
        close_tunnel(c);
        c->keep_alive = false;
        return next_request(c);
    }
    if (c->server_ended) {
        give_back(c->server, c->tunnel);
        c->tunnel = nullptr;
        return next_request(c);
    }
    c->stage = FINISH;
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
        destroy(c);  // the linger is over
    } else if (c->stage == FINISH) {
        dk_log(c->tag, DK_LOG_VERBOSE, "%s:%u did not close after its response", c->host, c->port);
        close_tunnel(c);
        (void)next_request(c);
    }
}

enum feed_result : uint8_t { FEED_GONE, FEED_ENDED, FEED_MORE };

// Origin bytes (length 0: the origin closed) through the response parser to the
// application. FEED_GONE: the connection is gone; FEED_ENDED: this exchange is over
// (the connection may carry another); FEED_MORE: the response goes on.
feed_result feed_response(connection* c, const char* data, size_t length) {
    for (;;) {
        const size_t n = http_parser_execute(&c->response, &kSettings, data, length);
        const http_errno error = HTTP_PARSER_ERRNO(&c->response);
        if (error != HPE_OK && error != HPE_PAUSED) {
            char text[512];
            std::snprintf(text, sizeof text, "drelk-client: invalid response from %s:%u: %s", c->host, c->port,
                          http_errno_description(error));
            c->to_client.clear();
            (void)fail_exchange(c, text);
            return FEED_GONE;
        }
        if (!write_client(c, &c->to_client)) return FEED_GONE;
        if (error != HPE_PAUSED) return FEED_MORE;
        data += n;
        length -= n;
        if (c->response.status_code / 100 == 1) {
            // An interim response (100 Continue): the final one follows.
            reset_response(c);
            if (length == 0) return FEED_MORE;
            continue;
        }
        return end_exchange(c, length > 0) ? FEED_ENDED : FEED_GONE;
    }
}

void on_tunnel_data(void* holder, dk_client_tunnel*, uint8_t* data, size_t length, const int32_t*, uint32_t) {
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(data, &std::free);
    auto* c = static_cast<connection*>(holder);
    if (c->stage == FINISH) {
        // More than one response: not a tunnel to reuse.
        close_tunnel(c);
        (void)next_request(c);
        return;
    }
    size_t offset = 0;
    if (!c->reply_seen) {
        dk_reply reply;
        switch (dk_reply_feed(&c->reply, data, length, &reply)) {
            case DK_REPLY_NEED_MORE: return;
            case DK_REPLY_DATA:
                c->reply_seen = true;
                drop_initial(c);
                offset = reply.consumed;
                break;
            case DK_REPLY_ERROR: {
                char text[600];
                std::snprintf(text, sizeof text, "drelk-client: %s:%u: %s", c->host, c->port,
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

void on_tunnel_drained(void* holder, dk_client_tunnel*) {
    auto* c = static_cast<connection*>(holder);
    if (c->stage == FORWARD && !c->request_complete) set_reading(c, true);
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
        destroy(c);
    }
}

const dk_client_tunnel_events kTunnelEvents = {on_tunnel_data, on_tunnel_eof, on_tunnel_drained, on_tunnel_closed};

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
    const size_t header_length = dk_request_build(DK_COMMAND_CONNECT_REUSE, "", c->host, c->port, header);
    drop_initial(c);
    c->attempt = {};
    c->attempt.repeatable = idempotent(c->request.method);
    if (header_length == 0 || !dk_client_request_keep(&c->attempt, header, header_length) ||
        !dk_client_request_keep(&c->attempt, reinterpret_cast<const uint8_t*>(c->to_tunnel.data()),
                                c->to_tunnel.size())) {
        return respond_and_close(c, 502, "drelk-client: out of memory");
    }
    c->to_tunnel.clear();

    stop_timer(c);  // the idle wait is over
    c->tunnel = dk_client_get_tunnel(c->client, &c->attempt.reused, &c->attempt.server);
    c->server = c->attempt.server;
    if (c->tunnel == nullptr) return respond_and_close(c, 502, "drelk-client: no tunnel to the server");
    dk_client_tunnel_set_holder(c->tunnel, &kTunnelEvents, c);
    dk_client_tunnel_resume(c->tunnel);
    c->stage = FORWARD;
    c->reply = {};
    c->reply_seen = false;
    c->server_ended = false;
    c->response_started = false;
    reset_response(c);
    dk_log(c->tag, DK_LOG_INFO, "%s http://%s:%u via tunnel %lu%s",
           http_method_str(static_cast<http_method>(c->request.method)), c->host, c->port,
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
void hand_over(connection* c, size_t head_length) {
    static constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    uv_tcp_t* tcp = c->tcp;
    set_reading(c, false);
    dk_client_write_copy(reinterpret_cast<uv_stream_t*>(tcp), kEstablished, sizeof kEstablished - 1);
    const size_t rest = c->in.size() - head_length;
    uint8_t* early = nullptr;
    if (rest > 0) {
        early = static_cast<uint8_t*>(std::malloc(rest));
        if (early == nullptr) {
            dk_log(c->tag, DK_LOG_ERR, "Out of memory for a new connection");
            destroy(c);
            return;
        }
        std::memcpy(early, c->in.data() + head_length, rest);
    }
    dk_log(c->tag, DK_LOG_VERBOSE, "CONNECT %s:%u becomes a session", c->host, c->port);
    c->tcp = nullptr;
    tcp->data = nullptr;
    dk_client_session_start(c->client, tcp, c->host, c->port, early, rest);
    destroy(c);
}

// An absolute-URI request that a direct rule sends straight to the origin: the
// connection becomes a direct connection whose first bytes are the rewritten head
// (with "Connection: close") and what followed it, and the origin's response goes
// back as it comes. The connection record is gone afterwards.
void hand_over_direct(connection* c, size_t parsed) {
    uv_tcp_t* tcp = c->tcp;
    set_reading(c, false);
    const size_t rest = c->in.size() - parsed;
    const size_t length = c->to_tunnel.size() + rest;
    auto* early = static_cast<uint8_t*>(std::malloc(length));
    if (early == nullptr) {
        dk_log(c->tag, DK_LOG_ERR, "Out of memory for a new connection");
        destroy(c);
        return;
    }
    std::memcpy(early, c->to_tunnel.data(), c->to_tunnel.size());
    std::memcpy(early + c->to_tunnel.size(), c->in.data() + parsed, rest);
    dk_log(c->tag, DK_LOG_INFO, "%s http://%s:%u direct", http_method_str(static_cast<http_method>(c->request.method)),
           c->host, c->port);
    c->tcp = nullptr;
    tcp->data = nullptr;
    dk_client_direct_start(c->client, tcp, c->host, c->port, early, length);
    destroy(c);
}

// GET /proxy.pac: the rules as a proxy auto-config script naming this port (the
// address the browser reached). Always false: the connection ends after it.
bool serve_pac(connection* c) {
    sockaddr_storage local{};
    int length = sizeof local;
    char address[64] = "127.0.0.1:8118";
    if (uv_tcp_getsockname(c->tcp, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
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
        destroy(c);
        return false;
    }
    dk_log(c->tag, DK_LOG_INFO, "Served /proxy.pac");
    if (write_client(c, &response)) close_gracefully(c);
    return false;
}

// The request parser failed or refused the head. Always false.
bool request_failed(connection* c, http_errno error) {
    if (c->verdict == SERVE_PAC) return serve_pac(c);
    if (c->verdict == REFUSE) {
        dk_log(c->tag, DK_LOG_INFO, "Request refused with %d", c->refuse_status);
        const std::string text = std::move(c->refuse_text);
        return respond_and_close(c, c->refuse_status, text);
    }
    if (error == HPE_HEADER_OVERFLOW) return respond_and_close(c, 431, "drelk-client: request head too large");
    dk_log(c->tag, DK_LOG_INFO, "Bad request: %s", http_errno_description(error));
    if (c->response_started) {
        close_gracefully(c);
        return false;
    }
    char text[160];
    std::snprintf(text, sizeof text, "drelk-client: bad request: %s", http_errno_description(error));
    return respond_and_close(c, 400, text);
}

// Parses what the application sent, in READ_HEAD, and in FORWARD while the request
// body is still coming; reading pauses while the tunnel has bytes queued and once
// the request is complete. Returns whether the connection survives.
bool advance(connection* c) {
    while (!c->in.empty() && (c->stage == READ_HEAD || (c->stage == FORWARD && !c->request_complete))) {
        const size_t n = http_parser_execute(&c->request, &kSettings, c->in.data(), c->in.size());
        const http_errno error = HTTP_PARSER_ERRNO(&c->request);
        if (error != HPE_OK && error != HPE_PAUSED) return request_failed(c, error);
        if (c->verdict == GO_CONNECT) {
            hand_over(c, n);
            return false;
        }
        if (c->verdict == GO_DIRECT) {
            hand_over_direct(c, n);
            return false;
        }
        c->in.erase(0, n);
        if (c->stage == READ_HEAD && c->verdict == GO_FORWARD) {
            if (!start_exchange(c)) return false;
        } else if (c->stage == FORWARD && !c->to_tunnel.empty()) {
            drop_initial(c);  // more than the request went out: it can no longer be sent again
            const int rc = dk_client_tunnel_send(c->tunnel, reinterpret_cast<const uint8_t*>(c->to_tunnel.data()),
                                                 c->to_tunnel.size());
            c->to_tunnel.clear();
            if (rc != 0) return fail_exchange(c, "drelk-client: the tunnel to the server took nothing");
        }
    }
    // A big request body or pipelined burst leaves a big buffer behind: an idle
    // keep-alive connection does not keep it.
    if (c->in.empty() && c->in.capacity() > kMaxHead) std::string().swap(c->in);
    const bool body_flows = c->stage == FORWARD && !c->request_complete && dk_client_tunnel_queued(c->tunnel) == 0;
    set_reading(c, c->stage == READ_HEAD || body_flows);
    return true;
}

void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    std::unique_ptr<char, decltype(&std::free)> owned(buf->base, &std::free);
    auto* c = static_cast<connection*>(stream->data);
    if (c == nullptr || nread == 0) return;
    if (c->stage == CLOSING) {
        if (nread > 0) return;  // dropped
        if (nread == UV_EOF && c->shutdown != nullptr) {
            // The shutdown's completion ends the connection.
            set_reading(c, false);
            c->app_ended = true;
            return;
        }
        destroy(c);
        return;
    }
    if (nread < 0) {
        // Between requests this is the application's normal end; inside one it
        // abandons the request.
        dk_log(c->tag, DK_LOG_VERBOSE, "Application left: %s", uv_err_name(static_cast<int>(nread)));
        if (c->stage == FINISH) {
            // Its response is whole: the tunnel may still go back to the pool.
            drain_tunnel(c->client, c->server, c->tunnel);
            c->tunnel = nullptr;
        }
        destroy(c);
        return;
    }
    if (!append(&c->in, std::string_view(buf->base, static_cast<size_t>(nread)))) {
        destroy(c);
        return;
    }
    if (c->stage == FINISH) {
        // The next request came before the server's end of stream: it does not wait,
        // the tunnel waits on its own.
        drain_tunnel(c->client, c->server, c->tunnel);
        c->tunnel = nullptr;
        (void)next_request(c);
        return;
    }
    (void)advance(c);
}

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
    c->tcp = tcp;
    c->stage = READ_HEAD;
    tcp->data = c;
    uv_tcp_nodelay(tcp, 1);
    reset_request(c);
    reset_response(c);
    if (!start_timer(c, client->config.http_idle_ms)) {
        destroy(c);
        return;
    }
    set_reading(c, true);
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

dk_http_request_summary dk_http_proxy_read_request(dk_client* client, const std::vector<std::string_view>& pieces) {
    dk_http_request_summary summary;
    connection c{};
    c.client = client;
    reset_request(&c);
    for (std::string_view piece : pieces) {
        c.in.append(piece);
        const size_t n = http_parser_execute(&c.request, &kSettings, c.in.data(), c.in.size());
        const http_errno error = HTTP_PARSER_ERRNO(&c.request);
        if (error != HPE_OK && error != HPE_PAUSED) {
            summary.status = c.verdict == REFUSE ? c.refuse_status : error == HPE_HEADER_OVERFLOW ? 431 : 400;
            break;
        }
        c.in.erase(0, n);
        summary.to_origin += c.to_tunnel;
        c.to_tunnel.clear();
        summary.connect = c.verdict == GO_CONNECT;
        if (c.verdict == GO_CONNECT || c.verdict == GO_FORWARD) {
            summary.host = c.host;
            summary.port = c.port;
        }
        if (summary.connect || c.request_complete) break;
    }
    summary.complete = c.request_complete;
    return summary;
}
