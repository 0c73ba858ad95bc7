// The endpoint's request handling apart from any socket, so that tests and the
// fuzz target feed it bytes as a connection would.
#pragma once
#include <http_parser.h>

#include <cstddef>
#include <string>

#include "metrics/endpoint.h"

struct dk_metrics_session {
    http_parser parser;
    dk_metrics_page_fn page;
    void* page_arg;
    std::string url;      // of the request being read
    size_t head_bytes;    // of the request being read, up to the end of its head
    bool in_head;         // between the start of a request and the end of its head
    bool head_too_large;  // set by a callback; answered after the parser stops
    bool message_done;    // set when a whole request has been read
    bool close;           // the connection ends once the answers are written
    std::string* out;     // where answers go during a feed
};

enum dk_metrics_feed_result : int {
    DK_METRICS_FEED_MORE = 0,  // keep reading
    DK_METRICS_FEED_CLOSE,     // write what was answered, then close
};

void dk_metrics_session_init(dk_metrics_session* session, dk_metrics_page_fn page, void* arg);
// Reads `length` bytes and appends every answer they complete to `out`. Once it
// has returned DK_METRICS_FEED_CLOSE, later calls answer nothing.
dk_metrics_feed_result dk_metrics_session_feed(dk_metrics_session* session, const char* data, size_t length,
                                               std::string& out);
