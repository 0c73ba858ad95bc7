// A query lives from the moment it is read (and neither answered from the cache nor
// refused at the bound) until its answer, its failure or its timeout, whichever
// comes first; each of those calls end_query, the single teardown. A query in
// flight is in the forwarder's list and, while it waits for a UDP answer, in the map
// of upstream ids of its route. Its asker is a UDP address or a TCP connection; a
// connection that goes first only clears the back-pointers of its queries.
#include "client/dns.h"

#include <sodium.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "client/client.h"
#include "client/dns_internal.h"
#include "client/dns_message.h"
#include "client/io.h"
#include "client/tunnel.h"
#include "log/log.h"
#include "util/lifetime.h"

namespace {

constexpr const char* kTag = DK_CLIENT_DNS_TAG;
// Random upstream ids tried before a UDP query gives up (with 65536 ids and at most
// dns_max_queries taken, one try nearly always does).
constexpr int kIdTries = 32;
// Ports the system picks for TCP tried for UDP too (a listen port of 0), before giving up.
constexpr int kListenTries = 16;

uint64_t now_ms(const dk_client_dns_forwarder* f) { return uv_now(f->loop); }

// --- the single teardown ------------------------------------------------------------

void end_query(dk_client_dns_query* q) {
    dk_client_dns_forwarder* f = q->f;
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

}  // namespace

// Answers SERVFAIL and ends the query.
void dk_client_dns_fail(dk_client_dns_query* q, const char* why) {
    dk_log(kTag, DK_LOG_VERBOSE, "DNS query for %s (type %u) failed: %s", q->question.name.c_str(), q->question.type,
           why);
    if (!q->over_tcp || q->conn != nullptr) {
        dk_dns_set_id(q->message.data(), q->question.id);
        dk_client_dns_reply_servfail(q->f, reinterpret_cast<sockaddr*>(&q->asker), q->conn, q->message.data(),
                                     q->question);
    }
    end_query(q);
}

// An answer read against the query: cached, handed to the asker with the asker's
// id, and the query ends. `answer` is writable (its id is rewritten).
void dk_client_dns_answered(dk_client_dns_query* q, uint8_t* answer, size_t length, const dk_dns_answer& read) {
    dk_client_dns_forwarder* f = q->f;
    (void)dk_dns_cache_put(&f->cache, q->question, answer, length, read, now_ms(f));
    dk_log(kTag, DK_LOG_VERBOSE, "DNS %s (type %u) answered via %s%s: rcode %u, %zu bytes%s",
           q->question.name.c_str(), q->question.type, DK_CLIENT_DNS_ROUTE_NAMES[q->way],
           q->over_tcp ? " over TCP" : "", read.rcode, length, read.truncated ? ", truncated" : "");
    dk_dns_set_id(answer, q->question.id);
    dk_client_dns_reply_to_asker(q, answer, length);
    end_query(q);
}

namespace {

// --- queries --------------------------------------------------------------------------

void on_query_timeout(uv_timer_t* timer) noexcept {
    auto* q = static_cast<dk_client_dns_query*>(timer->data);
    if (q != nullptr) dk_client_dns_fail(q, "timed out");
}

// A fresh upstream id; for a UDP query one that no other query of its route holds.
bool pick_id(dk_client_dns_query* q) {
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

}  // namespace

// A query as read from an asker (`conn` null: over UDP from `from`). Answered from
// the cache, refused at the bound, or sent on its way.
void dk_client_dns_take_query(dk_client_dns_forwarder* f, const uint8_t* bytes, size_t length, const sockaddr* from,
                              dk_client_dns_connection* conn) {
    auto* q = new (std::nothrow) dk_client_dns_query{};
    if (q == nullptr) {
        dk_log(kTag, DK_LOG_ERR, "Out of memory, DNS query dropped");
        return;
    }
    std::unique_ptr<dk_client_dns_query> held(q);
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
        dk_client_dns_reply(f, asker, conn, cached.data(), cached.size());
        return;
    }
    const size_t bound = f->client->config.dns_max_queries;
    if (f->in_flight >= bound) {
        dk_log(kTag, DK_LOG_WARN, "DNS queries in flight at their bound (%zu): SERVFAIL", bound);
        dk_client_dns_reply_servfail(f, asker, conn, bytes, q->question);
        return;
    }
    const bool direct = f->is_direct != nullptr && f->is_direct(f->is_direct_arg, q->question.name.c_str());
    if (direct && !f->have_direct) {
        // Only after a SIGHUP brought the first direct rules: start-up refuses them without dns_direct.
        dk_log(kTag, DK_LOG_WARN, "A direct rule takes %s but dns_direct is not set: asked through the tunnel",
               q->question.name.c_str());
    }
    q->way = direct && f->have_direct ? DK_CLIENT_DNS_ROUTE_DIRECT : DK_CLIENT_DNS_ROUTE_TUNNEL;
    if (!dk_client_guard(kTag, [&] { q->message.assign(bytes, bytes + length); }) || !pick_id(q)) {
        dk_client_dns_reply_servfail(f, asker, conn, bytes, q->question);
        return;
    }
    dk_dns_set_id(q->message.data(), q->upstream_id);
    q->timer = new (std::nothrow) uv_timer_t{};
    if (q->timer == nullptr) {
        if (q->in_map) f->ids[q->way].erase(q->upstream_id);
        dk_client_dns_reply_servfail(f, asker, conn, bytes, q->question);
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
           DK_CLIENT_DNS_ROUTE_NAMES[q->way], q->over_tcp ? " over TCP" : "");
    if (q->over_tcp) {
        dk_client_dns_send_tcp(q);
    } else {
        dk_client_dns_send_udp(q);
    }
}

int dk_client_dns_start(dk_client* client, dk_client_dns_is_direct is_direct, void* arg) {
    const dk_client_config& config = client->config;
    auto* f = new (std::nothrow) dk_client_dns_forwarder{};
    if (f == nullptr) {
        dk_log("client_main", DK_LOG_ERR, "Out of memory");
        return UV_ENOMEM;
    }
    f->client = client;
    f->loop = client->loop;
    f->is_direct = is_direct;
    f->is_direct_arg = arg;
    f->cache.capacity = DK_CLIENT_DNS_CACHE_ENTRIES;
    dk_client_dns_set_upstream_frame(f, config);
    if (config.dns_direct_enabled) {
        f->have_direct =
            dk_client_parse_address(config.dns_direct_host.c_str(), config.dns_direct_port, &f->direct) == 0;
    }
    // TCP first, then UDP on the port TCP got, so that port 0 gives one port for both;
    // a port some other UDP socket holds is given back and another one tried.
    sockaddr_storage bound{};
    int rc = 0;
    for (int attempt = 0; attempt < kListenTries; ++attempt) {
        rc = dk_client_listen_tcp(f->loop, config.dns_host.c_str(), config.dns_port, &f->listener, f,
                                  dk_client_dns_on_connection, &bound);
        if (rc != 0) return rc;
        f->udp = new (std::nothrow) uv_udp_t{};
        if (f->udp == nullptr) {
            rc = UV_ENOMEM;
            break;
        }
        uv_udp_init(f->loop, f->udp);
        f->udp->data = f;
        rc = uv_udp_bind(f->udp, reinterpret_cast<sockaddr*>(&bound), 0);
        if (rc == 0) rc = uv_udp_recv_start(f->udp, dk_client_dns_on_datagram_alloc, dk_client_dns_on_udp_read);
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
