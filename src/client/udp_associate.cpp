// An association lives from the UDP ASSOCIATE request to the end of its control
// connection or of its tunnel, whichever comes first. Stages: the tunnel's status
// byte is awaited (datagrams are queued, up to kMaxQueued), then datagrams flow
// both ways, one chunk per frame.
#include "client/udp_associate.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "client/client.h"
#include "client/io.h"
#include "client/servers.h"
#include "client/socks5_internal.h"
#include "client/tunnel.h"
#include "client/udp_associate_internal.h"
#include "crypto/crypto.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "protocol/protocol.h"
#include "util/lifetime.h"

long dk_udp_socks_to_frame(const uint8_t* in, size_t length, uint8_t* out) {
    if (length < 4 || in[2] != 0) return -1;  // fragments are not supported (RFC 1928: drop)
    dk_udp_frame frame{};
    size_t header;
    switch (in[3]) {
        case 1:
            frame.type = DK_UDP_ADDRESS_IPV4;
            header = 4 + 4 + 2;
            break;
        case 4:
            frame.type = DK_UDP_ADDRESS_IPV6;
            header = 4 + 16 + 2;
            break;
        case 3:
            if (length < 5 || in[4] == 0) return -1;
            header = 5 + in[4] + 2;
            frame.host = in + 5;
            frame.host_length = in[4];
            break;
        default: return -1;
    }
    if (length < header) return -1;
    // The server refuses a name-form frame without data.
    if (frame.type == 0 && length == header) return -1;
    frame.address = in + 4;
    frame.port = static_cast<uint16_t>(in[header - 2] << 8 | in[header - 1]);
    frame.payload = in + header;
    frame.payload_length = length - header;
    return static_cast<long>(dk_udp_frame_build(&frame, out));
}

long dk_udp_frame_to_socks(const uint8_t* in, size_t length, uint8_t* out) {
    dk_udp_reply frame;
    if (!dk_udp_reply_parse(in, length, &frame)) return -1;
    out[0] = 0;
    out[1] = 0;
    out[2] = 0;
    out[3] = frame.type == DK_UDP_ADDRESS_IPV4 ? 1 : 4;
    std::memcpy(out + 4, in + 1, length - 1);  // address, port, data as they stand
    return static_cast<long>(length + 3);
}

namespace {

// Datagrams that wait for the server's status byte.
constexpr size_t kMaxQueued = 64;
// Beyond this many bytes waiting for the server, datagrams are dropped: UDP has no
// flow control of its own.
constexpr size_t kMaxTunnelQueue = 4 * 1024 * 1024;
constexpr size_t kMaxDatagram = 65536;
// Bytes the socket of direct datagrams may hold unsent; beyond, a datagram is dropped
// (counted as not sent).
constexpr size_t kMaxDirectQueue = 4 * 1024 * 1024;

// A datagram to the SOCKS client; nobody waits for it (req.data stays null).
struct udp_send_request {
    uv_udp_send_t req;
    uint8_t* bytes;
};
void dk_record_free(udp_send_request* record) {
    std::free(record->bytes);
    delete record;
}

struct association {
    uint64_t id;
    char tag[40];
    dk_client* client;
    uv_tcp_t* control;
    uv_udp_t* udp;
    dk_client_tunnel* tunnel;
    dk_client_server* server;  // the server `tunnel` leads to
    bool ready;                // set by on_tunnel_data when the server's status byte arrives; never cleared
    bool retried;              // set when a tunnel failed before the status byte and was replaced; never cleared
    sockaddr_storage control_peer;
    sockaddr_storage peer;  // where the SOCKS client sends from
    bool have_peer;         // set by on_udp_read at the SOCKS client's first datagram; never cleared
    std::vector<std::vector<uint8_t>> queue;
    // Datagrams a direct rule sends from the client's own socket, one per family,
    // opened at the first such datagram; what comes back goes to the SOCKS client.
    uv_udp_t* direct[2];
    uint64_t blocked;  // datagrams dropped by a block rule
    uint64_t unsent;   // direct datagrams to a name (never looked up per datagram) or not sent
};

uint64_t g_next_association_id = 0;

void close_association(association* a) {
    if (a->blocked > 0 || a->unsent > 0) {
        dk_log(a->tag, DK_LOG_INFO, "UDP association: %lu datagrams blocked by the rules, %lu direct ones not sent",
               static_cast<unsigned long>(a->blocked), static_cast<unsigned long>(a->unsent));
    }
    dk_log(a->tag, DK_LOG_VERBOSE, "UDP association closed");
    dk_close_handle(a->direct[0]);
    dk_close_handle(a->direct[1]);
    ++g_client_metrics.requests[DK_CLIENT_PORT_UDP][!a->ready    ? DK_CLIENT_RESULT_FAILED
                                                    : a->retried ? DK_CLIENT_RESULT_RETRIED
                                                                 : DK_CLIENT_RESULT_OK];
    if (a->tunnel != nullptr) {
        dk_client_tunnel_close(a->tunnel);
        a->tunnel = nullptr;
    }
    dk_close_handle(a->udp);
    dk_close_handle(a->control);
    delete a;
}

void send_frame(association* a, const uint8_t* frame, size_t length) {
    if (dk_client_tunnel_queued(a->tunnel) > kMaxTunnelQueue) {
        dk_log(a->tag, DK_LOG_TRACE, "Tunnel busy, UDP datagram dropped");
        return;
    }
    if (dk_client_tunnel_send_chunk(a->tunnel, frame, length) != 0) {
        dk_log(a->tag, DK_LOG_WARN, "UDP datagram of %zu bytes not sent", length);
        return;
    }
    g_client_metrics.bytes[DK_METRICS_UP] += length;  // the datagram in its frame
}

bool same_host(const sockaddr_storage& x, const sockaddr* y) {
    if (x.ss_family != y->sa_family) return false;
    if (y->sa_family == AF_INET) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in*>(&x)->sin_addr,
                           &reinterpret_cast<const sockaddr_in*>(y)->sin_addr, 4) == 0;
    }
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&x)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(y)->sin6_addr, 16) == 0;
}

void on_udp_sent(uv_udp_send_t* req, int) noexcept { auto [record, owner] = dk_adopt<void, udp_send_request>(req); }

void on_udp_alloc(uv_handle_t*, size_t, uv_buf_t* buf) noexcept {
    buf->base = static_cast<char*>(std::malloc(kMaxDatagram));
    buf->len = buf->base != nullptr ? kMaxDatagram : 0;
}

void deliver(association* a, const uint8_t* frame, size_t length);

// A datagram from a direct destination: to the SOCKS client as the server's frames
// would bring it (type, address, port, data).
void on_direct_read(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* from, unsigned) noexcept {
    std::unique_ptr<char, decltype(&std::free)> owned(buf->base, &std::free);
    auto* a = static_cast<association*>(handle->data);
    if (a == nullptr || nread < 0 || from == nullptr) return;
    const bool v4 = from->sa_family == AF_INET;
    const size_t address = v4 ? 4 : 16;
    std::vector<uint8_t> frame;
    if (!dk_client_guard(a->tag, [&] { frame.resize(1 + address + 2 + static_cast<size_t>(nread)); })) return;
    frame[0] = v4 ? DK_UDP_ADDRESS_IPV4 : DK_UDP_ADDRESS_IPV6;
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(from);
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(from);
    std::memcpy(frame.data() + 1, v4 ? static_cast<const void*>(&in4->sin_addr) : &in6->sin6_addr, address);
    std::memcpy(frame.data() + 1 + address, v4 ? &in4->sin_port : &in6->sin6_port, 2);
    std::memcpy(frame.data() + 1 + address + 2, buf->base, static_cast<size_t>(nread));
    deliver(a, frame.data(), frame.size());
}

// Sends a SOCKS datagram's payload from the association's direct socket; false when
// it could not go (counted by the caller).
bool send_direct(association* a, const uint8_t* in, size_t length) {
    sockaddr_storage to{};
    size_t header = 0;
    if (in[3] == 1) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
        v4->sin_family = AF_INET;
        std::memcpy(&v4->sin_addr, in + 4, 4);
        std::memcpy(&v4->sin_port, in + 8, 2);
        header = 10;
    } else if (in[3] == 4) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
        v6->sin6_family = AF_INET6;
        std::memcpy(&v6->sin6_addr, in + 4, 16);
        std::memcpy(&v6->sin6_port, in + 20, 2);
        header = 22;
    } else {
        return false;
    }
    const int slot = to.ss_family == AF_INET ? 0 : 1;
    if (a->direct[slot] == nullptr) {
        a->direct[slot] = new (std::nothrow) uv_udp_t{};
        if (a->direct[slot] == nullptr) return false;
        uv_udp_init(a->client->loop, a->direct[slot]);
        a->direct[slot]->data = a;
        sockaddr_storage any{};
        any.ss_family = to.ss_family;
        if (uv_udp_bind(a->direct[slot], reinterpret_cast<sockaddr*>(&any), 0) != 0 ||
            uv_udp_recv_start(a->direct[slot], on_udp_alloc, on_direct_read) != 0) {
            dk_close_handle(a->direct[slot]);
            return false;
        }
    }
    if (uv_udp_get_send_queue_size(a->direct[slot]) > kMaxDirectQueue) return false;
    auto* bytes = static_cast<uint8_t*>(std::malloc(length - header + 1));
    auto* request = bytes != nullptr ? new (std::nothrow) udp_send_request{{}, bytes} : nullptr;
    if (request == nullptr) {
        std::free(bytes);
        return false;
    }
    std::memcpy(bytes, in + header, length - header);
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(bytes), static_cast<unsigned>(length - header));
    if (uv_udp_send(&request->req, a->direct[slot], &buf, 1, reinterpret_cast<sockaddr*>(&to), on_udp_sent) != 0) {
        dk_record_free(request);
        return false;
    }
    return true;
}

// What the rules say for a well-formed SOCKS datagram's destination.
dk_rule_action datagram_rule(association* a, const uint8_t* in) {
    char host[256];
    size_t port_at = 0;
    if (in[3] == 1) {
        inet_ntop(AF_INET, in + 4, host, sizeof host);
        port_at = 8;
    } else if (in[3] == 4) {
        inet_ntop(AF_INET6, in + 4, host, sizeof host);
        port_at = 20;
    } else {
        std::memcpy(host, in + 5, in[4]);
        host[in[4]] = '\0';
        port_at = 5 + in[4];
    }
    const auto port = static_cast<uint16_t>(in[port_at] << 8 | in[port_at + 1]);
    return dk_rules_match(a->client->rules.get(), host, port);
}

void on_udp_read(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* from, unsigned) noexcept {
    std::unique_ptr<char, decltype(&std::free)> owned(buf->base, &std::free);
    auto* a = static_cast<association*>(handle->data);
    if (a == nullptr || nread <= 0 || from == nullptr) return;
    // Only the host of the control connection may use the association.
    if (!same_host(a->control_peer, from)) return;
    std::memcpy(&a->peer, from, from->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    a->have_peer = true;
    std::vector<uint8_t> frame;
    if (!dk_client_guard(a->tag, [&] { frame.resize(static_cast<size_t>(nread) + 2); })) return;
    const long length =
        dk_udp_socks_to_frame(reinterpret_cast<const uint8_t*>(buf->base), static_cast<size_t>(nread), frame.data());
    if (length < 0) {
        dk_log(a->tag, DK_LOG_VERBOSE, "SOCKS5 UDP datagram dropped (fragment or malformed)");
        return;
    }
    if (static_cast<size_t>(length) > DK_MAX_CHUNK_PAYLOAD) {
        dk_log(a->tag, DK_LOG_WARN, "UDP datagram of %ld bytes too large for one chunk, dropped", length);
        return;
    }
    frame.resize(static_cast<size_t>(length));
    if (a->client->rules != nullptr) {
        const auto* in = reinterpret_cast<const uint8_t*>(buf->base);
        switch (datagram_rule(a, in)) {
            case DK_RULE_PROXY: break;
            case DK_RULE_BLOCK: ++a->blocked; return;
            case DK_RULE_DIRECT:
                if (!send_direct(a, in, static_cast<size_t>(nread))) ++a->unsent;
                return;
        }
    }
    if (a->ready) {
        send_frame(a, frame.data(), frame.size());
    } else if (a->queue.size() < kMaxQueued) {
        // Dropped when out of memory, as when the queue is full.
        (void)dk_client_guard(a->tag, [&] { a->queue.push_back(std::move(frame)); });
    }
}

void deliver(association* a, const uint8_t* frame, size_t length) {
    if (!a->have_peer) return;
    auto* bytes = static_cast<uint8_t*>(std::malloc(length + 3));
    if (bytes == nullptr) {
        dk_log(a->tag, DK_LOG_ERR, "Out of memory, UDP datagram dropped");
        return;
    }
    const long socks_length = dk_udp_frame_to_socks(frame, length, bytes);
    if (socks_length < 0) {
        std::free(bytes);
        dk_log(a->tag, DK_LOG_WARN, "Malformed UDP frame from the server");
        return;
    }
    auto* request = new (std::nothrow) udp_send_request{{}, bytes};
    if (request == nullptr) {
        std::free(bytes);
        dk_log(a->tag, DK_LOG_ERR, "Out of memory, UDP datagram dropped");
        return;
    }
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(bytes), static_cast<unsigned>(socks_length));
    const int rc = uv_udp_send(&request->req, a->udp, &buf, 1, reinterpret_cast<sockaddr*>(&a->peer), on_udp_sent);
    if (rc != 0) {
        dk_log(a->tag, DK_LOG_WARN, "UDP send to the SOCKS client failed: %s", uv_strerror(rc));
        dk_record_free(request);
        return;
    }
    g_client_metrics.bytes[DK_METRICS_DOWN] += static_cast<uint64_t>(socks_length);
}

void on_tunnel_data(void* holder, dk_client_tunnel*, uint8_t* data, size_t, const int32_t* sizes, uint32_t count) {
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(data, &std::free);
    auto* a = static_cast<association*>(holder);
    size_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const auto size = static_cast<size_t>(sizes[i]);
        const uint8_t* chunk = data + offset;
        offset += size;
        if (!a->ready) {
            if (chunk[0] != DK_REPLY_STATUS_DATA) {
                dk_log(a->tag, DK_LOG_WARN, "UDP association refused by the server (status %u)", chunk[0]);
                close_association(a);
                return;
            }
            a->ready = true;
            dk_log(a->tag, DK_LOG_VERBOSE, "UDP association ready, %zu queued datagrams", a->queue.size());
            for (const auto& frame : a->queue) send_frame(a, frame.data(), frame.size());
            a->queue.clear();
            continue;  // the status byte comes in a chunk of its own
        }
        deliver(a, chunk, size);
    }
}

void on_tunnel_eof(void* holder, dk_client_tunnel*) {
    auto* a = static_cast<association*>(holder);
    dk_log(a->tag, DK_LOG_WARN, "End of stream on a UDP association");
    close_association(a);
}

void on_tunnel_writes_done(void*, dk_client_tunnel*) {}

// A fresh tunnel to `a->server` carrying the UDP request; a libuv error when none.
int open_udp_tunnel(association* a);

void on_tunnel_closed(void* holder, dk_client_tunnel*, dk_client_tunnel_error error, int) {
    auto* a = static_cast<association*>(holder);
    a->tunnel = nullptr;
    dk_client_servers* servers = a->client->servers;
    if (!a->ready && !a->retried && dk_client_servers_count(servers) > 1) {
        // Before the status byte the datagrams are still queued here: another server
        // can take the association over.
        a->retried = true;
        ++g_client_metrics.retries;
        dk_client_servers_failed(servers, a->server);
        a->server = dk_client_servers_next(servers, a->server);
        dk_log(a->tag, DK_LOG_INFO, "UDP tunnel failed (%s), trying %s", dk_client_tunnel_error_text(error),
               dk_client_server_name(a->server));
        if (open_udp_tunnel(a) == 0) return;
    }
    dk_log(a->tag, DK_LOG_WARN, "UDP association lost its tunnel: %s", dk_client_tunnel_error_text(error));
    close_association(a);
}

constexpr dk_client_tunnel_events kTunnelEvents = {on_tunnel_data, on_tunnel_eof, on_tunnel_writes_done, on_tunnel_closed};

int open_udp_tunnel(association* a) {
    a->tunnel = dk_client_server_open_tunnel(a->server);  // never a pooled one: it stays UDP for good
    if (a->tunnel == nullptr) return UV_ECONNREFUSED;
    dk_client_tunnel_set_holder(a->tunnel, &kTunnelEvents, a);
    uint8_t request[DK_REQUEST_MAX];
    return dk_client_tunnel_send(a->tunnel, request, dk_request_build(DK_COMMAND_UDP, "", "", 0, request));
}

// The control connection carries nothing more; its end ends the association.
void on_control_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    std::free(buf->base);
    auto* a = static_cast<association*>(stream->data);
    if (a == nullptr || nread >= 0) return;
    dk_log(a->tag, DK_LOG_VERBOSE, "SOCKS5 control connection ended: %s", uv_err_name(static_cast<int>(nread)));
    close_association(a);
}

void refuse(uv_tcp_t* control) {
    uint8_t reply[22];
    const size_t length = dk_socks5_build_reply(DK_SOCKS5_REP_FAILURE, nullptr, reply);
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(reply), static_cast<unsigned>(length));
    (void)uv_try_write(reinterpret_cast<uv_stream_t*>(control), &buf, 1);
    dk_close_handle(control);
}

}  // namespace

void dk_udp_associate_start(dk_client* client, uv_tcp_t* control) {
    sockaddr_storage local{};
    int length = sizeof local;
    sockaddr_storage peer{};
    int peer_length = sizeof peer;
    if (uv_tcp_getsockname(control, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        uv_tcp_getpeername(control, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
        refuse(control);
        return;
    }
    auto* a = new (std::nothrow) association{};
    if (a == nullptr) {
        dk_log("client_udp", DK_LOG_ERR, "UDP association failed: %s", uv_strerror(UV_ENOMEM));
        refuse(control);
        return;
    }
    a->id = ++g_next_association_id;
    std::snprintf(a->tag, sizeof a->tag, "client_udp-%lu", static_cast<unsigned long>(a->id));
    a->client = client;
    a->control = control;
    control->data = a;
    a->control_peer = peer;

    // The UDP socket listens where the SOCKS client reached us, on a port of its own.
    if (local.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
    } else {
        reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
    }
    a->udp = new (std::nothrow) uv_udp_t{};
    int rc = UV_ENOMEM;
    if (a->udp != nullptr) {
        uv_udp_init(client->loop, a->udp);
        a->udp->data = a;
        rc = uv_udp_bind(a->udp, reinterpret_cast<sockaddr*>(&local), 0);
    }
    sockaddr_storage bound{};
    length = sizeof bound;
    if (rc == 0) rc = uv_udp_getsockname(a->udp, reinterpret_cast<sockaddr*>(&bound), &length);
    if (rc == 0) rc = uv_udp_recv_start(a->udp, on_udp_alloc, on_udp_read);
    if (rc == 0) {
        a->server = dk_client_servers_current(client->servers);
        rc = open_udp_tunnel(a);
    }
    if (rc != 0) {
        dk_log(a->tag, DK_LOG_WARN, "UDP association failed: %s", uv_strerror(rc));
        a->control = nullptr;
        close_association(a);
        refuse(control);
        return;
    }
    uint8_t reply[22];
    const size_t reply_length =
        dk_socks5_build_reply(DK_SOCKS5_REP_SUCCEEDED, reinterpret_cast<sockaddr*>(&bound), reply);
    dk_client_write_copy(reinterpret_cast<uv_stream_t*>(control), reply, reply_length);
    uv_read_start(reinterpret_cast<uv_stream_t*>(control), dk_client_alloc_read_buffer, on_control_read);
    char text[64];
    dk_log(a->tag, DK_LOG_INFO, "UDP ASSOCIATE on %s via tunnel %lu",
           dk_client_address_text(reinterpret_cast<sockaddr*>(&bound), text),
           static_cast<unsigned long>(dk_client_tunnel_id(a->tunnel)));
}
