// One connection of the HTTP proxy port, as its three files share it:
//   http_proxy.cpp    the connection's state machine: its stages and their transition
//                     table, the application's side (reads, writes, timers), reading
//                     request heads, and the single teardown;
//   http_exchange.cpp one absolute-URI request's exchange through a tunnel: the
//                     request out, the tunnel's events, the response back;
//   http_answers.cpp  what the port answers itself (its error responses, the PAC
//                     file) and the hand-overs: a CONNECT to a session, a request
//                     that a direct rule sends straight to its origin to a direct
//                     connection.
// Not part of the module's public face (client/http_proxy.h).
#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/handshakes.h"
#include "client/http_message.h"
#include "client/request.h"
#include "client/rules.h"
#include "protocol/protocol.h"
#include "relay/endpoint.h"

struct dk_client;
struct dk_client_rule_wait;
struct dk_client_server;
struct dk_client_tunnel;

inline constexpr const char* DK_HTTP_PROXY_TAG = "http_proxy";

// How long a connection whose response has ended waits for the server's end of
// stream (the origin closing after its response, as asked) before it closes the
// tunnel instead of handing it back to the pool.
inline constexpr uint64_t DK_HTTP_FINISH_MS = 1000;

enum dk_http_stage : uint8_t {
    // Reading a request head; no tunnel. Left at the head's end: a CONNECT passes the
    // connection to a session, an absolute URI goes to FORWARD, anything else to
    // CLOSING with its error response; or when the head has not come within the
    // idle timeout (a keep-alive connection nobody uses any more): CLOSING.
    DK_HTTP_STAGE_READ_HEAD,
    // One request's exchange: the request (head rewritten, body as it comes) goes to
    // the tunnel, the response comes back with its head rewritten. Left when the
    // response has ended (FINISH, READ_HEAD, or CLOSING when the connection cannot
    // carry another request) or when something failed (CLOSING).
    DK_HTTP_STAGE_FORWARD,
    // The response has ended and our end of stream went to the server; the server's
    // is awaited (at most DK_HTTP_FINISH_MS), so that the tunnel is back in the pool
    // before the connection ends or takes its next request, as a SOCKS5 session's is.
    // Left for READ_HEAD, or CLOSING without keep-alive, when it comes or the wait
    // ends (the tunnel is then closed), or when the application sends more or leaves
    // meanwhile (the tunnel then waits on its own).
    DK_HTTP_STAGE_FINISH,
    // The last bytes are written and the shutdown is in flight; what the application
    // still sends is dropped until its end of stream (at most a linger after the
    // shutdown), which destroys the connection.
    DK_HTTP_STAGE_CLOSING,
};

struct dk_http_connection {
    char tag[40];
    dk_client* client;
    dk_relay_endpoint app;  // the application's connection; app.ended: its end of stream came
    dk_http_stage stage;    // changed only by dk_http_proxy_set_stage
    uv_timer_t* timer;      // READ_HEAD: the idle wait; FINISH: the wait for the server; CLOSING: the linger
    // Read and not parsed yet: pipelined requests wait here. Bytes read beyond the
    // current request are at most one read: the connection stops reading once a
    // request is complete, until its response has ended. Buffers grown past
    // DK_HTTP_MAX_HEAD (a big body) are not kept between requests.
    std::string in;

    // The current request.
    dk_http_message request;
    bool keep_alive;        // the application may send another request on this connection
    std::string to_tunnel;  // what the request's reader passed on during one feed

    // Its exchange.
    dk_client_tunnel* tunnel;
    dk_client_server* server;  // the tunnel's (attempt.server); set with it, kept after it for the pool
    // The request header and first bytes, kept while nothing else went out and a
    // failure of the tunnel could still let them go again (client/request.h); a new
    // one per exchange.
    dk_client_request attempt;
    dk_reply_parser reply;
    bool reply_seen;    // the server's status came: what follows is the origin's
    bool server_ended;  // the server's end-of-stream chunk arrived
    // Its reader; final_head: a final response head went to the application.
    dk_http_message response;
    std::string to_client;  // produced by the parser's callbacks during one execute

    // In client->handshakes while no request is under way: from the accept, and again
    // between keep-alive requests, until a request goes out (a refused one stays in
    // while its connection lingers).
    dk_client_handshake unfinished;

    // A request head's rules decision while it waits for the name's lookup
    // (rules_resolve): reading stops, and the head's `rule_parsed` bytes stay in `in`.
    dk_client_rule_wait* rule_wait;
    size_t rule_parsed;
};

// --- http_proxy.cpp: the state machine and the application's side ------------------

// The only writer of c->stage; an illegal change is an ERR line (and an assertion in
// debug builds).
void dk_http_proxy_set_stage(dk_http_connection* c, dk_http_stage to);
// The single teardown: releases every resource; the connection is gone afterwards.
void dk_http_proxy_close(dk_http_connection* c);
// Ends the connection after what was already written to it (CLOSING).
void dk_http_proxy_close_gracefully(dk_http_connection* c);
// Closes the exchange's tunnel, if any.
void dk_http_proxy_close_tunnel(dk_http_connection* c);
// Starts or stops reading the application's connection.
void dk_http_proxy_read_app(dk_http_connection* c, bool on);
// Arms the connection's one timer; false when it cannot be had.
[[nodiscard]] bool dk_http_proxy_start_timer(dk_http_connection* c, uint64_t ms);
void dk_http_proxy_stop_timer(dk_http_connection* c);
// Writes `bytes` to the application (and empties them); the tunnel pauses while the
// application does not take them. Returns whether the connection survives.
[[nodiscard]] bool dk_http_proxy_write_app(dk_http_connection* c, std::string* bytes);
// The exchange is over (in FINISH, or at once): the next request, or the end of the
// connection without keep-alive. Returns whether the connection survives.
bool dk_http_proxy_next_request(dk_http_connection* c);

// --- http_exchange.cpp: one request through a tunnel --------------------------------

// The head of an absolute-URI request is complete (to_tunnel holds its rewritten
// form and any body bytes that came with it), in READ_HEAD: the request goes out on a
// tunnel (FORWARD). Returns whether the connection survives.
bool dk_http_exchange_start(dk_http_connection* c);
// In FORWARD: the body bytes in to_tunnel go to the tunnel. Returns whether the
// connection survives.
bool dk_http_exchange_send_body(dk_http_connection* c);
// Ends the exchange after a failure: a 502 with `text` while the application has no
// response yet, otherwise the end of the connection (which tells it the response
// was cut). Always false.
bool dk_http_exchange_fail(dk_http_connection* c, std::string_view text);

// --- http_answers.cpp: the port's own answers and the hand-overs --------------------

// A response of this proxy's own, then the end of the connection. Always false: the
// connection does not survive. A refusal by the rules (403) was counted already.
bool dk_http_proxy_respond_and_close(dk_http_connection* c, int status, std::string_view text);
// The request's reader failed or refused it (GET /proxy.pac, asked of the port
// itself, is answered with the PAC file). Always false.
bool dk_http_proxy_refuse(dk_http_connection* c);
// A CONNECT request: the connection becomes a session (a direct connection when the
// rules say `rule` DK_RULE_DIRECT), with the bytes after the head's `head_length`
// bytes of c->in as its first bytes. The connection record is gone afterwards.
void dk_http_proxy_hand_over(dk_http_connection* c, size_t head_length, dk_rule_action rule);
// An absolute-URI request that a direct rule sends straight to the origin: the
// connection becomes a direct connection (client/direct.h) whose first bytes are the
// rewritten head (with "Connection: close", in to_tunnel) and what followed its
// `parsed` bytes in c->in, and the origin's response goes back as it comes. The
// connection record is gone afterwards.
void dk_http_proxy_hand_over_direct(dk_http_connection* c, size_t parsed);
