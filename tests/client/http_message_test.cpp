// The HTTP proxy port's reading of messages, fed as the network delivers them: a
// request's head rewritten to origin form, its body passed on, CONNECT and
// refusals; a response's head rewritten for the application, bodiless responses
// ended at their blank line, and what a proxy must not pass on refused.
#include "client/http_message.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "client/credentials.h"

using namespace std::string_literals;

namespace {

// Whole, one byte at a time, and cut in two inside the first field line.
std::vector<std::vector<std::string_view>> splits(std::string_view message) {
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < message.size(); ++i) bytes.push_back(message.substr(i, 1));
    // The cut lands three bytes past the start of the first CRLF, one byte into the first field
    // line. For "GET / HTTP/1.1\r\nAccept…", find gives 14, so the first piece is bytes 0 to 16
    // and ends with "\r\nA", leaving the field name split across two feeds.
    const size_t middle = message.find("\r\n") + 3;
    // Three ways to split the same message: whole, byte by byte (so the reader must resume in the
    // middle of every token), and split once inside a field name. Each view points into `message`,
    // which must outlive the returned vectors.
    return {{message}, bytes, {message.substr(0, middle), message.substr(middle)}};
}

// A snapshot of one reader after feeding: the feed result plus the fields copied from the message,
// so a test compares plain values.
struct outcome {
    // Starts at MORE so that read()'s loop feeds the first piece.
    dk_http_feed_result result = DK_HTTP_MORE;
    // 0 when the message was read whole, otherwise the HTTP status the reader chose for its
    // refusal.
    int status = 0;
    std::string out;
    size_t left = 0;  // bytes fed after the message's end
    dk_http_verdict verdict = DK_HTTP_UNDECIDED;
    std::string host;
    uint16_t port = 0;
    bool keep_alive = false;
};

// Feeds `pieces` in turn to one message's reader, as a connection does with its
// reads; `eof`: then the origin's close.
outcome read(dk_http_message* m, const std::vector<std::string_view>& pieces, bool eof) {
    outcome o;
    size_t i = 0;
    // Feeds pieces until one feed returns something other than MORE; `n` is the number of bytes
    // that feed consumed.
    for (; i < pieces.size() && o.result == DK_HTTP_MORE; ++i) {
        size_t n = 0;
        o.result = dk_http_message_feed(m, pieces[i].data(), pieces[i].size(), &n, &o.out);
        // While the reader still asks for more, it must have taken the whole piece; only the feed
        // that ends or fails the message may leave bytes over.
        EXPECT_TRUE(o.result != DK_HTTP_MORE || n == pieces[i].size());
        // Overwritten on each feed, so after the loop it holds the unconsumed tail of the piece on
        // which the message ended.
        o.left = pieces[i].size() - n;
    }
    // Pieces never fed count in full. For example, with the 26-byte request behind the first one,
    // fed byte by byte, the ending piece leaves 0 bytes and the 26 unfed one-byte pieces make
    // `left` 26.
    for (; i < pieces.size(); ++i) o.left += pieces[i].size();
    // The origin's close is fed as an empty, null piece, and only if the message is still
    // unfinished; this ends a body that runs until the close.
    if (eof && o.result == DK_HTTP_MORE) {
        size_t n = 0;
        o.result = dk_http_message_feed(m, nullptr, 0, &n, &o.out);
    }
    // Copied after feeding, so these values reflect the reader's final state and not any
    // intermediate one.
    o.status = m->status;
    o.verdict = m->verdict;
    o.host = m->host;
    o.port = m->port;
    o.keep_alive = m->keep_alive;
    return o;
}

// Each case runs at all three splits, so a rewrite or refusal must not depend on where the network
// cut the bytes.
TEST(HttpMessage, RequestsRewrittenOrRefusedAtEverySplit) {
    static const struct {
        const char* name;
        std::string request;
        int status;  // 0: read whole
        bool connect;
        const char* host;
        uint16_t port;
        std::string to_origin;
        size_t left;  // bytes of the next request
    } kCases[] = {
        {"no path, default port", "GET http://example.com HTTP/1.1\r\nAccept: */*\r\n\r\n", 0, false, "example.com", 80,
         "GET / HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\nConnection: close\r\n\r\n", 0},
        {"IPv6, port, query, fragment, hop-by-hop fields",
         "GET http://[::1]:8080/p?q#frag HTTP/1.0\r\nConnection: X-A\r\nX-A: 1\r\nProxy-Connection: keep-alive\r\n"
         "Host: elsewhere\r\nX-B: 2\r\n\r\n",
         0, false, "::1", 8080, "GET /p?q HTTP/1.0\r\nHost: [::1]:8080\r\nX-B: 2\r\nConnection: close\r\n\r\n", 0},
        {"chunked body, trailer dropped",
         "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: T\r\n\r\n5\r\nhello\r\n0\r\nT: 1\r\n\r\n",
         0, false, "h", 80,
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: "
         "close\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         0},
        {"body with a length", "PUT http://h:81/x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 0, false, "h", 81,
         "PUT /x HTTP/1.1\r\nHost: h:81\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", 0},
        {"Connection names Content-Length, a request behind",
         "POST http://h/ HTTP/1.1\r\nConnection: Content-Length\r\nContent-Length: 3\r\n\r\nabcGET http://h/ "
         "HTTP/1.1\r\n\r\n",
         0, false, "h", 80, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", 26},
        {"Connection names Transfer-Encoding",
         "POST http://h/ HTTP/1.1\r\nConnection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n"
         "1\r\na\r\n0\r\n\r\n",
         0, false, "h", 80,
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n1\r\na\r\n0\r\n\r\n", 0},
        {"CONNECT", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 0, true, "example.com", 443,
         "", 0},
        {"CONNECT without a port", "CONNECT example.com HTTP/1.1\r\n\r\n", 400, false, "", 0, "", 0},
        {"origin form", "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", 400, false, "", 0, "", 0},
        {"port 0", "GET http://h:0/ HTTP/1.1\r\n\r\n", 400, false, "", 0, "", 0},
        {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400, false, "", 0, "", 0},
        {"length and chunked at once",
         "POST http://h/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, false, "",
         0, "", 0},
        {"blank before a colon", "POST http://h/ HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", 400, false, "", 0, "", 0},
        {"first field line folded", "GET http://h/ HTTP/1.1\r\n X-A: 1\r\nAccept: */*\r\n\r\n", 400, false, "", 0, "",
         0},
        {"HTTP/0.9", "GET http://h/ HTTP/0.9\r\n\r\n", 400, false, "", 0, "", 0},
        {"HTTP/1.2", "GET http://h/ HTTP/1.2\r\n\r\n", 400, false, "", 0, "", 0},
        {"form feed in the target", "GET http://h/a\fb HTTP/1.1\r\n\r\n", 400, false, "", 0, "", 0},
        {"tab in the target", "GET http://h/a\tb HTTP/1.1\r\n\r\n", 400, false, "", 0, "", 0},
        {"NUL starting a field value", "GET http://h/ HTTP/1.1\r\nAccept:\0*/*\r\n\r\n"s, 400, false, "", 0, "", 0},
        {"head over 64 KiB", "GET http://h/ HTTP/1.1\r\nX-Big: " + std::string(DK_HTTP_MAX_HEAD, 'x') + "\r\n\r\n", 431,
         false, "", 0, "", 0},
        {"gzip", "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400, false, "", 0, "", 0},
        {"gzip on an Upgrade request",
         "GET http://h/ HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: x\r\nTransfer-Encoding: gzip\r\n\r\n"
         "GET http://h/ HTTP/1.1\r\n\r\n",
         400, false, "", 0, "", 0},
        {"chunked, then gzip", "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400,
         false, "", 0, "", 0},
    };
    // The same credentials are given to every request reader in this test.
    dk_client_credentials open{};
    dk_client_credentials_set(&open, "", "");
    for (const auto& c : kCases) {
        for (const auto& pieces : splits(c.request)) {
            SCOPED_TRACE(std::string(c.name) + ", pieces: " + std::to_string(pieces.size()));
            // A fresh, zeroed message for each split, so nothing carries over from the previous
            // run of the same case.
            dk_http_message m{};
            // `true` selects request reading; the response test passes false and no credentials.
            dk_http_message_start(&m, true, &open);
            const outcome o = read(&m, pieces, false);
            EXPECT_EQ(o.status, c.status);
            // For a refusal, only the status and the FAILED result are compared; output and parsed
            // fields are not checked.
            if (c.status != 0) {
                EXPECT_EQ(o.result, DK_HTTP_FAILED);
                continue;
            }
            EXPECT_EQ(o.result, DK_HTTP_COMPLETE);
            EXPECT_EQ(o.verdict, c.connect ? DK_HTTP_CONNECT : DK_HTTP_FORWARD);
            EXPECT_EQ(o.host, c.host);
            EXPECT_EQ(o.port, c.port);
            EXPECT_EQ(o.out, c.to_origin);
            EXPECT_EQ(o.left, c.left);
        }
    }
}

// A second request on the same reader after dk_http_message_start, as a keep-alive
// connection reads them: nothing of the first one's head stays behind.
TEST(HttpMessage, RestartedForTheNextRequest) {
    dk_client_credentials open{};
    dk_client_credentials_set(&open, "", "");
    dk_http_message m{};
    dk_http_message_start(&m, true, &open);
    // HTTP/1.1 with no Connection field leaves keep_alive true, and the method is kept on the
    // message after completion.
    const outcome first = read(&m, {"HEAD http://a/ HTTP/1.1\r\nX-First: 1\r\n\r\n"}, false);
    EXPECT_EQ(first.result, DK_HTTP_COMPLETE);
    EXPECT_EQ(m.method, HTTP_HEAD);
    EXPECT_TRUE(first.keep_alive);
    // The same message object is restarted, as a keep-alive connection does between requests.
    dk_http_message_start(&m, true, &open);
    // HTTP/1.0 with no keep-alive request turns keep_alive off, and the output carries no X-First
    // from the earlier head.
    const outcome second = read(&m, {"GET http://b:8/ HTTP/1.0\r\n\r\n"}, false);
    EXPECT_EQ(second.result, DK_HTTP_COMPLETE);
    EXPECT_EQ(m.method, HTTP_GET);
    EXPECT_FALSE(second.keep_alive);
    EXPECT_EQ(second.out, "GET / HTTP/1.0\r\nHost: b:8\r\nConnection: close\r\n\r\n");
    dk_http_message_start(&m, true, &open);
    // After a restart, a malformed request is still refused with 400 rather than taking anything
    // from the previous success.
    EXPECT_EQ(read(&m, {"garbage\r\n\r\n"}, false).status, 400);
}

// A response that must never reach the application: what an origin sends where no
// body may be.
const std::string kSmuggled = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled";
// The decimal length of kSmuggled: 17 + 19 + 2 + 8 = 46 bytes, so "46". Cases declare exactly that
// body length so the whole smuggled response would be read as a body if the reader did not stop at
// the blank line.
const std::string kSmuggledLength = std::to_string(kSmuggled.size());

// Each case runs at all three splits, with the origin's close fed afterwards where `eof` is set.
TEST(HttpMessage, ResponsesRewrittenOrRefusedAtEverySplit) {
    static const struct {
        const char* name;
        std::string response;
        bool answers_head;
        bool eof;    // the origin closes after it
        int status;  // 0: read whole
        std::string to_application;
        size_t left;  // bytes after the response's end
        bool keep_alive;
    } kCases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello", false, false, 0,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\nConnection: keep-alive\r\n\r\nhello", 0, true},
        {"chunked, trailer dropped",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nT: 1\r\n\r\n", false, false, 0,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0,
         true},
        {"until the close", "HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nabc", false, true, 0,
         "HTTP/1.0 200 OK\r\nX-A: 1\r\nConnection: close\r\n\r\nabc", 0, false},
        {"gzip, until the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc", false, true, 0,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nConnection: close\r\n\r\nabc", 0, false},
        {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: " + kSmuggledLength + "\r\n\r\n" + kSmuggled,
         false, false, 0, "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n", kSmuggled.size(), true},
        {"204 chunked", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n30\r\n" + kSmuggled, false, false,
         0, "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n", 4 + kSmuggled.size(), true},
        {"304 with a length",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: " + kSmuggledLength + "\r\n\r\n" + kSmuggled, false, false, 0,
         "HTTP/1.1 304 Not Modified\r\nContent-Length: " + kSmuggledLength + "\r\nConnection: keep-alive\r\n\r\n",
         kSmuggled.size(), true},
        {"the answer to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: " + kSmuggledLength + "\r\n\r\n" + kSmuggled, true,
         false, 0, "HTTP/1.1 200 OK\r\nContent-Length: " + kSmuggledLength + "\r\nConnection: keep-alive\r\n\r\n",
         kSmuggled.size(), true},
        {"100 with a length, then the final response",
         "HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
         false, 0,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello", 0,
         true},
        {"Connection names Transfer-Encoding",
         "HTTP/1.1 200 OK\r\nConnection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
         false, false, 0,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n1\r\na\r\n0\r\n\r\n", 0, true},
        {"Connection names Content-Length",
         "HTTP/1.1 200 OK\r\nConnection: Content-Length\r\nContent-Length: 1\r\n\r\na", false, false, 0,
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\na", 0, true},
        {"length and chunked at once",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, false, 502, "",
         0, false},
        {"status 999", "HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n", false, false, 502, "", 0, false},
        {"status 099", "HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n", false, false, 502, "", 0, false},
        {"status of four digits", "HTTP/1.1 0200 OK\r\nContent-Length: 0\r\n\r\n", false, false, 502, "", 0, false},
        {"status of two digits", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n", false, false, 502, "", 0, false},
        {"101 nobody asked for", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", false, false, 502, "", 0,
         false},
        {"NUL in the reason", "HTTP/1.1 200 O\0K\r\nContent-Length: 0\r\n\r\n"s, false, false, 502, "", 0, false},
        {"escape in the reason", "HTTP/1.1 200 O\x1bK\r\nContent-Length: 0\r\n\r\n", false, false, 502, "", 0, false},
        {"blank before a colon", "HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\na", false, false, 502, "", 0, false},
        {"escape starting a field value",
         "HTTP/1.1 200 OK\r\nX-A:\x1b"
         "1\r\nContent-Length: 1\r\n\r\na",
         false, false, 502, "", 0, false},
        {"first field line folded", "HTTP/1.1 200 OK\r\n X-A: 1\r\nContent-Length: 1\r\n\r\na", false, false, 502, "",
         0, false},
        {"head over 64 KiB", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(DK_HTTP_MAX_HEAD, 'x') + "\r\n\r\n", false,
         false, 502, "", 0, false},
        {"HTTP/2.0", "HTTP/2.0 200 OK\r\nContent-Length: 1\r\n\r\na", false, false, 502, "", 0, false},
    };
    for (const auto& c : kCases) {
        for (const auto& pieces : splits(c.response)) {
            SCOPED_TRACE(std::string(c.name) + ", pieces: " + std::to_string(pieces.size()));
            dk_http_message m{};
            // `false` selects response reading, which takes no credentials.
            dk_http_message_start(&m, false, nullptr);
            // These stand in for the request's state: whether it was HEAD, and that its connection
            // may be kept open. The table then expects keep_alive to fall to false only for
            // responses that end at the origin's close.
            m.answers_head = c.answers_head;
            m.keep_alive = true;
            const outcome o = read(&m, pieces, c.eof);
            // The reader's error text is printed only when the status differs, to explain the
            // mismatch.
            EXPECT_EQ(o.status, c.status) << m.error;
            if (c.status != 0) {
                EXPECT_EQ(o.result, DK_HTTP_FAILED);
                // A refused response never reaches its final head, so no part of its head is
                // counted as delivered.
                EXPECT_FALSE(m.final_head);
                continue;
            }
            EXPECT_EQ(o.result, DK_HTTP_COMPLETE);
            // Also true in the 100 case, where an interim head, stripped of its Content-Length,
            // comes before the final one.
            EXPECT_TRUE(m.final_head);
            EXPECT_EQ(o.out, c.to_application);
            // For 204, 304 and the answer to HEAD, everything after the blank line is left over:
            // 46 bytes, or 4 + 46 = 50 when the chunk-size line "30\r\n" comes first.
            EXPECT_EQ(o.left, c.left);
            EXPECT_EQ(o.keep_alive, c.keep_alive);
        }
    }
}

}  // namespace
