/*
 * Keeps the bytes of one request in a growing malloc'd buffer and decides whether they go out
 * again after a tunnel fails. dk_client_request_begin stores a CONNECT_REUSE header plus the first
 * application bytes, dk_client_request_send writes them and marks the request written, and
 * dk_client_request_reply drops them once the parser reaches the status byte. On failure
 * dk_client_request_retry applies dk_client_resend_rule, charges the server's health and opens a
 * fresh tunnel on the next server; the retried flag allows this once per request.
 */
#include "client/request.h"

#include <cstdlib>
#include <cstring>

#include "client/servers.h"
#include "log/log.h"
#include "metrics/metrics.h"

bool dk_client_request_begin(dk_client_request* request, const char* host, uint16_t port, const uint8_t* first,
                             size_t length) {
    uint8_t header[DK_REQUEST_MAX];
    // The header is built in a stack buffer of DK_REQUEST_MAX bytes; a length of 0 means it could
    // not be built, and nothing is kept then.
    const size_t header_length = dk_request_build(DK_COMMAND_CONNECT_REUSE, "", host, port, header);
    return header_length > 0 && dk_client_request_keep(request, header, header_length) &&
           dk_client_request_keep(request, first, length);
}

bool dk_client_request_keep(dk_client_request* request, const uint8_t* data, size_t length) {
    auto* grown = static_cast<uint8_t*>(std::realloc(request->kept, request->kept_length + length));
    // On failure the old buffer is still valid and still held in request->kept, so nothing is
    // lost.
    if (grown == nullptr) return false;
    // Skipped for empty appends, where `data` may be null.
    if (length > 0) std::memcpy(grown + request->kept_length, data, length);
    request->kept = grown;
    request->kept_length += length;
    return true;
}

void dk_client_request_forget(dk_client_request* request) {
    std::free(request->kept);
    request->kept = nullptr;
    request->kept_length = 0;
}

int dk_client_request_send(dk_client_request* request, dk_client_tunnel* tunnel) {
    // Set before the send, so even a send that fails counts as written for the resend rule.
    request->written = true;
    return dk_client_tunnel_send(tunnel, request->kept, request->kept_length);
}

dk_client_resend dk_client_resend_rule(dk_client_tunnel_error error, bool written, bool reused, bool repeatable) {
    // Unwritten requests always go again, whatever the error.
    if (!written) return DK_CLIENT_RESEND_NOT_ACTED;
    switch (error) {
        case DK_CLIENT_TUNNEL_CONNECT_FAILED: return DK_CLIENT_RESEND_NOT_ACTED;
        // The first bytes a fresh tunnel gets are the server's salt and status chunk
        // (after the disguise's head): when they do not open, the server holds another
        // key. On a reused tunnel the stream opened before, so the server read it.
        case DK_CLIENT_TUNNEL_DECRYPT_FAILED:
        case DK_CLIENT_TUNNEL_OBFS_FAILED:
            if (!reused) return DK_CLIENT_RESEND_NOT_ACTED;
            break;
        case DK_CLIENT_TUNNEL_SERVER_CLOSED:
        case DK_CLIENT_TUNNEL_READ_FAILED:
        case DK_CLIENT_TUNNEL_WRITE_FAILED: break;
    }
    // Example: SERVER_CLOSED after the request was written, not repeatable, gives NO; the same
    // with an idempotent method gives REPEATABLE.
    return repeatable ? DK_CLIENT_RESEND_REPEATABLE : DK_CLIENT_RESEND_NO;
}

bool dk_client_request_resendable(const dk_client_request* request, const dk_client_servers* servers) {
    if (request->retried) return false;
    const bool several = dk_client_servers_count(servers) > 1;
    // A written request on a pooled tunnel can only fail ambiguously; on a fresh one
    // the provable failures (connect, key) would repeat on the same server.
    if (request->reused) return request->repeatable;
    return several;
}

dk_client_tunnel* dk_client_request_retry(dk_client_request* request, dk_client_servers* servers,
                                          dk_client_tunnel_error error, const char* tag) {
    if (request->retried) return nullptr;
    // Set before any outcome, so a failure on the replacement tunnel never retries, even when this
    // call returns null.
    request->retried = true;
    // The server's health counts the failure even when the request does not go again.
    dk_client_servers_failed(servers, request->server);
    const dk_client_resend rule = dk_client_resend_rule(error, request->written, request->reused, request->repeatable);
    if (rule == DK_CLIENT_RESEND_NO) {
        dk_log(tag, DK_LOG_INFO, "Tunnel to %s failed (%s) after the request went out: not sent again",
               dk_client_server_name(request->server), dk_client_tunnel_error_text(error));
        return nullptr;
    }
    // Kept bytes already freed after writing mean the status byte came or more bytes went out, so
    // there is nothing to resend.
    if (request->written && request->kept == nullptr) return nullptr;  // more than the request went out
    dk_client_server* next = dk_client_servers_next(servers, request->server);
    // Example: a single server and a fresh tunnel whose connect failed returns null here, since a
    // new connect would fail the same way.
    if (next == request->server && !request->reused) return nullptr;
    if (next == request->server) {
        dk_log(tag, DK_LOG_VERBOSE, "Reused tunnel gone, sending the request again on a fresh one");
    } else {
        dk_log(tag, DK_LOG_INFO, "Tunnel to %s failed (%s), trying %s", dk_client_server_name(request->server),
               dk_client_tunnel_error_text(error), dk_client_server_name(next));
    }
    ++g_client_metrics.retries;
    dk_client_tunnel* tunnel = dk_client_server_open_tunnel(next);
    request->server = next;
    // The replacement is always freshly opened, never pooled, and nothing has been written to it
    // yet.
    request->reused = false;
    request->written = false;
    return tunnel;
}

dk_reply_kind dk_client_request_reply(dk_client_request* request, dk_reply_parser* parser, const uint8_t* data,
                                      size_t length, dk_reply* reply) {
    const dk_reply_kind kind = dk_reply_feed(parser, data, length, reply);
    // From the status byte on, the request cannot go again, so its copy is freed.
    if (kind == DK_REPLY_DATA) dk_client_request_forget(request);
    return kind;
}
