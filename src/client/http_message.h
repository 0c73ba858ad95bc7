// One HTTP/1.1 message as the HTTP proxy port reads and passes it on, without
// sockets: a request from the application (head checked and rewritten to origin
// form, body passed on, chunked again where it came chunked) or a response from the
// origin (head checked and rewritten for the application, body passed on). The
// port's connections, the unit tests and the fuzz target all feed bytes through
// dk_http_message_feed.
#pragma once
#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct dk_client_credentials;

// A head past this size is refused: a request's with 431, a response's with 502.
inline constexpr size_t DK_HTTP_MAX_HEAD = 64 * 1024;

// What a complete request head asks for.
enum dk_http_verdict : uint8_t {
    DK_HTTP_UNDECIDED,  // the head is not complete yet
    DK_HTTP_CONNECT,    // CONNECT host:port: the bytes after the head are the tunnel's
    DK_HTTP_FORWARD,    // an absolute http:// URI: its head went out in origin form
};

enum dk_http_feed_result : uint8_t {
    DK_HTTP_MORE,      // every byte was taken; the message goes on
    DK_HTTP_COMPLETE,  // the message ended; the bytes after *consumed are not its own
    DK_HTTP_FAILED,    // refused or malformed: `status` and `error` say why
};

struct dk_http_field {
    std::string name;
    std::string value;
};

struct dk_http_message {
    // Set by dk_http_message_start, read-only afterwards.
    bool request;
    const dk_client_credentials* credentials;  // request: the ones the port asks for (null: none)

    // Response: set by the caller before the head is complete.
    bool answers_head;  // the request was HEAD: no body, whatever the head says
    // Request: set at the head, whether the application may send another request
    // after this one. Response: before the final head, whether the application's
    // connection may carry another request; after it, whether it still may (a body
    // that ends with the origin's close ends it), as the rewritten head says.
    bool keep_alive;

    // Read-only for the caller.
    dk_http_verdict verdict;  // request
    unsigned method;          // request: its http_method, set at the head
    char host[256];           // request, CONNECT or FORWARD: the target
    uint16_t port;
    bool final_head;  // response: a final (not 1xx) head went out
    bool complete;    // the whole message was read
    int status;       // DK_HTTP_FAILED: the answer (400, 407 or 431 to a request; 502 for a response)
    // DK_HTTP_FAILED: for a request the whole text to answer with; for a response
    // what was wrong with it.
    std::string error;

    // Private to http_message.cpp.
    http_parser parser;
    std::string target;  // request: the URL; response: the reason phrase
    std::vector<dk_http_field> fields;
    size_t head_bytes;     // counted against DK_HTTP_MAX_HEAD
    bool in_value;         // the last piece was a value: the next name starts a new field
    bool head_done;        // fields reported after the head are trailers, dropped
    char status_line[13];  // response: the status line's start, up to the byte after the code
    uint8_t status_line_length;
    std::string* out;  // during a feed: where the bytes that go on are appended
};

// Ready for a message, fresh or the next on the same connection (the fields' blocks
// are kept). `credentials` only for a request.
void dk_http_message_start(dk_http_message* m, bool request, const dk_client_credentials* credentials);

// Reads `length` bytes of the message (a response: data null when the origin closed)
// and appends what goes on to `out`: a request's head in origin form and its body, a
// response's head for the application and its body. An interim (1xx) response is
// passed on whole and the final one read after it. *consumed says how many bytes were
// the message's own; after DK_HTTP_COMPLETE or DK_HTTP_FAILED, restart before feeding
// more. Throws nothing; out of memory is DK_HTTP_FAILED.
dk_http_feed_result dk_http_message_feed(dk_http_message* m, const char* data, size_t length, size_t* consumed,
                                         std::string* out);
