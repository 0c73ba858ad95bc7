// One request on a tunnel, as a SOCKS5 or forward session and the HTTP port carry
// it: the bytes kept while it may have to go again, and the one rule that says
// whether it may go again when its tunnel fails before the server's status byte.
//
// An origin must never act twice on one request of the application's. A request
// goes again on another tunnel only when the server provably did not act on it:
//   - the tunnel was seen closed before the request was written to it (a pooled
//     tunnel the server dropped while idle: the pool reads its idle tunnels, and
//     looks at the socket once more when it lends one);
//   - the TCP connect to the server failed: nothing left this host;
//   - the server's first bytes on a fresh tunnel did not decrypt, or came without
//     the disguise's head: that server does not hold our key and could not read the
//     request.
// Any other failure after the request was written (the connection ended or was
// reset, a write failed, a reused tunnel's bytes stopped decrypting) is ambiguous:
// the server may have delivered the request and gone before answering. The server
// drops an idle tunnel without a byte, and a server that dies says nothing either,
// so nothing that arrives tells the two apart. Such a request goes again only when
// running it twice does no harm (an idempotent HTTP method, `repeatable`);
// otherwise the application sees the failure, as it would on a direct connection
// that broke.
#pragma once
#include <cstddef>
#include <cstdint>

#include "client/tunnel.h"
#include "protocol/protocol.h"

struct dk_client_servers;
struct dk_client_server;

// Owned by a session or an HTTP exchange; all fields are the owner's to read, and
// change only through the functions below (server, reused and written the owner
// sets when it gets its first tunnel and when it writes the request).
struct dk_client_request {
    dk_client_server* server;  // where the current tunnel leads
    bool reused;               // the pool lent the current tunnel
    bool written;              // the request went to the current tunnel
    bool retried;              // a failed tunnel was replaced: never a second time
    bool repeatable;           // may run twice at the origin (an idempotent HTTP method)
    uint8_t* kept;             // malloc'd: the request as written, while it may go again
    size_t kept_length;
};

// Keeps the request header of a CONNECT to host:port, then `length` first bytes of
// the application's. False when the header cannot be built or out of memory.
bool dk_client_request_begin(dk_client_request* request, const char* host, uint16_t port, const uint8_t* first,
                             size_t length);
// Appends to the kept bytes. False when out of memory (nothing changes then).
bool dk_client_request_keep(dk_client_request* request, const uint8_t* data, size_t length);
// Frees the kept bytes: the request cannot go again (the status byte came, or more
// than what is kept went out).
void dk_client_request_forget(dk_client_request* request);

// Writes the kept bytes to `tunnel`, the request's current one (request->written
// is set). 0, or what dk_client_tunnel_send returned.
int dk_client_request_send(dk_client_request* request, dk_client_tunnel* tunnel);

enum dk_client_resend : uint8_t {
    DK_CLIENT_RESEND_NO,          // ambiguous: the application sees the failure
    DK_CLIENT_RESEND_NOT_ACTED,   // the server provably did not act on the request
    DK_CLIENT_RESEND_REPEATABLE,  // ambiguous, but the request may run twice
};
// The rule, for a tunnel that failed with `error` before the status byte.
dk_client_resend dk_client_resend_rule(dk_client_tunnel_error error, bool written, bool reused, bool repeatable);

// Whether a written request can still go again on some failure of its tunnel, so
// that its bytes are worth keeping: another server to go to, or a pooled tunnel to
// replace by a fresh one of the same server.
bool dk_client_request_resendable(const dk_client_request* request, const dk_client_servers* servers);

// The request's tunnel failed before the status byte. The failure counts against
// the server's health (once per request). When the rule lets the request go again,
// returns a fresh tunnel of the next-best server (of the same one only when it is
// the only one and the failed tunnel was a pooled one: a failed connect or a wrong
// key would fail the same way), with request->server, reused and written set for
// it; the caller sets itself as holder and sends `kept`. Null, after a log line
// with `tag`, when the request does not go again.
dk_client_tunnel* dk_client_request_retry(dk_client_request* request, dk_client_servers* servers,
                                          dk_client_tunnel_error error, const char* tag);

// Feeds the server's first bytes after the request to `parser`. At the status byte
// (DK_REPLY_DATA, its data from reply->consumed on) the kept bytes are freed: the
// request can no longer go again.
dk_reply_kind dk_client_request_reply(dk_client_request* request, dk_reply_parser* parser, const uint8_t* data,
                                      size_t length, dk_reply* reply);
