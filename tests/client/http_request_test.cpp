// The HTTP proxy port's reading of one request, fed as the network delivers it: the
// head rewritten to origin form, the body passed on, CONNECT and refusals.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/http_proxy_internal.h"

namespace {

// Whole, one byte at a time, and cut in two in the middle of the head.
std::vector<std::vector<std::string_view>> splits(std::string_view request) {
    // Each one-byte piece is a view into `request`, so the string must outlive the returned
    // splits; the `kCases` entries are static, which keeps them valid.
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < request.size(); ++i) bytes.push_back(request.substr(i, 1));
    // The cut falls past the first CRLF and one byte into the next line. For "GET /x
    // HTTP/1.1\r\nHost: h\r\n\r\n", find returns 15 and `middle` is 18, giving "GET /x
    // HTTP/1.1\r\nH" and "ost: h\r\n\r\n".
    const size_t middle = request.find("\r\n") + 3;
    // The three splits have 1, `request.size()` and 2 pieces, so the trace's piece count tells
    // which split a failure came from.
    return {{request}, bytes, {request.substr(0, middle), request.substr(middle)}};
}

TEST(HttpRequest, RewrittenAtEverySplit) {
    static const struct {
        const char* name;
        std::string request;
        // A `status` of 0 means the request is accepted; any other value is the expected refusal,
        // and the later fields are then not compared.
        int status;
        bool connect;
        const char* host;
        uint16_t port;
        // This is the exact text sent on to the origin. Host is rebuilt from the URL, with
        // brackets kept for IPv6 and the port only when it was given. The Connection and
        // Proxy-Connection fields, and any field that Connection names, are dropped. "Connection:
        // close" is appended. The fragment and the chunked trailer are removed. It is empty for
        // CONNECT.
        std::string to_origin;
    } kCases[] = {
        {"no path, default port", "GET http://example.com HTTP/1.1\r\nAccept: */*\r\n\r\n", 0, false, "example.com", 80,
         "GET / HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        {"IPv6, port, query, fragment, hop-by-hop fields",
         "GET http://[::1]:8080/p?q#frag HTTP/1.0\r\nConnection: X-A\r\nX-A: 1\r\nProxy-Connection: keep-alive\r\n"
         "Host: elsewhere\r\nX-B: 2\r\n\r\n",
         0, false, "::1", 8080, "GET /p?q HTTP/1.0\r\nHost: [::1]:8080\r\nX-B: 2\r\nConnection: close\r\n\r\n"},
        {"chunked body, trailer dropped",
         "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: T\r\n\r\n5\r\nhello\r\n0\r\nT: 1\r\n\r\n", 0,
         false, "h", 80,
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"body with a length", "PUT http://h:81/x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 0, false, "h", 81,
         "PUT /x HTTP/1.1\r\nHost: h:81\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
        {"CONNECT", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 0, true, "example.com", 443,
         ""},
        {"CONNECT without a port", "CONNECT example.com HTTP/1.1\r\n\r\n", 400, false, "", 0, ""},
        {"origin form", "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", 400, false, "", 0, ""},
        {"port 0", "GET http://h:0/ HTTP/1.1\r\n\r\n", 400, false, "", 0, ""},
        {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400, false, "", 0, ""},
    };
    // One client serves every case and every split of it.
    dk_client client{};
    dk_client_credentials_set(&client.http_credentials, "", "");
    for (const auto& c : kCases) {
        for (const auto& pieces : splits(c.request)) {
            SCOPED_TRACE(std::string(c.name) + ", pieces: " + std::to_string(pieces.size()));
            // All the pieces of one split go to a single read, in order, as they would arrive from
            // the network.
            const dk_http_request_summary s = dk_http_proxy_read_request(&client, pieces);
            EXPECT_EQ(s.status, c.status);
            if (c.status != 0) continue;
            // An accepted request must either be a CONNECT or have been read to its end, body
            // included.
            EXPECT_TRUE(s.connect || s.complete);
            EXPECT_EQ(s.connect, c.connect);
            EXPECT_EQ(s.host, c.host);
            EXPECT_EQ(s.port, c.port);
            EXPECT_EQ(s.to_origin, c.to_origin);
        }
    }
}

}  // namespace
