// The DNS forwarder's upstream side: UDP queries on the one association through the
// tunnel or on the direct socket, TCP queries on a tunnel or a direct connection of
// their own.
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "client/client.h"
#include "client/dns_internal.h"
#include "client/io.h"
#include "client/tunnel.h"
#include "crypto/crypto.h"
#include "log/log.h"
#include "protocol/protocol.h"
#include "util/lifetime.h"

namespace {

constexpr const char* kTag = DK_CLIENT_DNS_TAG;

// Declared ahead of their definitions further down; `extern` lets a namespace-scope const object
// be declared without being defined yet.
extern const dk_client_tunnel_events kAssociationEvents;
extern const dk_client_tunnel_events kExchangeEvents;

// --- UDP upstream: the association, or the direct socket ------------------------------

// A datagram from upstream on `way`: the query it answers ends, anything else is dropped.
void on_upstream_datagram(dk_client_dns_forwarder* f, dk_client_dns_route way, uint8_t* bytes, size_t length) {
    // Shorter than a header, there is no id to look up, and dk_dns_id reads the first two bytes.
    if (length < DK_DNS_HEADER) return;
    // Waiting queries are looked up by id separately for each route, so a datagram on the direct
    // socket is matched only against queries sent there.
    auto found = f->ids[way].find(dk_dns_id(bytes));
    if (found == f->ids[way].end()) {
        dk_log(kTag, DK_LOG_VERBOSE, "DNS answer with no query waiting for it dropped (%s)",
               DK_CLIENT_DNS_ROUTE_NAMES[way]);
        return;
    }
    dk_client_dns_query* q = found->second;
    dk_dns_answer read;
    // A mismatch only drops the datagram: the query stays waiting, so a stray or forged datagram
    // with the right id cannot end it.
    if (!dk_dns_answer_parse(bytes, length, q->question, &read)) {
        dk_log(kTag, DK_LOG_VERBOSE, "DNS answer that does not match its query dropped (%s)",
               DK_CLIENT_DNS_ROUTE_NAMES[way]);
        return;
    }
    dk_client_dns_answered(q, bytes, length, read);
}

// Builds one UDP frame from the forwarder's prepared upstream header (address or name form) with
// the query as its payload, in a stack buffer sized for the largest header plus one chunk.
void send_on_association(dk_client_dns_forwarder* f, dk_client_dns_query* q) {
    uint8_t frame[DK_UDP_FRAME_HEADER_MAX + DK_MAX_CHUNK_PAYLOAD];
    dk_udp_frame header = f->upstream;
    header.payload = q->message.data();
    header.payload_length = q->message.size();
    // The payload limit leaves room for the largest frame header, so header and payload together
    // fit in one chunk.
    if (q->message.size() > DK_MAX_CHUNK_PAYLOAD - DK_UDP_FRAME_HEADER_MAX) {
        dk_client_dns_fail(q, "too large for one UDP frame");
        return;
    }
    const size_t length = dk_udp_frame_build(&header, frame);
    // Marked sent before the attempt so that the ready loop in on_association_data never sends it
    // twice; a failed send ends the query anyway.
    q->sent = true;
    if (length == 0 || dk_client_tunnel_send_chunk(f->association, frame, length) != 0) {
        dk_client_dns_fail(q, "not sent on the UDP association");
    }
}

// Clearing both fields makes the next tunnel-route UDP query open a new association. Every UDP
// query on the tunnel route fails, sent or still waiting; TCP and direct queries are untouched.
// `next` is taken first because failing a query may take it off the list. The tunnel itself is
// closed by callers that still hold it.
void association_lost(dk_client_dns_forwarder* f, const char* why) {
    dk_log(kTag, DK_LOG_INFO, "DNS UDP association ended: %s", why);
    f->association = nullptr;
    f->association_ready = false;
    for (dk_client_dns_query* q = f->queries; q != nullptr;) {
        dk_client_dns_query* next = q->next;
        if (!q->over_tcp && q->way == DK_CLIENT_DNS_ROUTE_TUNNEL) dk_client_dns_fail(q, "the UDP association ended");
        q = next;
    }
}

// `data` holds `count` chunks laid end to end, chunk i being sizes[i] bytes; it is freed on
// return. The loop stops as soon as the association is gone.
void on_association_data(void* holder, dk_client_tunnel*, uint8_t* data, size_t, const int32_t* sizes,
                         uint32_t count) {
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(data, &std::free);
    auto* f = static_cast<dk_client_dns_forwarder*>(holder);
    size_t offset = 0;
    for (uint32_t i = 0; i < count && f->association != nullptr; ++i) {
        const auto size = static_cast<size_t>(sizes[i]);
        uint8_t* chunk = data + offset;
        offset += size;
        // The first chunk is the server's reply to the UDP request; any status but data ends the
        // association and fails its queries.
        if (!f->association_ready) {
            if (chunk[0] != DK_REPLY_STATUS_DATA) {
                // Kept because association_lost clears f->association before the tunnel is closed.
                dk_client_tunnel* tunnel = f->association;
                association_lost(f, "refused by the server");
                dk_client_tunnel_close(tunnel);
                return;
            }
            f->association_ready = true;
            // Queries that came before the server's status were left unsent; they go now, in list
            // order.
            for (dk_client_dns_query* q = f->queries; q != nullptr;) {
                dk_client_dns_query* next = q->next;
                if (!q->over_tcp && q->way == DK_CLIENT_DNS_ROUTE_TUNNEL && !q->sent) send_on_association(f, q);
                q = next;
            }
            continue;  // the status byte comes in a chunk of its own
        }
        dk_udp_reply frame;
        // A chunk that does not read as a UDP reply is skipped without ending anything.
        if (!dk_udp_reply_parse(chunk, size, &frame)) continue;
        // The payload points into `data`, which stays owned until this function returns.
        on_upstream_datagram(f, DK_CLIENT_DNS_ROUTE_TUNNEL, const_cast<uint8_t*>(frame.payload),
                             frame.payload_length);
    }
}

void on_association_eof(void* holder, dk_client_tunnel* tunnel) {
    association_lost(static_cast<dk_client_dns_forwarder*>(holder), "end of stream");
    dk_client_tunnel_close(tunnel);
}

void on_association_writes_done(void*, dk_client_tunnel*) {}

// The tunnel is already closed here, so only the forwarder's state is cleared.
void on_association_closed(void* holder, dk_client_tunnel*, dk_client_tunnel_error error, int) {
    association_lost(static_cast<dk_client_dns_forwarder*>(holder), dk_client_tunnel_error_text(error));
}

const dk_client_tunnel_events kAssociationEvents = {on_association_data, on_association_eof,
                                                    on_association_writes_done, on_association_closed};

// Compares family, port and address bytes only; an IPv6 scope id and flow info are not compared.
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
    auto* f = static_cast<dk_client_dns_forwarder*>(handle->data);
    // Only datagrams from the configured upstream address and port are read; the buffer is freed
    // on every path.
    if (f == nullptr || nread <= 0 || from == nullptr || !same_address(f->direct, from)) return;
    on_upstream_datagram(f, DK_CLIENT_DNS_ROUTE_DIRECT, reinterpret_cast<uint8_t*>(buf->base),
                         static_cast<size_t>(nread));
}

}  // namespace

// Sends a UDP query on its route, opening the association or the direct socket first
// when there is none. May end the query.
void dk_client_dns_send_udp(dk_client_dns_query* q) {
    dk_client_dns_forwarder* f = q->f;
    if (q->way == DK_CLIENT_DNS_ROUTE_DIRECT) {
        // The direct socket is made once and shared by all direct UDP queries; its receive
        // callback stays running for its life.
        if (f->direct_udp == nullptr) {
            f->direct_udp = new (std::nothrow) uv_udp_t{};
            if (f->direct_udp == nullptr) return dk_client_dns_fail(q, "out of memory");
            uv_udp_init(f->loop, f->direct_udp);
            f->direct_udp->data = f;
            sockaddr_storage any{};
            // The family follows the upstream address so that datagrams can be sent to it from
            // this socket.
            any.ss_family = f->direct.ss_family;  // address and port 0: any, one the system picks
            int rc = uv_udp_bind(f->direct_udp, reinterpret_cast<sockaddr*>(&any), 0);
            if (rc == 0) rc = uv_udp_recv_start(f->direct_udp, dk_client_dns_on_datagram_alloc, on_direct_read);
            // A socket that failed to bind or start receiving is closed, and this query fails with
            // libuv's text.
            if (rc != 0) {
                dk_close_handle(f->direct_udp);
                return dk_client_dns_fail(q, uv_strerror(rc));
            }
        }
        q->sent = true;
        dk_client_dns_send_datagram(f->direct_udp, reinterpret_cast<sockaddr*>(&f->direct), q->message.data(),
                                    q->message.size());
        return;
    }
    if (f->association == nullptr) {
        // The association is a tunnel carrying a UDP command with no host and port 0; the
        // destination travels in each frame's header instead.
        f->association = dk_client_open_tunnel(f->client);
        if (f->association == nullptr) return dk_client_dns_fail(q, "no tunnel");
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
    // Until the server's status arrives, the query waits unsent and on_association_data sends it.
    if (f->association_ready) send_on_association(f, q);
}

// --- TCP upstream: a tunnel of its own, or a direct connection -------------------------

namespace {

// Bytes of a TCP answer as they come (after the server's status byte on a tunnel).
// May end the query.
void on_answer_bytes(dk_client_dns_query* q, const uint8_t* data, size_t length) {
    // The total wanted is the 2-byte big-endian length prefix plus that many bytes; before the
    // prefix is in, anything up to the largest message is taken. Example: prefix 0x01 0x2C gives 2
    // + 300 = 302; with 290 bytes held and 40 arriving, only 12 are kept.
    const size_t want = q->answer.size() >= 2 ? 2 + (size_t{q->answer[0]} << 8 | q->answer[1]) : 2 + DK_DNS_MAX_MESSAGE;
    if (length > want - q->answer.size()) length = want - q->answer.size();  // nothing follows an answer we use
    // False when appending fails, which ends the query.
    if (!dk_client_guard(kTag, [&] { q->answer.insert(q->answer.end(), data, data + length); })) {
        return dk_client_dns_fail(q, "out of memory");
    }
    if (q->answer.size() < 2) return;
    const size_t whole = 2 + (size_t{q->answer[0]} << 8 | q->answer[1]);
    if (q->answer.size() < whole) return;
    dk_dns_answer read;
    // The prefix is skipped. Unlike on UDP, a mismatch fails the query, since this exchange
    // carries nothing but its answer.
    if (!dk_dns_answer_parse(q->answer.data() + 2, whole - 2, q->question, &read)) {
        return dk_client_dns_fail(q, "an answer that does not match the query");
    }
    dk_client_dns_answered(q, q->answer.data() + 2, whole - 2, read);
}

void on_exchange_data(void* holder, dk_client_tunnel*, uint8_t* data, size_t length, const int32_t*, uint32_t) {
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(data, &std::free);
    auto* q = static_cast<dk_client_dns_query*>(holder);
    size_t at = 0;
    // The server's reply is fed piece by piece into q->reply until it is complete; bytes after
    // reply.consumed in the same read already belong to the answer.
    if (!q->status_seen) {
        dk_reply reply;
        switch (dk_reply_feed(&q->reply, data, length, &reply)) {
            case DK_REPLY_NEED_MORE: return;
            case DK_REPLY_DATA: break;
            case DK_REPLY_ERROR: return dk_client_dns_fail(q, reply.text);
            default: return dk_client_dns_fail(q, "unexpected reply from the server");
        }
        q->status_seen = true;
        at = reply.consumed;
    }
    if (at < length) on_answer_bytes(q, data + at, length - at);
}

void on_exchange_eof(void* holder, dk_client_tunnel*) {
    dk_client_dns_fail(static_cast<dk_client_dns_query*>(holder), "end of stream");
}

void on_exchange_writes_done(void*, dk_client_tunnel*) {}

void on_exchange_closed(void* holder, dk_client_tunnel*, dk_client_tunnel_error error, int) {
    auto* q = static_cast<dk_client_dns_query*>(holder);
    q->tunnel = nullptr;  // closed by the tunnel itself
    dk_client_dns_fail(q, dk_client_tunnel_error_text(error));
}

const dk_client_tunnel_events kExchangeEvents = {on_exchange_data, on_exchange_eof, on_exchange_writes_done,
                                                 on_exchange_closed};

void on_stream_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    std::unique_ptr<char, decltype(&std::free)> owned(buf->base, &std::free);
    auto* q = static_cast<dk_client_dns_query*>(stream->data);
    if (q == nullptr || nread == 0) return;
    // A negative count, end of stream included, fails the query with libuv's text.
    if (nread < 0) return dk_client_dns_fail(q, uv_strerror(static_cast<int>(nread)));
    on_answer_bytes(q, reinterpret_cast<uint8_t*>(buf->base), static_cast<size_t>(nread));
}

void on_stream_connect(uv_connect_t* req, int status) noexcept {
    auto [record, q] = dk_adopt<dk_client_dns_query, dk_client_dns_connect_request>(req);
    if (q == nullptr) return;
    // The request has finished, so the query no longer points at it.
    q->connect = nullptr;
    if (status != 0) return dk_client_dns_fail(q, uv_strerror(status));
    auto* stream = reinterpret_cast<uv_stream_t*>(q->stream);
    // The query goes out length-framed, then reading starts; all received bytes go through
    // on_answer_bytes.
    dk_client_dns_send_framed(stream, q->message.data(), q->message.size());
    const int rc = uv_read_start(stream, dk_client_alloc_read_buffer, on_stream_read);
    if (rc != 0) dk_client_dns_fail(q, uv_strerror(rc));
}

}  // namespace

// Opens the query's TCP exchange and sends the query. May end the query.
void dk_client_dns_send_tcp(dk_client_dns_query* q) {
    dk_client_dns_forwarder* f = q->f;
    if (q->way == DK_CLIENT_DNS_ROUTE_DIRECT) {
        // Stream and connect request are allocated together; if either is missing, both are freed
        // and the query fails.
        q->stream = new (std::nothrow) uv_tcp_t{};
        q->connect = new (std::nothrow) dk_client_dns_connect_request{};
        if (q->stream == nullptr || q->connect == nullptr) {
            delete q->connect;
            q->connect = nullptr;
            delete q->stream;
            q->stream = nullptr;
            return dk_client_dns_fail(q, "out of memory");
        }
        uv_tcp_init(f->loop, q->stream);
        q->stream->data = q;
        q->connect->req.data = q;
        const int rc = uv_tcp_connect(&q->connect->req, q->stream, reinterpret_cast<sockaddr*>(&f->direct),
                                      on_stream_connect);
        if (rc != 0) {
            delete q->connect;
            q->connect = nullptr;
            return dk_client_dns_fail(q, uv_strerror(rc));
        }
        return;
    }
    // A tunnel of its own with a CONNECT to dns_upstream; the length-prefixed query follows the
    // request header in the same send.
    q->tunnel = dk_client_open_tunnel(f->client);
    if (q->tunnel == nullptr) return dk_client_dns_fail(q, "no tunnel");
    dk_client_tunnel_set_holder(q->tunnel, &kExchangeEvents, q);
    const dk_client_config& config = f->client->config;
    std::vector<uint8_t> request;
    // Sized for the largest request header plus the prefix and the query; the header's real length
    // is known only once it is built.
    if (!dk_client_guard(kTag, [&] { request.resize(DK_REQUEST_MAX + 2 + q->message.size()); })) {
        return dk_client_dns_fail(q, "out of memory");
    }
    const size_t header = dk_request_build(DK_COMMAND_CONNECT, "", config.dns_upstream_host,
                                           config.dns_upstream_port, request.data());
    // Two-byte big-endian length prefix, as for DNS over TCP: a 45-byte query gives 0x00 0x2D.
    request[header] = static_cast<uint8_t>(q->message.size() >> 8);
    request[header + 1] = static_cast<uint8_t>(q->message.size());
    std::memcpy(request.data() + header + 2, q->message.data(), q->message.size());
    // A header length of 0 means the request could not be built.
    if (header == 0 || dk_client_tunnel_send(q->tunnel, request.data(), header + 2 + q->message.size()) != 0) {
        dk_client_dns_fail(q, "not sent on the tunnel");
    }
}

// The association's frame header for dns_upstream: the address form for a numeric
// address, the name form (the server looks it up) otherwise.
void dk_client_dns_set_upstream_frame(dk_client_dns_forwarder* f, const dk_client_config& config) {
    // Reset first so no field from an earlier configuration, such as a host left set, stays in the
    // frame.
    f->upstream = dk_udp_frame{};
    f->upstream.port = config.dns_upstream_port;
    sockaddr_storage numeric{};
    if (dk_client_parse_address(config.dns_upstream_host.c_str(), config.dns_upstream_port, &numeric) == 0) {
        if (numeric.ss_family == AF_INET) {
            f->upstream.type = DK_UDP_ADDRESS_IPV4;
            // Copied into the forwarder so that the frame's address stays valid after `numeric`
            // goes out of scope.
            std::memcpy(f->upstream_address, &reinterpret_cast<sockaddr_in*>(&numeric)->sin_addr, 4);
        } else {
            f->upstream.type = DK_UDP_ADDRESS_IPV6;
            std::memcpy(f->upstream_address, &reinterpret_cast<sockaddr_in6*>(&numeric)->sin6_addr, 16);
        }
        f->upstream.address = f->upstream_address;
        return;
    }
    // The name form points into the configuration's string and stays valid only while that string
    // lives unchanged.
    f->upstream.host = reinterpret_cast<const uint8_t*>(config.dns_upstream_host.data());
    f->upstream.host_length = config.dns_upstream_host.size();
}
