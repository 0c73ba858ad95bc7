// A request as a connection of the HTTP proxy port reads it, without its socket or
// tunnel: the same parser, callbacks and head rewriting. For the fuzz target.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct dk_client;

struct dk_http_request_summary {
    int status = 0;  // the error status the connection would answer (400, 407, 431), or 0
    bool connect = false;   // a CONNECT the connection would hand to a session
    bool complete = false;  // the whole request (head and body) was read
    std::string host;
    uint16_t port = 0;
    std::string to_origin;  // an absolute-URI request: the bytes that would go to the origin
};

// Feeds `pieces` in turn, as successive reads, to one request's parser; stops at the
// request's end or its refusal. Credentials are those of `client`.
dk_http_request_summary dk_http_proxy_read_request(dk_client* client, const std::vector<std::string_view>& pieces);
