// A query lives from the moment it is read (and neither answered from the cache nor
// refused at the bound) until its answer, its failure or its timeout, whichever
// comes first; each of those calls end_query, the single teardown. A query in
// flight is in the forwarder's list and, while it waits for a UDP answer, in the map
// of upstream ids of its route. Its asker is a UDP address or a TCP connection; a
// connection that goes first only clears the back-pointers of its queries.
#include "client/dns.h"

#include <netinet/in.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/client.h"
#include "client/dns_message.h"
#include "client/io.h"
#include "client/tunnel.h"
#include "crypto/crypto.h"
#include "log/log.h"
#include "protocol/protocol.h"
#include "relay/writes.h"
#include "util/lifetime.h"

namespace {

constexpr const char* kTag = "client_dns";
constexpr size_t kMaxDatagram = 65536;
// Answer bytes waiting to be written to one TCP asker; past this the connection is
// closed (an asker that does not read).
constexpr size_t kMaxConnectionQueue = 256 * 1024;
// A TCP asker with no query in flight is closed after this long without a query.
constexpr uint64_t kConnectionIdleMs = 10000;
// Random upstream ids tried before a UDP query gives up (with 65536 ids and at most
// dns_max_queries taken, one try nearly always does).
constexpr int kIdTries = 32;
// Ports the system picks for TCP tried for UDP too (a listen port of 0), before giving up.
constexpr int kListenTries = 16;

enum route : uint8_t {
    ROUTE_TUNNEL = 0,  // to dns_upstream through a tunnel
    ROUTE_DIRECT = 1,  // to dns_direct from this host
};
constexpr const char* kRouteNames[] = {"tunnel", "direct"};

struct forwarder;
struct query;

// A TCP asker: length-prefixed queries in, answers out in any order.
struct connection {
    forwarder* f;
    connection* prev;
    connection* next;
    uv_tcp_t* handle;
    uv_timer_t* idle;
    std::vector<uint8_t> in;  // bytes of queries not yet whole
    size_t open_queries;
    bool overrun;  // set when its answers back up past kMaxConnectionQueue; the idle timer then closes it
};

struct connect_request {
    uv_connect_t req;
};
void dk_record_free(connect_request* record) { delete record; }

struct datagram_request {
    uv_udp_send_t req;
    uint8_t* bytes;
};
void dk_record_free(datagram_request* record) {
    std::free(record->bytes);
    delete record;
}

struct query {
    forwarder* f;
    query* prev;
    query* next;
    bool over_tcp;  // asked over TCP: asked upstream over TCP too
    route way;
    dk_dns_question question;
    std::vector<uint8_t> message;  // as it goes upstream, with upstream_id
    uint16_t upstream_id;
    bool in_map;             // set while f->ids[way] holds it (UDP)
    bool sent;               // set when a UDP query left (the association may still be opening)
    sockaddr_storage asker;  // a UDP asker
    connection* conn;        // a TCP asker; null for UDP, and once the connection went
    uv_timer_t* timer;
    // A TCP exchange: through a tunnel (tunnel, reply, status_seen) or straight to
    // dns_direct (stream, connect); `answer` collects the length and the answer.
    dk_client_tunnel* tunnel;
    dk_reply_parser reply;
    bool status_seen;
    uv_tcp_t* stream;
    connect_request* connect;
    std::vector<uint8_t> answer;
};

struct forwarder {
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
    std::unordered_map<uint16_t, query*> ids[2];  // UDP queries waiting, by upstream id, per route
    query* queries;                               // every query in flight
    size_t in_flight;
    connection* connections;
    size_t connection_count;
    dk_dns_cache cache;
};

extern const dk_client_tunnel_events kAssociationEvents;
extern const dk_client_tunnel_events kExchangeEvents;
void on_connection_idle(uv_timer_t* timer) noexcept;

uint64_t now_ms(const forwarder* f) { return uv_now(f->loop); }

// --- answers to askers ------------------------------------------------------------

void on_datagram_sent(uv_udp_send_t* req, int) noexcept { auto [record, owner] = dk_adopt<void, datagram_request>(req); }

// Sends a copy of `length` bytes from `socket` to `to`; a failure drops it (UDP).
void send_datagram(uv_udp_t* socket, const sockaddr* to, const uint8_t* bytes, size_t length) {
    auto* copy = static_cast<uint8_t*>(std::malloc(length));
    auto* record = copy != nullptr ? new (std::nothrow) datagram_request{{}, copy} : nullptr;
    if (record == nullptr) {
        std::free(copy);
        dk_log(kTag, DK_LOG_ERR, "Out of memory, DNS datagram dropped");
        return;
    }
    std::memcpy(copy, bytes, length);
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(copy), static_cast<unsigned>(length));
    const int rc = uv_udp_send(&record->req, socket, &buf, 1, to, on_datagram_sent);
    if (rc != 0) {
        dk_log(kTag, DK_LOG_WARN, "DNS datagram not sent: %s", uv_strerror(rc));
        dk_record_free(record);
    }
}

// Writes one message with its length to a TCP stream; nobody waits for the write.
void send_framed(uv_stream_t* stream, const uint8_t* bytes, size_t length) {
    auto* copy = static_cast<uint8_t*>(std::malloc(length + 2));
    if (copy == nullptr) {
        dk_log(kTag, DK_LOG_ERR, "Out of memory, DNS message dropped");
        return;
    }
    copy[0] = static_cast<uint8_t>(length >> 8);
    copy[1] = static_cast<uint8_t>(length);
    std::memcpy(copy + 2, bytes, length);
    (void)dk_relay_writes_issue(nullptr, stream, copy, 0, copy, length + 2, nullptr, nullptr);
}

// Hands an answer (already carrying the asker's id) to the asker of a UDP query
// (`conn` null) or to a TCP connection. Never closes the connection here: one that
// does not read is marked and its timer closes it.
void reply(forwarder* f, const sockaddr* asker, connection* conn, const uint8_t* bytes, size_t length) {
    if (conn == nullptr) {
        send_datagram(f->udp, asker, bytes, length);
        return;
    }
    if (conn->overrun) return;
    if (uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(conn->handle)) > kMaxConnectionQueue) {
        dk_log(kTag, DK_LOG_WARN, "A DNS client over TCP does not read its answers: closing it");
        conn->overrun = true;
        uv_read_stop(reinterpret_cast<uv_stream_t*>(conn->handle));
        uv_timer_start(conn->idle, on_connection_idle, 0, 0);
        return;
    }
    send_framed(reinterpret_cast<uv_stream_t*>(conn->handle), bytes, length);
}

void reply_servfail(forwarder* f, const sockaddr* asker, connection* conn, const uint8_t* query_bytes,
                    const dk_dns_question& question) {
    uint8_t stack[512];
    std::unique_ptr<uint8_t[]> heap;
    uint8_t* out = stack;
    if (question.question_end > sizeof stack) {
        heap.reset(new (std::nothrow) uint8_t[question.question_end]);
        if (heap == nullptr) return;
        out = heap.get();
    }
    reply(f, asker, conn, out, dk_dns_servfail(query_bytes, question, out));
}

// The asker of a query: its UDP address, or its TCP connection while that lasts.
void reply_to_asker(query* q, const uint8_t* bytes, size_t length) {
    if (q->over_tcp && q->conn == nullptr) return;
    reply(q->f, reinterpret_cast<sockaddr*>(&q->asker), q->conn, bytes, length);
}

// --- the single teardown ------------------------------------------------------------

void end_query(query* q) {
    forwarder* f = q->f;
    if (q->in_map) f->ids[q->way].erase(q->upstream_id);
    if (q->prev != nullptr) q->prev->next = q->next; else f->queries = q->next;
    if (q->next != nullptr) q->next->prev = q->prev;
    --f->in_flight;
    if (q->conn != nullptr) --q->conn->open_queries;
    dk_close_handle(q->timer);
    if (q->tunnel != nullptr) {
        dk_client_tunnel_close(q->tunnel);
        q->tunnel = nullptr;
    }
    dk_detach(q->connect);
    dk_close_handle(q->stream);
    delete q;
}

// Answers SERVFAIL and ends the query.
void fail(query* q, const char* why) {
    dk_log(kTag, DK_LOG_VERBOSE, "DNS query for %s (type %u) failed: %s", q->question.name.c_str(), q->question.type,
           why);
    if (!q->over_tcp || q->conn != nullptr) {
        dk_dns_set_id(q->message.data(), q->question.id);
        reply_servfail(q->f, reinterpret_cast<sockaddr*>(&q->asker), q->conn, q->message.data(), q->question);
    }
    end_query(q);
}

// An answer read against the query: cached, handed to the asker with the asker's
// id, and the query ends. `answer` is writable (its id is rewritten).
void answered(query* q, uint8_t* answer, size_t length, const dk_dns_answer& read) {
    forwarder* f = q->f;
    (void)dk_dns_cache_put(&f->cache, q->question, answer, length, read, now_ms(f));
    dk_log(kTag, DK_LOG_VERBOSE, "DNS %s (type %u) answered via %s%s: rcode %u, %zu bytes%s",
           q->question.name.c_str(), q->question.type, kRouteNames[q->way], q->over_tcp ? " over TCP" : "", read.rcode,
           length, read.truncated ? ", truncated" : "");
    dk_dns_set_id(answer, q->question.id);
    reply_to_asker(q, answer, length);
    end_query(q);
}

// --- UDP upstream: the association, or the direct socket ------------------------------

// A datagram from upstream on `way`: the query it answers ends, anything else is dropped.
void on_upstream_datagram(forwarder* f, route way, uint8_t* bytes, size_t length) {
    if (length < DK_DNS_HEADER) return;
    auto found = f->ids[way].find(dk_dns_id(bytes));
    if (found == f->ids[way].end()) {
        dk_log(kTag, DK_LOG_VERBOSE, "DNS answer with no query waiting for it dropped (%s)", kRouteNames[way]);
        return;
    }
    query* q = found->second;
    dk_dns_answer read;
    if (!dk_dns_answer_parse(bytes, length, q->question, &read)) {
        dk_log(kTag, DK_LOG_VERBOSE, "DNS answer that does not match its query dropped (%s)", kRouteNames[way]);
        return;
    }
    answered(q, bytes, length, read);
}

void send_on_association(forwarder* f, query* q) {
    uint8_t frame[DK_UDP_FRAME_HEADER_MAX + DK_MAX_CHUNK_PAYLOAD];
    dk_udp_frame header = f->upstream;
    header.payload = q->message.data();
    header.payload_length = q->message.size();
    if (q->message.size() > DK_MAX_CHUNK_PAYLOAD - DK_UDP_FRAME_HEADER_MAX) {
        fail(q, "too large for one UDP frame");
        return;
    }
    const size_t length = dk_udp_frame_build(&header, frame);
    q->sent = true;
    if (length == 0 || dk_client_tunnel_send_chunk(f->association, frame, length) != 0) {
        fail(q, "not sent on the UDP association");
    }
}

void association_lost(forwarder* f, const char* why) {
    dk_log(kTag, DK_LOG_INFO, "DNS UDP association ended: %s", why);
    f->association = nullptr;
    f->association_ready = false;
    for (query* q = f->queries; q != nullptr;) {
        query* next = q->next;
        if (!q->over_tcp && q->way == ROUTE_TUNNEL) fail(q, "the UDP association ended");
        q = next;
    }
}

void on_association_data(void* holder, dk_client_tunnel*, uint8_t* data, size_t, const int32_t* sizes,
                         uint32_t count) {
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(data, &std::free);
    auto* f = static_cast<forwarder*>(holder);
    size_t offset = 0;
    for (uint32_t i = 0; i < count && f->association != nullptr; ++i) {
        const auto size = static_cast<size_t>(sizes[i]);
        uint8_t* chunk = data + offset;
        offset += size;
        if (!f->association_ready) {
            if (chunk[0] != DK_REPLY_STATUS_DATA) {
                dk_client_tunnel* tunnel = f->association;
                association_lost(f, "refused by the server");
                dk_client_tunnel_close(tunnel);
                return;
            }
            f->association_ready = true;
            for (query* q = f->queries; q != nullptr;) {
                query* next = q->next;
                if (!q->over_tcp && q->way == ROUTE_TUNNEL && !q->sent) send_on_association(f, q);
                q = next;
            }
            continue;  // the status byte comes in a chunk of its own
        }
        dk_udp_reply frame;
        if (!dk_udp_reply_parse(chunk, size, &frame)) continue;
        on_upstream_datagram(f, ROUTE_TUNNEL, const_cast<uint8_t*>(frame.payload), frame.payload_length);
    }
}

void on_association_eof(void* holder, dk_client_tunnel* tunnel) {
    association_lost(static_cast<forwarder*>(holder), "end of stream");
    dk_client_tunnel_close(tunnel);
}

void on_association_writes_done(void*, dk_client_tunnel*) {}

void on_association_closed(void* holder, dk_client_tunnel*, dk_client_tunnel_error error, int) {
    association_lost(static_cast<forwarder*>(holder), dk_client_tunnel_error_text(error));
}

const dk_client_tunnel_events kAssociationEvents = {on_association_data, on_association_eof,
                                                    on_association_writes_done, on_association_closed};

void on_direct_alloc(uv_handle_t*, size_t, uv_buf_t* buf) noexcept {
    buf->base = static_cast<char*>(std::malloc(kMaxDatagram));
    buf->len = buf->base != nullptr ? kMaxDatagram : 0;
}

bool same_address(const sockaddr_storage& x, const sockaddr* y) {
    if (x.ss_family != y->sa_family) return false;
    if (y->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&x);
        const auto* b = reinterpret_cast<const sockaddr_in*>(y);
        return a->sin_port == b->sin_port && std::memcmp(&a->sin_addr, &b->sin_addr, 4) == 0;
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&x);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(y);
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
}

void on_direct_read(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* from, unsigned) noexcept {
    std::unique_ptr<char, decltype(&std::free)> owned(buf->base, &std::free);
    auto* f = static_cast<forwarder*>(handle->data);
    if (f == nullptr || nread <= 0 || from == nullptr || !same_address(f->direct, from)) return;
    on_upstream_datagram(f, ROUTE_DIRECT, reinterpret_cast<uint8_t*>(buf->base), static_cast<size_t>(nread));
}

// Sends a UDP query on its route, opening the association or the direct socket first
// when there is none. May end the query.
void send_udp(query* q) {
    forwarder* f = q->f;
    if (q->way == ROUTE_DIRECT) {
        if (f->direct_udp == nullptr) {
            f->direct_udp = new (std::nothrow) uv_udp_t{};
            if (f->direct_udp == nullptr) return fail(q, "out of memory");
            uv_udp_init(f->loop, f->direct_udp);
            f->direct_udp->data = f;
            sockaddr_storage any{};
            any.ss_family = f->direct.ss_family;  // address and port 0: any, one the system picks
            int rc = uv_udp_bind(f->direct_udp, reinterpret_cast<sockaddr*>(&any), 0);
            if (rc == 0) rc = uv_udp_recv_start(f->direct_udp, on_direct_alloc, on_direct_read);
            if (rc != 0) {
                dk_close_handle(f->direct_udp);
                return fail(q, uv_strerror(rc));
            }
        }
        q->sent = true;
        send_datagram(f->direct_udp, reinterpret_cast<sockaddr*>(&f->direct), q->message.data(), q->message.size());
        return;
    }
    if (f->association == nullptr) {
        f->association = dk_client_open_tunnel(f->client);
        if (f->association == nullptr) return fail(q, "no tunnel");
        dk_client_tunnel_set_holder(f->association, &kAssociationEvents, f);
        uint8_t request[DK_REQUEST_MAX];
        if (dk_client_tunnel_send(f->association, request, dk_request_build(DK_COMMAND_UDP, "", "", 0, request)) != 0) {
            dk_client_tunnel* tunnel = f->association;
            association_lost(f, "the request was not sent");  // fails q too
            dk_client_tunnel_close(tunnel);
            return;
        }
        dk_log(kTag, DK_LOG_VERBOSE, "DNS UDP association opened on tunnel %lu",
               static_cast<unsigned long>(dk_client_tunnel_id(f->association)));
    }
    if (f->association_ready) send_on_association(f, q);
}

// --- TCP upstream: a tunnel of its own, or a direct connection -------------------------

// Bytes of a TCP answer as they come (after the server's status byte on a tunnel).
// May end the query.
void on_answer_bytes(query* q, const uint8_t* data, size_t length) {
    const size_t want = q->answer.size() >= 2 ? 2 + (size_t{q->answer[0]} << 8 | q->answer[1]) : 2 + DK_DNS_MAX_MESSAGE;
    if (length > want - q->answer.size()) length = want - q->answer.size();  // nothing follows an answer we use
    if (!dk_client_guard(kTag, [&] { q->answer.insert(q->answer.end(), data, data + length); })) {
        return fail(q, "out of memory");
    }
    if (q->answer.size() < 2) return;
    const size_t whole = 2 + (size_t{q->answer[0]} << 8 | q->answer[1]);
    if (q->answer.size() < whole) return;
    dk_dns_answer read;
    if (!dk_dns_answer_parse(q->answer.data() + 2, whole - 2, q->question, &read)) {
        return fail(q, "an answer that does not match the query");
    }
    answered(q, q->answer.data() + 2, whole - 2, read);
}

void on_exchange_data(void* holder, dk_client_tunnel*, uint8_t* data, size_t length, const int32_t*, uint32_t) {
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(data, &std::free);
    auto* q = static_cast<query*>(holder);
    size_t at = 0;
    if (!q->status_seen) {
        dk_reply reply;
        switch (dk_reply_feed(&q->reply, data, length, &reply)) {
            case DK_REPLY_NEED_MORE: return;
            case DK_REPLY_DATA: break;
            case DK_REPLY_ERROR: return fail(q, reply.text);
            default: return fail(q, "unexpected reply from the server");
        }
        q->status_seen = true;
        at = reply.consumed;
    }
    if (at < length) on_answer_bytes(q, data + at, length - at);
}

void on_exchange_eof(void* holder, dk_client_tunnel*) { fail(static_cast<query*>(holder), "end of stream"); }

void on_exchange_writes_done(void*, dk_client_tunnel*) {}

void on_exchange_closed(void* holder, dk_client_tunnel*, dk_client_tunnel_error error, int) {
    auto* q = static_cast<query*>(holder);
    q->tunnel = nullptr;  // closed by the tunnel itself
    fail(q, dk_client_tunnel_error_text(error));
}

const dk_client_tunnel_events kExchangeEvents = {on_exchange_data, on_exchange_eof, on_exchange_writes_done,
                                                 on_exchange_closed};

void on_stream_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    std::unique_ptr<char, decltype(&std::free)> owned(buf->base, &std::free);
    auto* q = static_cast<query*>(stream->data);
    if (q == nullptr || nread == 0) return;
    if (nread < 0) return fail(q, uv_strerror(static_cast<int>(nread)));
    on_answer_bytes(q, reinterpret_cast<uint8_t*>(buf->base), static_cast<size_t>(nread));
}

void on_stream_connect(uv_connect_t* req, int status) noexcept {
    auto [record, q] = dk_adopt<query, connect_request>(req);
    if (q == nullptr) return;
    q->connect = nullptr;
    if (status != 0) return fail(q, uv_strerror(status));
    auto* stream = reinterpret_cast<uv_stream_t*>(q->stream);
    send_framed(stream, q->message.data(), q->message.size());
    const int rc = uv_read_start(stream, dk_client_alloc_read_buffer, on_stream_read);
    if (rc != 0) fail(q, uv_strerror(rc));
}

// Opens the query's TCP exchange and sends the query. May end the query.
void send_tcp(query* q) {
    forwarder* f = q->f;
    if (q->way == ROUTE_DIRECT) {
        q->stream = new (std::nothrow) uv_tcp_t{};
        q->connect = new (std::nothrow) connect_request{};
        if (q->stream == nullptr || q->connect == nullptr) {
            delete q->connect;
            q->connect = nullptr;
            delete q->stream;
            q->stream = nullptr;
            return fail(q, "out of memory");
        }
        uv_tcp_init(f->loop, q->stream);
        q->stream->data = q;
        q->connect->req.data = q;
        const int rc = uv_tcp_connect(&q->connect->req, q->stream, reinterpret_cast<sockaddr*>(&f->direct),
                                      on_stream_connect);
        if (rc != 0) {
            delete q->connect;
            q->connect = nullptr;
            return fail(q, uv_strerror(rc));
        }
        return;
    }
    q->tunnel = dk_client_open_tunnel(f->client);
    if (q->tunnel == nullptr) return fail(q, "no tunnel");
    dk_client_tunnel_set_holder(q->tunnel, &kExchangeEvents, q);
    const dk_client_config& config = f->client->config;
    std::vector<uint8_t> request;
    if (!dk_client_guard(kTag, [&] { request.resize(DK_REQUEST_MAX + 2 + q->message.size()); })) {
        return fail(q, "out of memory");
    }
    const size_t header = dk_request_build(DK_COMMAND_CONNECT, "", config.dns_upstream_host,
                                           config.dns_upstream_port, request.data());
    request[header] = static_cast<uint8_t>(q->message.size() >> 8);
    request[header + 1] = static_cast<uint8_t>(q->message.size());
    std::memcpy(request.data() + header + 2, q->message.data(), q->message.size());
    if (header == 0 || dk_client_tunnel_send(q->tunnel, request.data(), header + 2 + q->message.size()) != 0) {
        fail(q, "not sent on the tunnel");
    }
}

// --- queries --------------------------------------------------------------------------

void on_query_timeout(uv_timer_t* timer) noexcept {
    auto* q = static_cast<query*>(timer->data);
    if (q != nullptr) fail(q, "timed out");
}

// A fresh upstream id; for a UDP query one that no other query of its route holds.
bool pick_id(query* q) {
    for (int i = 0; i < kIdTries; ++i) {
        q->upstream_id = static_cast<uint16_t>(randombytes_uniform(65536));
        if (q->over_tcp) return true;
        if (q->f->ids[q->way].count(q->upstream_id) == 0) {
            if (!dk_client_guard(kTag, [&] { q->f->ids[q->way].emplace(q->upstream_id, q); })) return false;
            q->in_map = true;
            return true;
        }
    }
    return false;
}

// A query as read from an asker (`conn` null: over UDP from `from`). Answered from
// the cache, refused at the bound, or sent on its way.
void take_query(forwarder* f, const uint8_t* bytes, size_t length, const sockaddr* from, connection* conn) {
    auto* q = new (std::nothrow) query{};
    if (q == nullptr) {
        dk_log(kTag, DK_LOG_ERR, "Out of memory, DNS query dropped");
        return;
    }
    std::unique_ptr<query> held(q);
    bool parsed = false;
    if (!dk_client_guard(kTag, [&] { parsed = dk_dns_query_parse(bytes, length, &q->question); })) return;
    if (!parsed) {
        dk_log(kTag, DK_LOG_VERBOSE, "Malformed DNS query of %zu bytes dropped", length);
        return;
    }
    q->f = f;
    q->over_tcp = conn != nullptr;
    q->conn = conn;
    if (from != nullptr) {
        std::memcpy(&q->asker, from, from->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    }
    const sockaddr* asker = reinterpret_cast<sockaddr*>(&q->asker);

    std::vector<uint8_t> cached;
    if (dk_dns_cache_get(&f->cache, q->question, q->over_tcp ? DK_DNS_MAX_MESSAGE : q->question.udp_limit, now_ms(f),
                         &cached)) {
        dk_log(kTag, DK_LOG_VERBOSE, "DNS %s (type %u) answered from the cache", q->question.name.c_str(),
               q->question.type);
        reply(f, asker, conn, cached.data(), cached.size());
        return;
    }
    const size_t bound = f->client->config.dns_max_queries;
    if (f->in_flight >= bound) {
        dk_log(kTag, DK_LOG_WARN, "DNS queries in flight at their bound (%zu): SERVFAIL", bound);
        reply_servfail(f, asker, conn, bytes, q->question);
        return;
    }
    const bool direct = f->is_direct != nullptr && f->is_direct(f->is_direct_arg, q->question.name.c_str());
    if (direct && !f->have_direct) {
        // Only after a SIGHUP brought the first direct rules: start-up refuses them without dns_direct.
        dk_log(kTag, DK_LOG_WARN, "A direct rule takes %s but dns_direct is not set: asked through the tunnel",
               q->question.name.c_str());
    }
    q->way = direct && f->have_direct ? ROUTE_DIRECT : ROUTE_TUNNEL;
    if (!dk_client_guard(kTag, [&] { q->message.assign(bytes, bytes + length); }) || !pick_id(q)) {
        reply_servfail(f, asker, conn, bytes, q->question);
        return;
    }
    dk_dns_set_id(q->message.data(), q->upstream_id);
    q->timer = new (std::nothrow) uv_timer_t{};
    if (q->timer == nullptr) {
        if (q->in_map) f->ids[q->way].erase(q->upstream_id);
        reply_servfail(f, asker, conn, bytes, q->question);
        return;
    }
    held.release();
    uv_timer_init(f->loop, q->timer);
    q->timer->data = q;
    uv_timer_start(q->timer, on_query_timeout, f->client->config.dns_timeout_ms, 0);
    q->next = f->queries;
    if (f->queries != nullptr) f->queries->prev = q;
    f->queries = q;
    ++f->in_flight;
    if (conn != nullptr) ++conn->open_queries;
    dk_log(kTag, DK_LOG_TRACE, "DNS %s (type %u) via %s%s", q->question.name.c_str(), q->question.type,
           kRouteNames[q->way], q->over_tcp ? " over TCP" : "");
    if (q->over_tcp) {
        send_tcp(q);
    } else {
        send_udp(q);
    }
}

// --- askers ---------------------------------------------------------------------------

void on_udp_alloc(uv_handle_t*, size_t, uv_buf_t* buf) noexcept { on_direct_alloc(nullptr, 0, buf); }

void on_udp_read(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* from, unsigned) noexcept {
    std::unique_ptr<char, decltype(&std::free)> owned(buf->base, &std::free);
    auto* f = static_cast<forwarder*>(handle->data);
    if (f == nullptr || nread <= 0 || from == nullptr) return;
    take_query(f, reinterpret_cast<uint8_t*>(buf->base), static_cast<size_t>(nread), from, nullptr);
}

void close_connection(connection* c) {
    forwarder* f = c->f;
    for (query* q = f->queries; q != nullptr; q = q->next) {
        if (q->conn == c) q->conn = nullptr;  // its answer has nowhere to go; the query ends as it would
    }
    if (c->prev != nullptr) c->prev->next = c->next; else f->connections = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    --f->connection_count;
    dk_close_handle(c->idle);
    dk_close_handle(c->handle);
    delete c;
}

void on_connection_idle(uv_timer_t* timer) noexcept {
    auto* c = static_cast<connection*>(timer->data);
    if (c == nullptr) return;
    if (c->open_queries > 0 && !c->overrun) {
        uv_timer_start(timer, on_connection_idle, kConnectionIdleMs, 0);
        return;
    }
    close_connection(c);
}

void on_connection_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    std::unique_ptr<char, decltype(&std::free)> owned(buf->base, &std::free);
    auto* c = static_cast<connection*>(stream->data);
    if (c == nullptr || nread == 0) return;
    if (nread < 0) return close_connection(c);
    uv_timer_start(c->idle, on_connection_idle, kConnectionIdleMs, 0);
    if (!dk_client_guard(kTag, [&] { c->in.insert(c->in.end(), buf->base, buf->base + nread); })) {
        return close_connection(c);
    }
    size_t at = 0;
    while (c->in.size() - at >= 2 && !c->overrun) {
        const size_t length = size_t{c->in[at]} << 8 | c->in[at + 1];
        if (c->in.size() - at - 2 < length) break;
        take_query(c->f, c->in.data() + at + 2, length, nullptr, c);
        at += 2 + length;
    }
    c->in.erase(c->in.begin(), c->in.begin() + static_cast<std::ptrdiff_t>(at));
    if (c->overrun) uv_timer_start(c->idle, on_connection_idle, 0, 0);
}

void on_connection(uv_stream_t* listener, int status) noexcept {
    auto* f = static_cast<forwarder*>(listener->data);
    uv_tcp_t* handle = dk_client_accept(listener, status, kTag);
    if (handle == nullptr || f == nullptr) return;
    if (f->connection_count >= DK_CLIENT_DNS_MAX_CONNECTIONS) {
        dk_log(kTag, DK_LOG_WARN, "DNS clients over TCP at their bound (%zu): connection closed",
               DK_CLIENT_DNS_MAX_CONNECTIONS);
        dk_close_handle(handle);
        return;
    }
    auto* c = new (std::nothrow) connection{};
    uv_timer_t* idle = c != nullptr ? new (std::nothrow) uv_timer_t{} : nullptr;
    if (idle == nullptr) {
        delete c;
        dk_log(kTag, DK_LOG_ERR, "Out of memory for a DNS client over TCP");
        dk_close_handle(handle);
        return;
    }
    c->f = f;
    c->handle = handle;
    c->idle = idle;
    handle->data = c;
    uv_timer_init(f->loop, idle);
    idle->data = c;
    uv_timer_start(idle, on_connection_idle, kConnectionIdleMs, 0);
    c->next = f->connections;
    if (f->connections != nullptr) f->connections->prev = c;
    f->connections = c;
    ++f->connection_count;
    const int rc = uv_read_start(reinterpret_cast<uv_stream_t*>(handle), dk_client_alloc_read_buffer,
                                 on_connection_read);
    if (rc != 0) close_connection(c);
}

// The association's frame header for dns_upstream: the address form for a numeric
// address, the name form (the server looks it up) otherwise.
void set_upstream_frame(forwarder* f, const dk_client_config& config) {
    f->upstream = dk_udp_frame{};
    f->upstream.port = config.dns_upstream_port;
    sockaddr_storage numeric{};
    if (dk_client_parse_address(config.dns_upstream_host.c_str(), config.dns_upstream_port, &numeric) == 0) {
        if (numeric.ss_family == AF_INET) {
            f->upstream.type = DK_UDP_ADDRESS_IPV4;
            std::memcpy(f->upstream_address, &reinterpret_cast<sockaddr_in*>(&numeric)->sin_addr, 4);
        } else {
            f->upstream.type = DK_UDP_ADDRESS_IPV6;
            std::memcpy(f->upstream_address, &reinterpret_cast<sockaddr_in6*>(&numeric)->sin6_addr, 16);
        }
        f->upstream.address = f->upstream_address;
        return;
    }
    f->upstream.host = reinterpret_cast<const uint8_t*>(config.dns_upstream_host.data());
    f->upstream.host_length = config.dns_upstream_host.size();
}

}  // namespace

int dk_client_dns_start(dk_client* client, dk_client_dns_is_direct is_direct, void* arg) {
    const dk_client_config& config = client->config;
    auto* f = new (std::nothrow) forwarder{};
    if (f == nullptr) {
        dk_log("client_main", DK_LOG_ERR, "Out of memory");
        return UV_ENOMEM;
    }
    f->client = client;
    f->loop = client->loop;
    f->is_direct = is_direct;
    f->is_direct_arg = arg;
    f->cache.capacity = DK_CLIENT_DNS_CACHE_ENTRIES;
    set_upstream_frame(f, config);
    if (config.dns_direct_enabled) {
        f->have_direct =
            dk_client_parse_address(config.dns_direct_host.c_str(), config.dns_direct_port, &f->direct) == 0;
    }
    // TCP first, then UDP on the port TCP got, so that port 0 gives one port for both;
    // a port some other UDP socket holds is given back and another one tried.
    sockaddr_storage bound{};
    int rc = 0;
    for (int attempt = 0; attempt < kListenTries; ++attempt) {
        rc = dk_client_listen_tcp(f->loop, config.dns_host.c_str(), config.dns_port, &f->listener, f, on_connection,
                                  &bound);
        if (rc != 0) return rc;
        f->udp = new (std::nothrow) uv_udp_t{};
        if (f->udp == nullptr) {
            rc = UV_ENOMEM;
            break;
        }
        uv_udp_init(f->loop, f->udp);
        f->udp->data = f;
        rc = uv_udp_bind(f->udp, reinterpret_cast<sockaddr*>(&bound), 0);
        if (rc == 0) rc = uv_udp_recv_start(f->udp, on_udp_alloc, on_udp_read);
        if (rc == 0) break;
        dk_close_handle(f->udp);
        if (rc != UV_EADDRINUSE || config.dns_port != 0) break;
        dk_close_handle(f->listener);
    }
    if (rc != 0) {
        char text[64];
        dk_log("client_main", DK_LOG_ERR, "DNS forwarder cannot listen on UDP %s: %s",
               dk_client_address_text(reinterpret_cast<sockaddr*>(&bound), text), uv_strerror(rc));
        return rc;
    }
    char text[64];
    dk_log("client_main", DK_LOG_NOTIFY, "DNS forwarder listening on %s (UDP and TCP) -> %s:%u through the tunnel",
           dk_client_address_text(reinterpret_cast<sockaddr*>(&bound), text), config.dns_upstream_host.c_str(),
           config.dns_upstream_port);
    return 0;
}
