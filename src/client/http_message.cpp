#include "client/http_message.h"

#include <sodium.h>
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "client/credentials.h"
#include "client/io.h"

namespace {

constexpr const char* kTag = "http_proxy";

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

const dk_http_field* find_field(const dk_http_message* m, std::string_view name) {
    for (const auto& field : m->fields) {
        if (same_name(field.name, name)) return &field;
    }
    return nullptr;
}

// Refuses the message: a request with `status` and `text` as the answer, a response
// (always 502) with `text` saying what was wrong. -1, which stops the parser.
int refuse(dk_http_message* m, int status, std::string_view text) {
    m->status = m->request ? status : 502;
    if (!append(&m->error, text)) m->error.clear();
    return -1;
}

// --- syntax the parser lets through --------------------------------------------------

// A field name is a token (a blank before the colon or at the start of the first
// field line is not part of one).
bool is_token(std::string_view name) {
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    if (name.empty()) return false;
    for (const unsigned char ch : name) {
        const bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        if (!alnum && kSpecials.find(static_cast<char>(ch)) == std::string_view::npos) return false;
    }
    return true;
}

// No control byte (a request target has no blank either; a reason phrase may hold
// blanks and tabs).
bool printable(std::string_view text, bool blanks) {
    for (const unsigned char ch : text) {
        if (ch == 0x7f || (ch < 0x20 && !(blanks && ch == '\t')) || (ch == ' ' && !blanks)) return false;
    }
    return true;
}

bool digit(char ch) { return ch >= '0' && ch <= '9'; }

// Keeps the start of a response's status line, up to the byte after the code, so
// that the code's digits can be counted (the parser takes "0200" for 200). Leading
// empty lines, which the parser skips, are skipped here too.
void note_status_line(dk_http_message* m, const char* data, size_t length) {
    for (size_t i = 0; i < length && m->status_line_length < sizeof m->status_line; ++i) {
        if (m->status_line_length == 0 && (data[i] == '\r' || data[i] == '\n')) continue;
        m->status_line[m->status_line_length++] = data[i];
    }
}

// "HTTP/d.d ddd" followed by a blank or the line's end.
bool status_line_ok(const dk_http_message* m) {
    const char* s = m->status_line;
    if (m->status_line_length != sizeof m->status_line) return false;
    return std::memcmp(s, "HTTP/", 5) == 0 && digit(s[5]) && s[6] == '.' && digit(s[7]) && s[8] == ' ' && digit(s[9]) &&
           digit(s[10]) && digit(s[11]) && (s[12] == ' ' || s[12] == '\r' || s[12] == '\n');
}

// What both directions check once the head is whole: names are tokens, values hold
// no control byte (the parser does not look at a value's first byte). 0, or -1 after
// refuse().
int check_fields(dk_http_message* m) {
    for (const auto& field : m->fields) {
        if (!is_token(field.name)) {
            return refuse(m, 400,
                          m->request ? "drelk-client: a header field name is not a token (a blank before the colon?)"
                                     : "a header field name is not a token");
        }
        if (!printable(field.value, true)) {
            return refuse(m, 400,
                          m->request ? "drelk-client: a control byte in a header field" : "a control byte in a field");
        }
    }
    return 0;
}

// --- what goes on ---------------------------------------------------------------------

bool framing_field(std::string_view name) {
    return same_name(name, "content-length") || same_name(name, "transfer-encoding");
}

// Whether a field stays with this hop: the fixed hop-by-hop names, every name the
// Connection fields list (but the framing, which the caller decides on), and the ones
// this proxy sets itself.
bool hop_by_hop(const dk_http_message* m, std::string_view name) {
    static constexpr std::string_view kAlways[] = {"connection", "proxy-connection", "keep-alive",
                                                   "te",         "trailer",          "upgrade"};
    for (std::string_view fixed : kAlways) {
        if (same_name(name, fixed)) return true;
    }
    if (m->request && (same_name(name, "host") || same_name(name, "proxy-authorization"))) return true;
    if (framing_field(name)) return false;
    for (const auto& field : m->fields) {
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

// Which framing fields travel with a head, so that what goes out is framed as the
// body that follows it actually is.
struct framing {
    bool content_length;
    bool transfer_encoding;
};

// The fields that travel on, each as "name: value\r\n".
bool append_end_to_end(std::string* out, const dk_http_message* m, framing keep) {
    return dk_client_guard(kTag, [&] {
        for (const auto& field : m->fields) {
            if (hop_by_hop(m, field.name)) continue;
            if (same_name(field.name, "content-length") && !keep.content_length) continue;
            if (same_name(field.name, "transfer-encoding") && !keep.transfer_encoding) continue;
            out->append(field.name).append(": ").append(field.value).append("\r\n");
        }
    });
}

// --- the request head -----------------------------------------------------------------

// Basic credentials in Proxy-Authorization, when they are the configured ones.
bool authorized(const dk_http_message* m) {
    const dk_http_field* field = find_field(m, "proxy-authorization");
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
    return dk_client_credentials_match(m->credentials, pair.substr(0, colon), pair.substr(colon + 1));
}

std::string_view url_part(const std::string& url, const http_parser_url& u, http_parser_url_fields field) {
    if ((u.field_set & (1 << field)) == 0) return {};
    return std::string_view(url).substr(u.field_data[field].off, u.field_data[field].len);
}

// The request head is complete: checks it, decides what it asks for and, for an
// absolute URI, writes the head that goes to the origin. 0, or -1 after refuse().
int on_request_head(dk_http_message* m) {
    const http_parser* p = &m->parser;
    m->keep_alive = http_should_keep_alive(p) != 0;
    m->method = p->method;
    if (m->credentials != nullptr && m->credentials->required && !authorized(m)) {
        return refuse(m, 407, "drelk-client: this proxy asks for a user name and password");
    }
    if (p->http_major != 1 || p->http_minor > 1) {
        return refuse(m, 400, "drelk-client: this proxy takes HTTP version 1.0 and 1.1 only");
    }
    if (check_fields(m) != 0) return -1;
    const std::string& url = m->target;
    if (!printable(url, false)) return refuse(m, 400, "drelk-client: a control byte in the request target");
    // The body's end must be known: only chunked is read as a transfer coding (the
    // parser lets others through on an Upgrade request).
    if (p->uses_transfer_encoding != 0 && (p->flags & F_CHUNKED) == 0) {
        return refuse(m, 400, "drelk-client: a Transfer-Encoding other than chunked");
    }
    const bool connect = p->method == HTTP_CONNECT;
    http_parser_url u;
    http_parser_url_init(&u);
    if (http_parser_parse_url(url.data(), url.size(), connect ? 1 : 0, &u) != 0) {
        return refuse(m, 400, "drelk-client: the request target is not a URL");
    }
    if (!connect && !same_name(url_part(url, u, UF_SCHEMA), "http")) {
        return refuse(m, 400, "drelk-client: this proxy takes CONNECT and absolute http:// URLs only");
    }
    const std::string_view host = url_part(url, u, UF_HOST);
    if (host.empty() || host.size() >= sizeof m->host) {
        return refuse(m, 400, "drelk-client: the request target has no usable host");
    }
    std::memcpy(m->host, host.data(), host.size());
    m->host[host.size()] = '\0';
    m->port = (u.field_set & (1 << UF_PORT)) != 0 ? u.port : 80;
    if (m->port == 0) return refuse(m, 400, "drelk-client: port 0 in the request target");
    if (connect) {
        m->verdict = DK_HTTP_CONNECT;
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
        std::string& out = *m->out;
        out.append(http_method_str(static_cast<http_method>(p->method))).append(" ");
        out.append(path.empty() ? std::string_view("/") : path);
        if (!query.empty()) out.append("?").append(query);
        out.append(line_end).append("Host: ");
        out.append(v6 ? "[" : "").append(host).append(v6 ? "]" : "");
        if (!port_text.empty()) out.append(":").append(port_text);
        out.append("\r\n");
    });
    // The body goes on as it came: chunked again, or the same length (the parser
    // refuses both at once).
    if (!built || !append_end_to_end(m->out, m, {true, true}) || !append(m->out, "Connection: close\r\n\r\n")) {
        return refuse(m, 400, "drelk-client: out of memory");
    }
    m->verdict = DK_HTTP_FORWARD;
    return 0;
}

// --- the response head ----------------------------------------------------------------

// The response head is complete: checks it and writes the head that goes to the
// application. 0 when a body follows, 1 when none does (1xx, 204, 304, the answer to
// HEAD: the message ends at its blank line whatever its framing fields say), -1 after
// refuse().
int on_response_head(dk_http_message* m) {
    const http_parser* p = &m->parser;
    const unsigned status = p->status_code;
    if (p->http_major != 1 || !status_line_ok(m)) return refuse(m, 502, "malformed status line");
    if (status < 100 || status > 599) return refuse(m, 502, "status code out of range");
    if (status == 101) return refuse(m, 502, "an upgrade nobody asked for");
    if (!printable(m->target, true)) return refuse(m, 502, "a control byte in the reason phrase");
    if (check_fields(m) != 0) return -1;
    const bool interim = status / 100 == 1;
    const bool bodiless = interim || status == 204 || status == 304 || m->answers_head;
    const bool chunked = (p->flags & F_CHUNKED) != 0;
    framing keep{true, true};
    bool until_close = false;
    if (interim || status == 204) {
        keep = {false, false};  // these never have a body, nor fields that would frame one
    } else if (!bodiless) {
        // Chunked, a length, or (another transfer coding, or neither) the origin's close.
        until_close = !chunked && (p->uses_transfer_encoding != 0 || p->content_length == ULLONG_MAX);
        keep.content_length = !chunked && p->uses_transfer_encoding == 0;
    }
    if (!interim) {
        // A body that ends when the origin closes ends the application's connection too.
        m->keep_alive = m->keep_alive && !until_close;
        m->final_head = true;
    }
    char status_line[64];
    std::snprintf(status_line, sizeof status_line, "HTTP/%u.%u %u ", p->http_major, p->http_minor, status);
    const bool built = dk_client_guard(kTag, [&] { m->out->append(status_line).append(m->target).append("\r\n"); });
    if (!built || !append_end_to_end(m->out, m, keep)) return refuse(m, 502, "out of memory");
    if (!interim && !append(m->out, m->keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n")) {
        return refuse(m, 502, "out of memory");
    }
    if (!append(m->out, "\r\n")) return refuse(m, 502, "out of memory");
    return bodiless ? 1 : 0;
}

// --- parser callbacks -----------------------------------------------------------------

dk_http_message* owner_of(http_parser* p) { return static_cast<dk_http_message*>(p->data); }

// Adds `length` head bytes to `to`; -1 past DK_HTTP_MAX_HEAD or out of memory.
int add_head_bytes(dk_http_message* m, std::string* to, const char* at, size_t length) {
    m->head_bytes += length;
    if (m->head_bytes > DK_HTTP_MAX_HEAD) {
        return refuse(m, 431, m->request ? "drelk-client: request head too large" : "response head too large");
    }
    return append(to, std::string_view(at, length)) ? 0 : -1;
}

int on_target(http_parser* p, const char* at, size_t length) noexcept {
    dk_http_message* m = owner_of(p);
    return add_head_bytes(m, &m->target, at, length);
}

int on_header_field(http_parser* p, const char* at, size_t length) noexcept {
    dk_http_message* m = owner_of(p);
    if (m->head_done) return 0;
    if (m->fields.empty() || m->in_value) {
        if (!dk_client_guard(kTag, [&] { m->fields.emplace_back(); })) return -1;
        m->in_value = false;
    }
    return add_head_bytes(m, &m->fields.back().name, at, length);
}

int on_header_value(http_parser* p, const char* at, size_t length) noexcept {
    dk_http_message* m = owner_of(p);
    if (m->head_done) return 0;
    m->in_value = true;
    return add_head_bytes(m, &m->fields.back().value, at, length);
}

int on_headers_complete(http_parser* p) noexcept {
    dk_http_message* m = owner_of(p);
    m->head_done = true;
    return m->request ? on_request_head(m) : on_response_head(m);
}

// Chunked bodies are passed on chunked again, chunk by chunk; trailers are dropped.
int on_chunk_header(http_parser* p) noexcept {
    char size[32];
    if (p->content_length == 0) {
        std::snprintf(size, sizeof size, "0\r\n\r\n");
    } else {
        std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(p->content_length));
    }
    return append(owner_of(p)->out, size) ? 0 : -1;
}

int on_body(http_parser* p, const char* at, size_t length) noexcept {
    return append(owner_of(p)->out, std::string_view(at, length)) ? 0 : -1;
}

int on_chunk_complete(http_parser* p) noexcept {
    if ((p->flags & F_TRAILING) != 0) return 0;  // the last chunk, written whole at its header
    return append(owner_of(p)->out, "\r\n") ? 0 : -1;
}

// A whole message: the parser stops here, so that the bytes after it stay for what
// follows (the next request, or bytes the origin had no business sending).
int on_message_complete(http_parser* p) noexcept {
    http_parser_pause(p, 1);
    return 0;
}

const http_parser_settings kSettings = {
    nullptr, on_target,           on_target,       on_header_field,   on_header_value, on_headers_complete,
    on_body, on_message_complete, on_chunk_header, on_chunk_complete,
};

// Ready for a head: the parser and what it collects (not the caller's inputs).
void restart_head(dk_http_message* m) {
    http_parser_init(&m->parser, m->request ? HTTP_REQUEST : HTTP_RESPONSE);
    m->parser.data = m;
    m->target.clear();
    m->fields.clear();
    m->head_bytes = 0;
    m->in_value = false;
    m->head_done = false;
    m->status_line_length = 0;
}

// The parser stopped with `error`: the answer, unless a refusal set it already.
void parser_failed(dk_http_message* m, http_errno error) {
    if (m->status != 0) return;
    m->error.clear();
    const char* what = http_errno_description(error);
    if (!m->request) {
        m->status = 502;
        (void)append(&m->error, what);
    } else if (error == HPE_HEADER_OVERFLOW) {
        m->status = 431;
        (void)append(&m->error, "drelk-client: request head too large");
    } else {
        m->status = 400;
        if (!append(&m->error, "drelk-client: bad request: ") || !append(&m->error, what)) m->error.clear();
    }
}

}  // namespace

void dk_http_message_start(dk_http_message* m, bool request, const dk_client_credentials* credentials) {
    m->request = request;
    m->credentials = credentials;
    m->answers_head = false;
    m->keep_alive = false;
    m->verdict = DK_HTTP_UNDECIDED;
    m->method = 0;
    m->host[0] = '\0';
    m->port = 0;
    m->final_head = false;
    m->complete = false;
    m->status = 0;
    m->error.clear();
    m->out = nullptr;
    restart_head(m);
}

dk_http_feed_result dk_http_message_feed(dk_http_message* m, const char* data, size_t length, size_t* consumed,
                                         std::string* out) {
    m->out = out;
    *consumed = 0;
    if (data != nullptr && length == 0) return DK_HTTP_MORE;  // the parser takes length 0 for the end
    size_t taken = 0;
    for (;;) {
        if (!m->request) note_status_line(m, data + taken, length - taken);
        taken += http_parser_execute(&m->parser, &kSettings, data + taken, length - taken);
        *consumed = taken;
        const http_errno error = HTTP_PARSER_ERRNO(&m->parser);
        if (error == HPE_OK) return DK_HTTP_MORE;
        if (error != HPE_PAUSED) {
            parser_failed(m, error);
            return DK_HTTP_FAILED;
        }
        if (m->request || m->final_head) {
            m->complete = true;
            return DK_HTTP_COMPLETE;
        }
        // An interim response (100 Continue) went on whole: the final one follows.
        restart_head(m);
        if (taken == length) return DK_HTTP_MORE;
    }
}
