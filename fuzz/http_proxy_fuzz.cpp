// The HTTP proxy port's reading of messages, through the reader its connections use
// (dk_http_message_feed). Input: a flag byte (0x01: the port asks for the
// credentials alice:secret; 0x02: a response from the origin instead of a request
// from the application; 0x04: the response answers HEAD; 0x08: the origin closes
// after the bytes), a split plan (fuzz_util.h), then the bytes, cut into reads by the
// plan. Whatever came in, what goes on must be well formed: a request head in origin
// form with this hop's fields gone; response heads with a sound status line, token
// field names, framing that matches the body that follows, and nothing after a
// bodiless response.
#include <sodium.h>
#include <strings.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/credentials.h"
#include "client/http_message.h"
#include "fuzz_util.h"

using dk_fuzz::reader;
using dk_fuzz::split_plan;

namespace {

bool starts_with_name(std::string_view line, std::string_view name) {
    return line.size() >= name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0;
}

bool tchar(unsigned char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
}

// Splits a head (without its blank line) into lines; each "name: value" after the
// first has a token name and no CR, LF or NUL.
std::vector<std::string_view> head_lines(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const size_t eol = head.find("\r\n");
        DK_FUZZ_CHECK(eol != std::string_view::npos);
        const std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol + 2);
        DK_FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
        if (!lines.empty()) {
            const size_t colon = line.find(':');
            DK_FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
            for (const unsigned char ch : line.substr(0, colon)) DK_FUZZ_CHECK(tchar(ch));
        }
        lines.push_back(line);
    }
    return lines;
}

// A forwarded request head: request line in origin form, one Host field, none of
// this hop's fields but the proxy's own "Connection: close" last.
void check_request(const dk_http_message& m, const std::string& out) {
    const size_t end = out.find("\r\n\r\n");
    DK_FUZZ_CHECK(end != std::string::npos);
    DK_FUZZ_CHECK(m.host[0] != '\0' && m.port != 0);
    const std::vector<std::string_view> lines = head_lines(std::string_view(out).substr(0, end + 2));
    const std::string_view first = lines.front();
    const size_t space = first.find(' ');
    DK_FUZZ_CHECK(space != std::string_view::npos && space + 1 < first.size() && first[space + 1] == '/');
    DK_FUZZ_CHECK(first.substr(first.size() - 9) == " HTTP/1.0" || first.substr(first.size() - 9) == " HTTP/1.1");
    size_t hosts = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (starts_with_name(lines[i], "host:")) ++hosts;
        for (std::string_view name :
             {"proxy-authorization:", "proxy-connection:", "keep-alive:", "te:", "upgrade:", "trailer:"}) {
            DK_FUZZ_CHECK(!starts_with_name(lines[i], name));
        }
        DK_FUZZ_CHECK(!starts_with_name(lines[i], "connection:") || lines[i] == "Connection: close");
    }
    DK_FUZZ_CHECK(hosts == 1);
    DK_FUZZ_CHECK(lines.back() == "Connection: close");
}

// The response heads that went out (interim ones, then the final one): each status
// line sound, no framing on a 1xx or 204, never a length beside a transfer coding,
// the proxy's own Connection field last on the final head, and nothing after the
// head of a bodiless response.
void check_response(const dk_http_message& m, const std::string& out, bool complete) {
    std::string_view rest = out;
    while (!rest.empty()) {
        const size_t end = rest.find("\r\n\r\n");
        DK_FUZZ_CHECK(end != std::string_view::npos);
        const std::vector<std::string_view> lines = head_lines(rest.substr(0, end + 2));
        rest.remove_prefix(end + 4);
        const std::string_view status_line = lines.front();
        DK_FUZZ_CHECK(status_line.size() >= 13 && status_line.substr(0, 7) == "HTTP/1." && status_line[12] == ' ');
        const unsigned status = static_cast<unsigned>((status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 +
                                                      (status_line[11] - '0'));
        DK_FUZZ_CHECK(status >= 100 && status <= 599 && status != 101);
        for (const unsigned char ch : status_line) DK_FUZZ_CHECK(ch >= 0x20 || ch == '\t');
        DK_FUZZ_CHECK(status_line.find('\x7f') == std::string_view::npos);
        bool length = false;
        bool coding = false;
        for (size_t i = 1; i < lines.size(); ++i) {
            length = length || starts_with_name(lines[i], "content-length:");
            coding = coding || starts_with_name(lines[i], "transfer-encoding:");
        }
        DK_FUZZ_CHECK(!(length && coding));
        const bool interim = status < 200;
        if (interim || status == 204) DK_FUZZ_CHECK(!length && !coding);
        if (interim) continue;
        DK_FUZZ_CHECK(lines.back() == "Connection: keep-alive" || lines.back() == "Connection: close");
        DK_FUZZ_CHECK(m.final_head);
        if (complete && (status == 204 || status == 304 || m.answers_head)) DK_FUZZ_CHECK(rest.empty());
        return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static dk_client_credentials* open_port = [] {
        dk_fuzz::quiet_log();
        if (sodium_init() < 0) std::abort();
        auto* credentials = new dk_client_credentials{};
        dk_client_credentials_set(credentials, "", "");
        return credentials;
    }();
    static dk_client_credentials* closed_port = [] {
        auto* credentials = new dk_client_credentials{};
        dk_client_credentials_set(credentials, "alice", "secret");
        return credentials;
    }();
    reader in(data, size);
    const uint8_t flags = in.u8();
    const bool credentials = (flags & 0x01) != 0;
    const bool response = (flags & 0x02) != 0;
    const split_plan plan(in);
    const std::vector<uint8_t> block = in.rest();

    dk_http_message m{};
    dk_http_message_start(&m, !response, credentials ? closed_port : open_port);
    m.answers_head = (flags & 0x04) != 0;
    m.keep_alive = true;
    std::string out;
    dk_http_feed_result result = DK_HTTP_MORE;
    plan.run(block.data(), block.size(), [&](const uint8_t* piece, size_t length) {
        size_t consumed = 0;
        result = dk_http_message_feed(&m, reinterpret_cast<const char*>(piece), length, &consumed, &out);
        DK_FUZZ_CHECK(consumed <= length && (result != DK_HTTP_MORE || consumed == length));
        return result == DK_HTTP_MORE;
    });
    if (response && (flags & 0x08) != 0 && result == DK_HTTP_MORE) {
        size_t consumed = 0;
        result = dk_http_message_feed(&m, nullptr, 0, &consumed, &out);
    }

    if (result == DK_HTTP_FAILED) {
        DK_FUZZ_CHECK(response ? m.status == 502 : (m.status == 400 || m.status == 407 || m.status == 431));
        return 0;
    }
    if (response) {
        check_response(m, out, result == DK_HTTP_COMPLETE);
        return 0;
    }
    if (m.verdict == DK_HTTP_CONNECT) {
        DK_FUZZ_CHECK(m.host[0] != '\0' && m.port != 0 && out.empty());
    } else if (m.verdict == DK_HTTP_FORWARD) {
        check_request(m, out);
    } else {
        DK_FUZZ_CHECK(out.empty());
    }
    if (credentials && m.verdict != DK_HTTP_UNDECIDED) {
        const std::string_view input(reinterpret_cast<const char*>(block.data()), block.size());
        DK_FUZZ_CHECK(input.find("YWxpY2U6c2VjcmV0") != std::string_view::npos);  // base64 of alice:secret
    }
    return 0;
}
