// The askers' side of the DNS forwarder: queries read from the UDP socket and from
// TCP connections, and answers written back to them.
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "client/client.h"
#include "client/dns_internal.h"
#include "client/io.h"
#include "log/log.h"
#include "relay/writes.h"
#include "util/lifetime.h"

namespace {

constexpr const char* kTag = DK_CLIENT_DNS_TAG;
constexpr size_t kMaxDatagram = 65536;
// Answer bytes waiting to be written to one TCP asker; past this the connection is
// closed (an asker that does not read).
constexpr size_t kMaxConnectionQueue = 256 * 1024;
// A TCP asker with no query in flight is closed after this long without a query.
constexpr uint64_t kConnectionIdleMs = 10000;

struct datagram_request {
    uv_udp_send_t req;
    uint8_t* bytes;
};
void dk_record_free(datagram_request* record) {
    std::free(record->bytes);
    delete record;
}

void on_connection_idle(uv_timer_t* timer) noexcept;

void on_datagram_sent(uv_udp_send_t* req, int) noexcept { auto [record, owner] = dk_adopt<void, datagram_request>(req); }

}  // namespace

// --- answers to askers ------------------------------------------------------------

// Sends a copy of `length` bytes from `socket` to `to`; a failure drops it (UDP).
void dk_client_dns_send_datagram(uv_udp_t* socket, const sockaddr* to, const uint8_t* bytes, size_t length) {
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
void dk_client_dns_send_framed(uv_stream_t* stream, const uint8_t* bytes, size_t length) {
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
void dk_client_dns_reply(dk_client_dns_forwarder* f, const sockaddr* asker, dk_client_dns_connection* conn,
                         const uint8_t* bytes, size_t length) {
    if (conn == nullptr) {
        dk_client_dns_send_datagram(f->udp, asker, bytes, length);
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
    dk_client_dns_send_framed(reinterpret_cast<uv_stream_t*>(conn->handle), bytes, length);
}

void dk_client_dns_reply_servfail(dk_client_dns_forwarder* f, const sockaddr* asker, dk_client_dns_connection* conn,
                                  const uint8_t* query_bytes, const dk_dns_question& question) {
    uint8_t stack[512];
    std::unique_ptr<uint8_t[]> heap;
    uint8_t* out = stack;
    if (question.question_end > sizeof stack) {
        heap.reset(new (std::nothrow) uint8_t[question.question_end]);
        if (heap == nullptr) return;
        out = heap.get();
    }
    dk_client_dns_reply(f, asker, conn, out, dk_dns_servfail(query_bytes, question, out));
}

// The asker of a query: its UDP address, or its TCP connection while that lasts.
void dk_client_dns_reply_to_asker(dk_client_dns_query* q, const uint8_t* bytes, size_t length) {
    if (q->over_tcp && q->conn == nullptr) return;
    dk_client_dns_reply(q->f, reinterpret_cast<sockaddr*>(&q->asker), q->conn, bytes, length);
}

// --- askers ---------------------------------------------------------------------------

void dk_client_dns_on_datagram_alloc(uv_handle_t*, size_t, uv_buf_t* buf) noexcept {
    buf->base = static_cast<char*>(std::malloc(kMaxDatagram));
    buf->len = buf->base != nullptr ? kMaxDatagram : 0;
}

void dk_client_dns_on_udp_read(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* from,
                               unsigned) noexcept {
    std::unique_ptr<char, decltype(&std::free)> owned(buf->base, &std::free);
    auto* f = static_cast<dk_client_dns_forwarder*>(handle->data);
    if (f == nullptr || nread <= 0 || from == nullptr) return;
    dk_client_dns_take_query(f, reinterpret_cast<uint8_t*>(buf->base), static_cast<size_t>(nread), from, nullptr);
}

namespace {

void close_connection(dk_client_dns_connection* c) {
    dk_client_dns_forwarder* f = c->f;
    for (dk_client_dns_query* q = f->queries; q != nullptr; q = q->next) {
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
    auto* c = static_cast<dk_client_dns_connection*>(timer->data);
    if (c == nullptr) return;
    if (c->open_queries > 0 && !c->overrun) {
        uv_timer_start(timer, on_connection_idle, kConnectionIdleMs, 0);
        return;
    }
    close_connection(c);
}

void on_connection_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    std::unique_ptr<char, decltype(&std::free)> owned(buf->base, &std::free);
    auto* c = static_cast<dk_client_dns_connection*>(stream->data);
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
        dk_client_dns_take_query(c->f, c->in.data() + at + 2, length, nullptr, c);
        at += 2 + length;
    }
    c->in.erase(c->in.begin(), c->in.begin() + static_cast<std::ptrdiff_t>(at));
    if (c->overrun) uv_timer_start(c->idle, on_connection_idle, 0, 0);
}

}  // namespace

void dk_client_dns_on_connection(uv_stream_t* listener, int status) noexcept {
    auto* f = static_cast<dk_client_dns_forwarder*>(listener->data);
    uv_tcp_t* handle = dk_client_accept(listener, status, kTag);
    if (handle == nullptr || f == nullptr) return;
    if (f->connection_count >= DK_CLIENT_DNS_MAX_CONNECTIONS) {
        dk_log(kTag, DK_LOG_WARN, "DNS clients over TCP at their bound (%zu): connection closed",
               DK_CLIENT_DNS_MAX_CONNECTIONS);
        dk_close_handle(handle);
        return;
    }
    auto* c = new (std::nothrow) dk_client_dns_connection{};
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
