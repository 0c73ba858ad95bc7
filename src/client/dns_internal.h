// What the DNS forwarder's files share: its records and the calls between the
// askers' side (dns_askers.cpp), the upstream side (dns_upstream.cpp) and the life
// of a query (dns.cpp). Not part of the module's public face.
#pragma once
#include <sys/socket.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "client/dns.h"
#include "client/dns_message.h"
#include "protocol/protocol.h"

struct dk_client_config;
struct dk_client_tunnel;
struct dk_client_dns_forwarder;

inline constexpr const char* DK_CLIENT_DNS_TAG = "client_dns";

enum dk_client_dns_route : uint8_t {
    DK_CLIENT_DNS_ROUTE_TUNNEL = 0,  // to dns_upstream through a tunnel
    DK_CLIENT_DNS_ROUTE_DIRECT = 1,  // to dns_direct from this host
};
inline constexpr const char* DK_CLIENT_DNS_ROUTE_NAMES[] = {"tunnel", "direct"};

// A TCP asker: length-prefixed queries in, answers out in any order.
struct dk_client_dns_connection {
    dk_client_dns_forwarder* f;
    dk_client_dns_connection* prev;
    dk_client_dns_connection* next;
    uv_tcp_t* handle;
    uv_timer_t* idle;
    std::vector<uint8_t> in;  // bytes of queries not yet whole
    size_t open_queries;
    bool overrun;  // set when its answers back up past their bound; the idle timer then closes it
};

struct dk_client_dns_connect_request {
    uv_connect_t req;
};
inline void dk_record_free(dk_client_dns_connect_request* record) { delete record; }

struct dk_client_dns_query {
    dk_client_dns_forwarder* f;
    dk_client_dns_query* prev;
    dk_client_dns_query* next;
    bool over_tcp;  // asked over TCP: asked upstream over TCP too
    dk_client_dns_route way;
    dk_dns_question question;
    std::vector<uint8_t> message;  // as it goes upstream, with upstream_id
    uint16_t upstream_id;
    bool in_map;                        // set while f->ids[way] holds it (UDP)
    bool sent;                          // set when a UDP query left (the association may still be opening)
    sockaddr_storage asker;             // a UDP asker
    dk_client_dns_connection* conn;     // a TCP asker; null for UDP, and once the connection went
    uv_timer_t* timer;
    // A TCP exchange: through a tunnel (tunnel, reply, status_seen) or straight to
    // dns_direct (stream, connect); `answer` collects the length and the answer.
    dk_client_tunnel* tunnel;
    dk_reply_parser reply;
    bool status_seen;
    uv_tcp_t* stream;
    dk_client_dns_connect_request* connect;
    std::vector<uint8_t> answer;
};

struct dk_client_dns_forwarder {
    dk_client* client;
    uv_loop_t* loop;
    dk_client_dns_is_direct is_direct;
    void* is_direct_arg;
    uv_udp_t* udp;
    uv_tcp_t* listener;
    dk_udp_frame upstream;  // the association's frame header for dns_upstream (no payload)
    uint8_t upstream_address[16];
    bool have_direct;
    sockaddr_storage direct;
    uv_udp_t* direct_udp;  // opened at the first direct UDP query
    // The UDP association through the tunnel, opened at the first UDP query and again
    // after it is lost; ready once the server's status byte came.
    dk_client_tunnel* association;
    bool association_ready;
    std::unordered_map<uint16_t, dk_client_dns_query*> ids[2];  // UDP queries waiting, by upstream id, per route
    dk_client_dns_query* queries;                               // every query in flight
    size_t in_flight;
    dk_client_dns_connection* connections;
    size_t connection_count;
    dk_dns_cache cache;
};

// --- the life of a query (dns.cpp) ---

// A query as read from an asker (`conn` null: over UDP from `from`). Answered from
// the cache, refused at the bound, or sent on its way.
void dk_client_dns_take_query(dk_client_dns_forwarder* f, const uint8_t* bytes, size_t length, const sockaddr* from,
                              dk_client_dns_connection* conn);
// Answers SERVFAIL and ends the query.
void dk_client_dns_fail(dk_client_dns_query* q, const char* why);
// An answer read against the query: cached, handed to the asker with the asker's
// id, and the query ends. `answer` is writable (its id is rewritten).
void dk_client_dns_answered(dk_client_dns_query* q, uint8_t* answer, size_t length, const dk_dns_answer& read);

// --- the askers' side (dns_askers.cpp) ---

// Sends a copy of `length` bytes from `socket` to `to`; a failure drops it (UDP).
void dk_client_dns_send_datagram(uv_udp_t* socket, const sockaddr* to, const uint8_t* bytes, size_t length);
// Writes one message with its length to a TCP stream; nobody waits for the write.
void dk_client_dns_send_framed(uv_stream_t* stream, const uint8_t* bytes, size_t length);
// Hands an answer (already carrying the asker's id) to the asker of a UDP query
// (`conn` null) or to a TCP connection. Never closes the connection here: one that
// does not read is marked and its timer closes it.
void dk_client_dns_reply(dk_client_dns_forwarder* f, const sockaddr* asker, dk_client_dns_connection* conn,
                         const uint8_t* bytes, size_t length);
void dk_client_dns_reply_servfail(dk_client_dns_forwarder* f, const sockaddr* asker, dk_client_dns_connection* conn,
                                  const uint8_t* query_bytes, const dk_dns_question& question);
// The asker of a query: its UDP address, or its TCP connection while that lasts.
void dk_client_dns_reply_to_asker(dk_client_dns_query* q, const uint8_t* bytes, size_t length);
// A buffer for one whole datagram (the listening socket and the direct socket).
void dk_client_dns_on_datagram_alloc(uv_handle_t*, size_t, uv_buf_t* buf) noexcept;
void dk_client_dns_on_udp_read(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* from,
                               unsigned) noexcept;
void dk_client_dns_on_connection(uv_stream_t* listener, int status) noexcept;

// --- the upstream side (dns_upstream.cpp) ---

// Sends a UDP query on its route, opening the association or the direct socket first
// when there is none. May end the query.
void dk_client_dns_send_udp(dk_client_dns_query* q);
// Opens the query's TCP exchange and sends the query. May end the query.
void dk_client_dns_send_tcp(dk_client_dns_query* q);
// The association's frame header for dns_upstream: the address form for a numeric
// address, the name form (the server looks it up) otherwise.
void dk_client_dns_set_upstream_frame(dk_client_dns_forwarder* f, const dk_client_config& config);
