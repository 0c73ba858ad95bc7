// The HTTP proxy port's reading of a request: the head's parser and rewriting as a
// connection runs them. Input: a flag byte (0x01: the port asks for the credentials
// alice:secret), a split plan (fuzz_util.h), then the bytes the application sends,
// cut into reads by the plan. What would go to the origin must be a well-formed head
// in origin form with this hop's fields gone, whatever came in.
#include <sodium.h>
#include <strings.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/http_proxy_internal.h"
#include "fuzz_util.h"

using dk_fuzz::reader;
using dk_fuzz::split_plan;

namespace {

bool starts_with_name(std::string_view line, std::string_view name) {
    return line.size() >= name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0;
}

// A forwarded head: request line in origin form, one Host field, none of this hop's
// fields but the proxy's own "Connection: close" last, no stray CR or LF in a line.
void check_forwarded(const dk_http_request_summary& s) {
    const size_t end = s.to_origin.find("\r\n\r\n");
    DK_FUZZ_CHECK(end != std::string::npos);
    std::string_view head = std::string_view(s.to_origin).substr(0, end + 2);
    DK_FUZZ_CHECK(!s.host.empty() && s.port != 0);
    size_t hosts = 0;
    std::string_view last;
    for (size_t line_number = 0; !head.empty(); ++line_number) {
        const size_t eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol + 2);
        DK_FUZZ_CHECK(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos);
        if (line_number == 0) {
            const size_t space = line.find(' ');
            DK_FUZZ_CHECK(space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '/');
            continue;
        }
        last = line;
        if (starts_with_name(line, "host:")) ++hosts;
        for (std::string_view name : {"proxy-authorization:", "proxy-connection:", "keep-alive:", "te:", "upgrade:",
                                      "trailer:"}) {
            DK_FUZZ_CHECK(!starts_with_name(line, name));
        }
        DK_FUZZ_CHECK(!starts_with_name(line, "connection:") || line == "Connection: close");
    }
    DK_FUZZ_CHECK(hosts == 1);
    DK_FUZZ_CHECK(last == "Connection: close");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static dk_client* open_port = [] {
        dk_fuzz::quiet_log();
        if (sodium_init() < 0) std::abort();
        auto* client = new dk_client{};
        dk_client_credentials_set(&client->http_credentials, "", "");
        return client;
    }();
    static dk_client* closed_port = [] {
        auto* client = new dk_client{};
        dk_client_credentials_set(&client->http_credentials, "alice", "secret");
        return client;
    }();
    reader in(data, size);
    const bool credentials = (in.u8() & 1) != 0;
    const split_plan plan(in);
    const std::vector<uint8_t> block = in.rest();
    std::vector<std::string_view> pieces;
    plan.run(block.data(), block.size(), [&](const uint8_t* piece, size_t length) {
        pieces.emplace_back(reinterpret_cast<const char*>(piece), length);
        return true;
    });
    const dk_http_request_summary s = dk_http_proxy_read_request(credentials ? closed_port : open_port, pieces);
    DK_FUZZ_CHECK(s.status == 0 || s.status == 400 || s.status == 407 || s.status == 431);
    if (s.status != 0) return 0;
    if (s.connect) {
        DK_FUZZ_CHECK(!s.host.empty() && s.port != 0 && s.to_origin.empty());
    } else if (!s.to_origin.empty()) {
        check_forwarded(s);
    }
    if (credentials && (s.connect || !s.to_origin.empty())) {
        const std::string_view input(reinterpret_cast<const char*>(block.data()), block.size());
        DK_FUZZ_CHECK(input.find("YWxpY2U6c2VjcmV0") != std::string_view::npos);  // base64 of alice:secret
    }
    return 0;
}
