// The reaction to a connection that fails to authenticate: the decision, the raw
// bytes kept for the fallback until the client authenticates, the HTTP head
// check, and the drain: a connection read and discarded until the deadline the
// handshake timer had set for it, or until the peer ends it.
#include "tunnel/probe.h"

#include <netinet/in.h>
#include <sodium.h>
#include <strings.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <new>
#include <string_view>

#include "config/config.h"
#include "log/log.h"
#include "proxy/proxy_protocol.h"
#include "tunnel/probe_internal.h"
#include "tunnel/tunnel_internal.h"

namespace {

constexpr const char* kTag = "server_main";

union fallback_address {
    struct sockaddr address;
    struct sockaddr_in v4;
    struct sockaddr_in6 v6;
};
fallback_address g_fallback{};

// Draining connections of every worker: probe_drain_max holds for the process.
std::atomic<uint32_t> g_draining{0};

bool reacts() { return g_config.probe_reaction != DK_PROBE_REACTION_CLOSE; }

// What a failure meets now when a reaction other than close is configured: a drain
// beyond the drain limit is a close.
dk_metrics_reaction reaction_taken() {
    if (g_config.probe_reaction == DK_PROBE_REACTION_FALLBACK) return DK_METRICS_REACTION_FALLBACK;
    return g_draining >= g_config.probe_drain_max ? DK_METRICS_REACTION_CLOSE : DK_METRICS_REACTION_DRAIN;
}

// Takes the client connection and the kept bytes out of the tunnel and tears the
// rest down. The connection is returned not reading, its data pointer cleared;
// *deadline is the loop time the handshake timer was set to fire at.
uv_tcp_t* take_client(dk_server_tunnel* tunnel, dk_buffer** input, uint64_t* deadline) {
    uv_tcp_t* client = tunnel->incoming;
    uv_loop_t* loop = client->loop;
    *deadline = uv_now(loop) + (tunnel->timer != nullptr ? uv_timer_get_due_in(tunnel->timer) : 0);
    uv_read_stop(reinterpret_cast<uv_stream_t*>(client));
    client->data = nullptr;
    tunnel->incoming = nullptr;
    tunnel->incoming_reading = false;
    *input = tunnel->probe_input;
    tunnel->probe_input = nullptr;
    dk_server_tunnel_close_all(tunnel);
    return client;
}

// With fallback_proxy_protocol on: writes into `out` (DK_PROXY_WRITE_MAX bytes) the
// PROXY header naming the client (as a balancer's header gave it, if one did) and
// the address it reached, and returns its length; 0 when it is off.
size_t proxy_header_for(const dk_server_tunnel* tunnel, uint8_t* out) {
    if (g_config.fallback_proxy_protocol == DK_PROXY_OFF) return 0;
    struct sockaddr_storage source {};
    struct sockaddr_storage destination {};
    if (!dk_server_tunnel_client_addresses(tunnel, &source, &destination)) {
        source.ss_family = AF_UNSPEC;
        destination.ss_family = AF_UNSPEC;
    }
    return dk_proxy_write(g_config.fallback_proxy_protocol, reinterpret_cast<struct sockaddr*>(&source),
                          reinterpret_cast<struct sockaddr*>(&destination), out);
}

// Puts `length` bytes in front of *input (which may be null). False when out of
// memory; *input is then unchanged.
bool prepend(dk_buffer** input, const uint8_t* bytes, size_t length) {
    const size_t rest = *input != nullptr ? (*input)->size : 0;
    dk_buffer* joined = dk_buffer_new(length + rest);
    if (joined == nullptr || dk_buffer_append(joined, bytes, length) != 0 ||
        (rest > 0 && dk_buffer_append(joined, (*input)->data, rest) != 0)) {
        dk_buffer_free(joined);
        return false;
    }
    dk_buffer_free(*input);
    *input = joined;
    return true;
}

// One drained connection. Lives from dk_probe_drain_start to drain_end.
struct drain {
    uv_tcp_t* client;   // data -> drain
    uv_timer_t* timer;  // data -> drain
    uint64_t id;
};

// Draining reads all land in one block: they are discarded before the next read.
void on_drain_alloc(uv_handle_t*, size_t, uv_buf_t* buf) noexcept {
    // One per thread: worker threads read into it at the same time.
    thread_local char block[64 * 1024];
    *buf = uv_buf_init(block, sizeof block);
}

// Closes the connection (a FIN: everything it sent has been read) and frees the drain.
void drain_end(drain* record) {
    dk_close_handle(record->client);
    if (record->timer != nullptr) uv_timer_stop(record->timer);
    dk_close_handle(record->timer);
    g_draining.fetch_sub(1, std::memory_order_relaxed);
    delete record;
}

void on_drain_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t*) noexcept {
    auto* record = static_cast<drain*>(stream->data);
    if (record == nullptr || nread >= 0) return;
    dk_server_tunnel_log_verbose(record->id, "Drained connection ended by the peer: %s",
                                 uv_err_name(static_cast<int>(nread)));
    drain_end(record);
}

void on_drain_deadline(uv_timer_t* timer) noexcept {
    auto* record = static_cast<drain*>(timer->data);
    if (record == nullptr) return;
    dk_server_tunnel_log_verbose(record->id, "Drain deadline reached, closing");
    drain_end(record);
}

}  // namespace

int dk_probe_setup() {
    switch (g_config.probe_reaction) {
        case DK_PROBE_REACTION_CLOSE: return 0;
        case DK_PROBE_REACTION_DRAIN:
            dk_log(kTag, DK_LOG_NOTIFY, "Failed handshakes drain, at most %" PRIu32 " at once",
                   g_config.probe_drain_max);
            return 0;
        case DK_PROBE_REACTION_FALLBACK: break;
    }
    if (g_config.fallback_host[0] == '\0') {
        dk_log(kTag, DK_LOG_ERR, "Parameter 'fallback' must be provided with probe_reaction = fallback");
        return 1;
    }
    if (uv_ip4_addr(g_config.fallback_host, g_config.fallback_port, &g_fallback.v4) != 0 &&
        uv_ip6_addr(g_config.fallback_host, g_config.fallback_port, &g_fallback.v6) != 0) {
        dk_log(kTag, DK_LOG_ERR, "Invalid fallback address %s", g_config.fallback_host);
        return 1;
    }
    dk_log(kTag, DK_LOG_NOTIFY, "Failed handshakes go to the fallback %s port %u", g_config.fallback_host,
           static_cast<unsigned>(g_config.fallback_port));
    if (g_config.fallback_proxy_protocol != DK_PROXY_OFF) {
        dk_log(kTag, DK_LOG_NOTIFY, "Fallback connections start with a PROXY v%d header",
               g_config.fallback_proxy_protocol == DK_PROXY_V1 ? 1 : 2);
    }
    return 0;
}

const struct sockaddr* dk_probe_fallback_address() { return &g_fallback.address; }

uint64_t dk_probe_handshake_timeout_ms() {
    if (!reacts()) return DK_HANDSHAKE_TIMEOUT_MS;
    // Without the jitter the deadline would be a constant a prober could match.
    return DK_HANDSHAKE_TIMEOUT_MS + randombytes_uniform(DK_PROBE_JITTER_MS + 1);
}

bool dk_probe_watching(const dk_server_tunnel* tunnel) { return reacts() && !tunnel->salt_checked; }

dk_http_head dk_probe_classify_head(const uint8_t* bytes, size_t length) {
    std::string_view head(reinterpret_cast<const char*>(bytes), length);
    const size_t blank = head.find("\r\n\r\n");
    if (blank == std::string_view::npos) return dk_http_head::incomplete;
    // Up to and including the last header line's CR LF.
    head = head.substr(0, blank + 2);
    // The request line is skipped; each header line is "name: value".
    static constexpr std::string_view kUpgrade = "upgrade";
    size_t line_end = head.find("\r\n");
    while (line_end + 2 < head.size()) {
        const size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, line_end - start);
        if (line.size() > kUpgrade.size() && line[kUpgrade.size()] == ':' &&
            strncasecmp(line.data(), kUpgrade.data(), kUpgrade.size()) == 0 &&
            line.find_first_not_of(" \t", kUpgrade.size() + 1) != std::string_view::npos) {
            return dk_http_head::upgrade;
        }
    }
    return dk_http_head::not_upgrade;
}

bool dk_probe_on_input(dk_server_tunnel* tunnel, const uint8_t* bytes, size_t length) {
    const bool first = tunnel->probe_input == nullptr;
    if (first) tunnel->probe_input = dk_buffer_new(length);
    if (tunnel->probe_input == nullptr || dk_buffer_append(tunnel->probe_input, bytes, length) != 0) {
        dk_server_tunnel_log(tunnel->id, DK_LOG_ERR, "Out of memory, closing connection");
        dk_server_tunnel_close_all(tunnel);
        return false;
    }
    if (first && tunnel->obfs != nullptr && dk_probe_classify_head(bytes, length) == dk_http_head::not_upgrade) {
        dk_server_tunnel_log(tunnel->id, DK_LOG_INFO, "Request is not an upgrade, from: %s",
                             dk_server_tunnel_peer_text(tunnel));
        dk_server_tunnel_auth_failed(tunnel, DK_AUTH_FAILURE_HTTP_HEAD);
        dk_probe_fail(tunnel);
        return false;
    }
    return true;
}

bool dk_probe_after_input(dk_server_tunnel* tunnel) {
    if (tunnel->salt_checked) {
        dk_buffer_free(tunnel->probe_input);
        tunnel->probe_input = nullptr;
        return true;
    }
    if (tunnel->probe_input != nullptr && tunnel->probe_input->size > DK_PROBE_KEEP_MAX) {
        dk_server_tunnel_log_verbose(tunnel->id, "No handshake in %" PRIu64 " bytes", tunnel->probe_input->size);
        // Without the disguise the first chunk would have failed to open long before.
        dk_server_tunnel_auth_failed(tunnel,
                                     tunnel->obfs != nullptr ? DK_AUTH_FAILURE_HTTP_HEAD : DK_AUTH_FAILURE_DECRYPT);
        dk_probe_fail(tunnel);
        return false;
    }
    return true;
}

void dk_probe_fail(dk_server_tunnel* tunnel) {
    if (!reacts() || tunnel->incoming == nullptr) {
        ++g_server_metrics.probe_reactions[DK_METRICS_REACTION_CLOSE];
        dk_server_tunnel_close_all(tunnel);
        return;
    }
    ++g_server_metrics.probe_reactions[reaction_taken()];
    const uint64_t id = tunnel->id;
    if (g_config.probe_reaction == DK_PROBE_REACTION_FALLBACK) {
        // INFO, not WARN: probes are routine on a public port.
        dk_server_tunnel_log(id, DK_LOG_INFO, "Handing over to the fallback, from: %s",
                             dk_server_tunnel_peer_text(tunnel));
    }
    // Written while the client connection can still be asked for its addresses.
    uint8_t header[DK_PROXY_WRITE_MAX];
    const size_t header_length =
        g_config.probe_reaction == DK_PROBE_REACTION_FALLBACK ? proxy_header_for(tunnel, header) : 0;
    dk_buffer* input = nullptr;
    uint64_t deadline = 0;
    uv_tcp_t* client = take_client(tunnel, &input, &deadline);
    if (g_config.probe_reaction == DK_PROBE_REACTION_FALLBACK) {
        // The header goes first, then every byte the client sent.
        if (header_length > 0 && !prepend(&input, header, header_length)) {
            dk_buffer_free(input);
            dk_server_tunnel_log(id, DK_LOG_ERR, "Out of memory, closing connection");
            dk_close_handle(client);
            return;
        }
        dk_fallback_start(client, id, input, deadline);
        return;
    }
    dk_buffer_free(input);
    dk_probe_drain_start(client, id, deadline);
}

void dk_probe_on_handshake_timeout(dk_server_tunnel* tunnel) {
    if (g_config.probe_reaction == DK_PROBE_REACTION_FALLBACK) {
        // What a prober sent in 10 s (perhaps nothing) goes to the fallback, which
        // then answers, waits or times out as it would on its own.
        dk_probe_fail(tunnel);
        return;
    }
    ++g_server_metrics.probe_reactions[DK_METRICS_REACTION_CLOSE];
    dk_server_tunnel_close_all(tunnel);
}

uint32_t dk_probe_draining() { return g_draining.load(std::memory_order_relaxed); }

void dk_probe_drain_start(uv_tcp_t* client, uint64_t id, uint64_t deadline) {
    // A place is taken before anything else, so two workers never both take the last one.
    uint32_t draining = g_draining.load(std::memory_order_relaxed);
    do {
        if (draining >= g_config.probe_drain_max) {
            dk_server_tunnel_log_verbose(id, "Drain limit of %" PRIu32 " reached, closing", g_config.probe_drain_max);
            dk_close_handle(client);
            return;
        }
    } while (!g_draining.compare_exchange_weak(draining, draining + 1, std::memory_order_relaxed));
    auto* record = new (std::nothrow) drain{};
    uv_timer_t* timer = record != nullptr ? new (std::nothrow) uv_timer_t{} : nullptr;
    if (timer == nullptr) {
        g_draining.fetch_sub(1, std::memory_order_relaxed);
        delete record;
        dk_server_tunnel_log(id, DK_LOG_ERR, "Out of memory, closing connection");
        dk_close_handle(client);
        return;
    }
    record->id = id;
    record->client = client;
    record->timer = timer;
    uv_timer_init(client->loop, timer);
    timer->data = record;
    client->data = record;
    const uint64_t now = uv_now(client->loop);
    uv_timer_start(timer, on_drain_deadline, deadline > now ? deadline - now : 0, 0);
    dk_server_tunnel_log_verbose(id, "Draining until the handshake deadline");
    if (uv_read_start(reinterpret_cast<uv_stream_t*>(client), on_drain_alloc, on_drain_read) != 0) {
        drain_end(record);
    }
}
