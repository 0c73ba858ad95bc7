// What a tunnel tells the operator besides its own log lines: the counters of the
// metrics page, the auth line (auth_log) limited per client address, and the
// access line of each finished request (access_log). The tunnel code calls in
// once at each point where something happens.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "config/config.h"
#include "log/log.h"
#include "net/address.h"
#include "tunnel/tunnel_internal.h"

namespace {

constexpr const char* kAuthReasonNames[DK_AUTH_FAILURES] = {"decrypt", "replay", "http_head", "timeout"};

// ---- The auth line's limit per address ----

struct address_slot {
    char address[48];       // empty: free slot
    uint64_t window_start;  // ms, monotonic
    uint32_t written;       // lines in this window
};

// One table for the process, so the limit per address holds whichever worker the
// address's connections land on; the lock covers a lookup, never a write.
address_slot g_addresses[DK_AUTH_LOG_SLOTS];
std::mutex g_addresses_lock;

static_assert((DK_AUTH_LOG_SLOTS & (DK_AUTH_LOG_SLOTS - 1)) == 0, "slot count must be a power of two");

uint64_t now_ms() { return uv_hrtime() / 1000000; }

size_t address_hash(const char* address) {
    uint64_t h = 1469598103934665603u;  // FNV-1a
    for (const char* c = address; *c != '\0'; ++c) {
        h ^= static_cast<unsigned char>(*c);
        h *= 1099511628211u;
    }
    return static_cast<size_t>(h);
}

// True when another auth line for `address` may be written now; counts the line.
bool address_allows(const char* address) {
    const uint64_t now = now_ms();
    std::lock_guard<std::mutex> lock(g_addresses_lock);
    const size_t first = address_hash(address);
    address_slot* free_slot = nullptr;
    address_slot* oldest = nullptr;
    address_slot* slot = nullptr;
    for (size_t i = 0; i < DK_AUTH_LOG_PROBE && slot == nullptr; ++i) {
        address_slot& candidate = g_addresses[(first + i) & (DK_AUTH_LOG_SLOTS - 1)];
        if (candidate.address[0] == '\0') {
            if (free_slot == nullptr) free_slot = &candidate;
        } else if (std::strcmp(candidate.address, address) == 0) {
            slot = &candidate;
        } else if (oldest == nullptr || candidate.window_start < oldest->window_start) {
            oldest = &candidate;
        }
    }
    if (slot == nullptr) {
        slot = free_slot != nullptr ? free_slot : oldest;
        std::snprintf(slot->address, sizeof slot->address, "%s", address);
        slot->window_start = now;
        slot->written = 0;
    } else if (now - slot->window_start >= DK_AUTH_LOG_WINDOW_MS) {
        slot->window_start = now;
        slot->written = 0;
    }
    if (slot->written >= DK_AUTH_LOG_PER_ADDRESS) return false;
    ++slot->written;
    return true;
}

// The per-user record a tunnel's requests count under: its user's once authenticated,
// else the user whose key opened it, else the main key's.
dk_metrics_user* counted_user(const dk_server_tunnel* tunnel) {
    if (tunnel->metrics_user != nullptr) return tunnel->metrics_user;
    return tunnel->key_metrics != nullptr ? tunnel->key_metrics : dk_metrics_user_default();
}

// ---- The access line ----

// The client's address and port ("a.b.c.d:port", "[v6]:port"), or "unknown".
void peer_with_port(dk_server_tunnel* tunnel, char* text, size_t size) {
    std::snprintf(text, size, "unknown");
    if (tunnel->incoming == nullptr) return;
    // Behind a balancer, the PROXY header's source is the client.
    sockaddr_storage address{};
    if (!dk_server_tunnel_client_addresses(tunnel, &address, nullptr)) return;
    dk_address_text(reinterpret_cast<const sockaddr*>(&address), text, size);
}

// The requested host as it came, with blanks and '=' as \xNN besides the control
// bytes the log escapes, so that a host name cannot forge a field; an IPv6
// literal in brackets.
void target_text(const dk_server_tunnel* tunnel, char* text, size_t size) {
    const bool v6 = std::strchr(tunnel->host, ':') != nullptr;
    size_t at = 0;
    auto put = [&](const char* piece, size_t n) {
        if (at + n < size) {
            std::memcpy(text + at, piece, n);
            at += n;
        }
    };
    if (v6) put("[", 1);
    for (const char* c = tunnel->host; *c != '\0'; ++c) {
        if (*c == ' ' || *c == '=') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(*c));
            put(escaped, 4);
        } else {
            put(c, 1);
        }
    }
    if (v6) put("]", 1);
    char port[8];
    const int n = std::snprintf(port, sizeof port, ":%u", static_cast<unsigned>(tunnel->port));
    put(port, static_cast<size_t>(n));
    text[at] = '\0';
}

uint64_t loop_now(const dk_server_tunnel* tunnel) {
    return tunnel->incoming != nullptr ? uv_now(tunnel->incoming->loop) : now_ms();
}

void write_access_line(dk_server_tunnel* tunnel, const dk_request_record& request, const char* user) {
    char client[64];
    peer_with_port(tunnel, client, sizeof client);
    char target[1100];
    if (request.command == DK_METRICS_COMMAND_UDP) {
        std::snprintf(target, sizeof target, "-");
    } else {
        target_text(tunnel, target, sizeof target);
    }
    const uint64_t now = loop_now(tunnel);
    const uint64_t ms = now > request.started_ms ? now - request.started_ms : 0;
    char tag[40];
    std::snprintf(tag, sizeof tag, "server_tunnel-%" PRIu64, tunnel->id);
    dk_log_always(tag, DK_LOG_NOTIFY,
                  "Access: user=%s client=%s command=%s target=%s up=%" PRIu64 " down=%" PRIu64 " ms=%" PRIu64
                  " result=%s",
                  user, client, dk_metrics_command_name(request.command), target, request.up, request.down, ms,
                  dk_request_result_name(request.result));
}

}  // namespace

void dk_server_tunnel_count_open(dk_server_tunnel* tunnel) {
    tunnel->counted_open = true;
    ++g_server_metrics.tunnels_open;
    ++g_server_metrics.tunnels_total;
}

void dk_server_tunnel_count_closed(dk_server_tunnel* tunnel) {
    dk_server_tunnel_request_end(tunnel);
    if (tunnel->metrics_user != nullptr) --tunnel->metrics_user->tunnels_open;
    tunnel->metrics_user = nullptr;
    if (tunnel->counted_open) --g_server_metrics.tunnels_open;
    tunnel->counted_open = false;
}

void dk_server_tunnel_authenticated(dk_server_tunnel* tunnel) {
    if (tunnel->metrics_user != nullptr) return;
    tunnel->metrics_user = tunnel->key_metrics != nullptr ? tunnel->key_metrics : dk_metrics_user_default();
    ++tunnel->metrics_user->tunnels_open;
}

void dk_server_tunnel_auth_failed(dk_server_tunnel* tunnel, dk_auth_failure reason) {
    ++g_server_metrics.auth_failures[reason];
    if (!g_config.auth_log) return;
    const char* address = dk_server_tunnel_peer_text(tunnel);
    if (!address_allows(address)) {
        ++g_server_metrics.auth_lines_suppressed;
        return;
    }
    char tag[40];
    std::snprintf(tag, sizeof tag, "server_tunnel-%" PRIu64, tunnel->id);
    dk_log_always(tag, DK_LOG_NOTIFY, "Auth failed: address=%s reason=%s", address, kAuthReasonNames[reason]);
}

void dk_server_tunnel_request_refused(dk_server_tunnel* tunnel, dk_metrics_command command,
                                      dk_request_outcome result) {
    dk_server_tunnel_request_end(tunnel);
    if (command == DK_METRICS_COMMAND_PING) {
        ++counted_user(tunnel)->requests[command][result];  // pings have no access line
        return;
    }
    tunnel->request = dk_request_record{};
    tunnel->request.started_ms = loop_now(tunnel);
    tunnel->request.command = command;
    tunnel->request.result = result;
    tunnel->request.result_set = true;
    tunnel->request.open = true;
    dk_server_tunnel_request_end(tunnel);
}

void dk_server_tunnel_request_begin(dk_server_tunnel* tunnel, dk_metrics_command command) {
    dk_server_tunnel_request_end(tunnel);
    tunnel->request = dk_request_record{};
    tunnel->request.started_ms = loop_now(tunnel);
    tunnel->request.command = command;
    tunnel->request.result = DK_REQUEST_RESULT_OK;
    tunnel->request.open = true;
    // A ping is answered at once: it is counted, and has no access line.
    if (command == DK_METRICS_COMMAND_PING) {
        dk_metrics_user* user = counted_user(tunnel);
        ++user->requests[DK_METRICS_COMMAND_PING][DK_REQUEST_RESULT_OK];
        tunnel->request.open = false;
    }
}

void dk_server_tunnel_request_result(dk_server_tunnel* tunnel, dk_request_outcome result) {
    if (!tunnel->request.open || tunnel->request.result_set) return;
    tunnel->request.result = result;
    tunnel->request.result_set = true;
}

void dk_server_tunnel_request_end(dk_server_tunnel* tunnel) {
    if (!tunnel->request.open) return;
    tunnel->request.open = false;
    dk_metrics_user* user = counted_user(tunnel);
    ++user->requests[tunnel->request.command][tunnel->request.result];
    if (g_config.access_log) write_access_line(tunnel, tunnel->request, user->name);
}

void dk_server_tunnel_count_bytes(dk_server_tunnel* tunnel, dk_metrics_direction direction, uint64_t bytes) {
    if (tunnel->metrics_user != nullptr) tunnel->metrics_user->bytes[direction] += bytes;
    if (!tunnel->request.open) return;
    if (direction == DK_METRICS_UP) {
        tunnel->request.up += bytes;
    } else {
        tunnel->request.down += bytes;
    }
}

void dk_server_tunnel_reset_auth_limit() {
    for (address_slot& slot : g_addresses) slot = address_slot{};
}
