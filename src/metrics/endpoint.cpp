// The metrics endpoint: request handling (a session fed bytes, answering into a
// string), then the listener and its connections on the loop.
#include "metrics/endpoint.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log/log.h"
#include "metrics/endpoint_internal.h"
#include "net/address.h"
#include "util/lifetime.h"

namespace {

constexpr const char* kPath = "/metrics";
constexpr const char* kPageType = "text/plain; version=0.0.4; charset=utf-8";

dk_metrics_session* session_of(http_parser* parser) { return static_cast<dk_metrics_session*>(parser->data); }

int on_url(http_parser* parser, const char* at, size_t length) {
    // The head bound applies before the url can outgrow it (the feed counts the bytes).
    session_of(parser)->url.append(at, length);
    return 0;
}

int on_headers_complete(http_parser* parser) {
    session_of(parser)->in_head = false;
    return 0;
}

// Stops the parser at the end of each request, so that it is answered before the
// next one is read and the next head is counted from its first byte.
int on_message_complete(http_parser* parser) {
    dk_metrics_session* session = session_of(parser);
    session->message_done = true;
    if (!http_should_keep_alive(parser)) session->close = true;
    http_parser_pause(parser, 1);
    return 0;
}

const http_parser_settings kSettings = [] {
    http_parser_settings settings{};
    settings.on_url = on_url;
    settings.on_headers_complete = on_headers_complete;
    settings.on_message_complete = on_message_complete;
    return settings;
}();

void answer(dk_metrics_session* session, int status, const char* reason, const char* type, const std::string& body,
            const char* extra = "") {
    char head[256];
    std::snprintf(head, sizeof head,
                  "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%sConnection: %s\r\n\r\n", status,
                  reason, type, body.size(), extra, session->close ? "close" : "keep-alive");
    *session->out += head;
    *session->out += body;
}

void answer_error(dk_metrics_session* session, int status, const char* reason, const char* extra = "") {
    answer(session, status, reason, "text/plain; charset=utf-8", std::string(reason) + "\n", extra);
}

// The whole request is in: the method and the url's path decide.
void answer_request(dk_metrics_session* session) {
    if (session->parser.method != HTTP_GET) {
        answer_error(session, 405, "Method Not Allowed", "Allow: GET\r\n");
        return;
    }
    http_parser_url url;
    http_parser_url_init(&url);
    if (http_parser_parse_url(session->url.data(), session->url.size(), 0, &url) != 0 ||
        (url.field_set & (1 << UF_PATH)) == 0) {
        session->close = true;
        answer_error(session, 400, "Bad Request");
        return;
    }
    const std::string_view path(session->url.data() + url.field_data[UF_PATH].off, url.field_data[UF_PATH].len);
    if (path != kPath) {
        answer_error(session, 404, "Not Found");
        return;
    }
    std::string page;
    session->page(session->page_arg, page);
    answer(session, 200, "OK", kPageType, page);
}

void start_request(dk_metrics_session* session) {
    session->url.clear();
    session->head_bytes = 0;
    session->in_head = true;
    session->message_done = false;
}

}  // namespace

void dk_metrics_session_init(dk_metrics_session* session, dk_metrics_page_fn page, void* arg) {
    http_parser_init(&session->parser, HTTP_REQUEST);
    session->parser.data = session;
    session->page = page;
    session->page_arg = arg;
    session->close = false;
    session->out = nullptr;
    start_request(session);
}

dk_metrics_feed_result dk_metrics_session_feed(dk_metrics_session* session, const char* data, size_t length,
                                               std::string& out) {
    session->out = &out;
    while (length > 0 && !session->close) {
        // A head is read at most DK_METRICS_HEAD_MAX bytes at a time, so that one read
        // cannot carry a longer one past the bound.
        const bool head = session->in_head;
        const size_t slice = head ? std::min(length, DK_METRICS_HEAD_MAX - session->head_bytes) : length;
        const size_t used = http_parser_execute(&session->parser, &kSettings, data, slice);
        const http_errno error = HTTP_PARSER_ERRNO(&session->parser);
        if (error != HPE_OK && error != HPE_PAUSED) {
            session->close = true;
            answer_error(session, 400, "Bad Request");
            break;
        }
        data += used;
        length -= used;
        if (session->message_done) {
            answer_request(session);
            http_parser_pause(&session->parser, 0);
            start_request(session);
            continue;
        }
        if (head && session->in_head) session->head_bytes += used;
        if (session->in_head && session->head_bytes >= DK_METRICS_HEAD_MAX) {
            session->close = true;
            answer_error(session, 431, "Request Header Fields Too Large");
        }
    }
    session->out = nullptr;
    return session->close ? DK_METRICS_FEED_CLOSE : DK_METRICS_FEED_MORE;
}

// ---- Connections ----

namespace {

struct endpoint {
    uv_tcp_t listener;  // lives, listening, for the whole process
    dk_metrics_page_fn page;
    void* page_arg;
    size_t connections;
    char tag[32];
};

// One write of answers; owns its bytes (malloc'd).
struct metrics_write {
    uv_write_t req;  // req.data -> connection
    char* bytes;
};

// Found by dk_adopt through the record's namespace.
void dk_record_free(metrics_write* record) noexcept {
    std::free(record->bytes);
    delete record;
}

struct connection {
    endpoint* owner;
    uv_tcp_t* tcp;         // data -> connection
    uv_timer_t* timer;     // data -> connection; the whole next request must be in before it fires
    metrics_write* write;  // the one write in flight, not owned
    std::string queued;    // answers made while it was in flight
    bool closing;          // ends once the answers are out
    dk_metrics_session session;
};

// The single teardown: detaches the write in flight, closes both handles.
void destroy(connection* c) {
    dk_detach(c->write);
    dk_close_handle(c->tcp);
    if (c->timer != nullptr) uv_timer_stop(c->timer);
    dk_close_handle(c->timer);
    --c->owner->connections;
    delete c;
}

void on_idle(uv_timer_t* timer) noexcept {
    auto* c = static_cast<connection*>(timer->data);
    if (c != nullptr) destroy(c);
}

void arm_idle(connection* c) { uv_timer_start(c->timer, on_idle, DK_METRICS_IDLE_MS, 0); }

void on_write(uv_write_t* req, int status) noexcept;

// Writes `text` (emptied), or queues it behind the write in flight. Returns whether
// the connection still exists.
bool send(connection* c, std::string& text) {
    if (c->write != nullptr) {
        if (c->queued.size() + text.size() > DK_METRICS_WRITE_QUEUE_MAX) {
            // A client that sends requests and reads no answers.
            destroy(c);
            return false;
        }
        c->queued += text;
        text.clear();
        return true;
    }
    auto* record = new (std::nothrow) metrics_write{};
    char* bytes = static_cast<char*>(std::malloc(text.size()));
    if (record == nullptr || bytes == nullptr) {
        delete record;
        std::free(bytes);
        destroy(c);
        return false;
    }
    std::memcpy(bytes, text.data(), text.size());
    record->bytes = bytes;
    uv_buf_t buf = uv_buf_init(bytes, static_cast<unsigned int>(text.size()));
    text.clear();
    if (uv_write(&record->req, reinterpret_cast<uv_stream_t*>(c->tcp), &buf, 1, on_write) != 0) {
        dk_record_free(record);
        destroy(c);
        return false;
    }
    record->req.data = c;
    c->write = record;
    return true;
}

void on_write(uv_write_t* req, int status) noexcept {
    auto [record, c] = dk_adopt<connection, metrics_write>(req);
    if (c == nullptr) return;
    c->write = nullptr;
    if (status < 0) {
        destroy(c);
        return;
    }
    if (!c->queued.empty()) {
        std::string next;
        next.swap(c->queued);
        (void)send(c, next);
        return;
    }
    if (c->closing) destroy(c);
}

void on_alloc(uv_handle_t*, size_t, uv_buf_t* buf) noexcept {
    // Each read is fed to the session before the next one is asked for.
    static char block[16 * 1024];
    *buf = uv_buf_init(block, sizeof block);
}

void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    auto* c = static_cast<connection*>(stream->data);
    if (c == nullptr || nread == 0) return;
    if (nread < 0) {
        destroy(c);
        return;
    }
    std::string out;
    dk_metrics_feed_result result;
    try {
        result = dk_metrics_session_feed(&c->session, buf->base, static_cast<size_t>(nread), out);
    } catch (const std::bad_alloc&) {
        destroy(c);
        return;
    }
    if (result == DK_METRICS_FEED_CLOSE) {
        c->closing = true;
        uv_read_stop(stream);
    }
    // Each answer gives the client the full idle time for its next request.
    if (!out.empty()) arm_idle(c);
    if (!out.empty() && !send(c, out)) return;
    if (c->closing && c->write == nullptr) destroy(c);
}

void on_connection(uv_stream_t* server, int status) noexcept {
    auto* owner = static_cast<endpoint*>(server->data);
    if (status < 0) return;
    auto* tcp = new (std::nothrow) uv_tcp_t{};
    if (tcp == nullptr) return;
    uv_tcp_init(server->loop, tcp);
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(tcp)) != 0) {
        dk_close_handle(tcp);
        return;
    }
    if (owner->connections >= DK_METRICS_MAX_CONNECTIONS) {
        dk_log(owner->tag, DK_LOG_VERBOSE, "Metrics connection refused: %zu open", owner->connections);
        dk_close_handle(tcp);
        return;
    }
    auto* c = new (std::nothrow) connection{};
    auto* timer = c != nullptr ? new (std::nothrow) uv_timer_t{} : nullptr;
    if (timer == nullptr) {
        delete c;
        dk_close_handle(tcp);
        return;
    }
    ++owner->connections;
    c->owner = owner;
    c->tcp = tcp;
    c->timer = timer;
    tcp->data = c;
    uv_timer_init(server->loop, timer);
    timer->data = c;
    dk_metrics_session_init(&c->session, owner->page, owner->page_arg);
    arm_idle(c);
    if (uv_read_start(reinterpret_cast<uv_stream_t*>(tcp), on_alloc, on_read) != 0) destroy(c);
}

bool is_loopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
    }
    return false;
}

}  // namespace

int dk_metrics_endpoint_start(uv_loop_t* loop, const char* host, uint16_t port, dk_metrics_page_fn page, void* arg,
                              const char* tag) {
    union {
        sockaddr address;
        sockaddr_in v4;
        sockaddr_in6 v6;
        sockaddr_storage storage;
    } address{};
    int status = uv_ip4_addr(host, port, &address.v4);
    if (status != 0) status = uv_ip6_addr(host, port, &address.v6);
    if (status != 0) {
        dk_log(tag, DK_LOG_ERR, "Invalid metrics address %s", host);
        return status;
    }
    // Lives as long as the process, as its listener does.
    auto* owner = new endpoint{};
    owner->page = page;
    owner->page_arg = arg;
    std::snprintf(owner->tag, sizeof owner->tag, "%s", tag);
    uv_tcp_init(loop, &owner->listener);
    owner->listener.data = owner;
    status = uv_tcp_bind(&owner->listener, &address.address, 0);
    if (status == 0) status = uv_listen(reinterpret_cast<uv_stream_t*>(&owner->listener), 128, on_connection);
    if (status != 0) {
        dk_log(tag, DK_LOG_ERR, "Metrics listen error on %s:%u: %s", host, static_cast<unsigned>(port),
               uv_strerror(status));
        return status;
    }
    int length = sizeof address.storage;
    uv_tcp_getsockname(&owner->listener, &address.address, &length);
    char text[64];
    dk_address_text(&address.address, text, sizeof text);
    dk_log(tag, DK_LOG_NOTIFY, "Metrics listening on %s", text);
    if (!is_loopback(&address.address)) {
        dk_log(tag, DK_LOG_WARN, "Metrics listen on %s: anyone who can reach it sees who uses the proxy and how much",
               text);
    }
    return 0;
}
