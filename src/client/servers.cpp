/*
 * Keeps the configured servers, each with its resolved address, tunnel pool, key stock and a
 * window of recent check results, and picks the one requests go to. dk_client_servers_new resolves
 * every address up front. dk_client_servers_start then makes pools and key stocks and, with two or
 * more servers, starts a repeating timer whose rounds ping each server over a fresh tunnel. Each
 * ping result, and each request failure reported through dk_client_servers_failed, goes into the
 * server's window via add_result; choose then recomputes health for every server and may move
 * `current`. The health arithmetic and the switching rule are pure functions over those windows.
 */
#include "client/servers.h"

#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "client/io.h"
#include "client/pool.h"
#include "client/servers_internal.h"
#include "crypto/key_stock.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "protocol/protocol.h"
#include "util/lifetime.h"

// Fields are private to this file.
struct dk_client_server {
    // The owning set, through which add_result reaches choose and tunnels reach the loop.
    dk_client_servers* set;
    // Position in the set's list; dk_client_servers_next passes it to dk_client_health_next as the
    // failed one.
    size_t index;
    std::string host;  // as configured
    uint16_t port;
    std::string name;  // "host:port" as configured
    std::string psk;
    dk_obfs_type obfs;
    sockaddr_storage address;  // resolved once at start-up
    dk_client_pool* pool;      // null until dk_client_servers_start, and in --ping
    dk_key_stock* keys;        // sending keys made ahead; null as `pool` is
    dk_client_health_window window;
    bool check_in_flight;   // a check's ping is out; the next round skips this server
    bool failure_reported;  // a request's failure was counted since the last check
};

struct dk_client_servers {
    // Shared by every server's tunnels, pings and the check timer.
    uv_loop_t* loop;
    uint64_t check_interval_ms;
    uint64_t check_timeout_ms;
    std::vector<std::unique_ptr<dk_client_server>> list;  // fixed after dk_client_servers_new
    // Index in `list` of the server requests go to; it starts at 0 because make_unique
    // value-initializes the struct.
    size_t current;
    uv_timer_t* check_timer;  // repeating, with several servers only
    bool all_failing;         // WARN given; cleared when a server is usable again
};

namespace {

// Start-up messages (resolution, the server list) go under kMainTag; checks and switches go under
// kTag.
constexpr const char* kTag = "client_servers";
constexpr const char* kMainTag = "client_main";
// The choice works on a stack array of this many health records.
constexpr size_t kMaxServers = 64;

// ---- The window and the choice ----

// Linear interpolation between the closest ranks of `count` (> 0) sorted values.
double percentile(const float* sorted, size_t count, double p) {
    // Example with count 4 and p = 0.5: at = 1.5, so the result lies halfway between sorted[1] and
    // sorted[2]. With count 1, `high` is clamped to 0.
    const double at = p * static_cast<double>(count - 1);
    const auto low = static_cast<size_t>(at);
    const size_t high = std::min(low + 1, count - 1);
    return sorted[low] + (sorted[high] - sorted[low]) * (at - static_cast<double>(low));
}

bool better(const dk_client_health& a, const dk_client_health& b) {
    // An unusable `a` is never better. A usable one beats an unusable `b`, and otherwise a
    // strictly lower score wins, so ties keep `b`.
    return a.usable && (!b.usable || a.score < b.score);
}

// ---- One ping on a fresh tunnel ----

struct ping_op {
    // Owns the tunnel and the timer until ping_finish runs; exactly one of the tunnel callbacks or
    // the timeout ends it.
    dk_client_server* server;
    dk_client_tunnel* tunnel;
    uv_timer_t* timer;
    uint64_t started_ns;
    dk_client_ping_done done;
    void* arg;
};

// Releases the tunnel and the timer, frees the op, then reports. The op is gone
// afterwards.
void ping_finish(ping_op* op, dk_client_ping_result result) {
    // `done`, `arg` and `server` are read before the delete, so the callback runs with the op
    // already freed; callers must not touch `op` after this call.
    if (op->tunnel != nullptr) {
        dk_client_tunnel_close(op->tunnel);
        op->tunnel = nullptr;
    }
    dk_close_handle(op->timer);
    const dk_client_ping_done done = op->done;
    void* arg = op->arg;
    dk_client_server* server = op->server;
    delete op;
    done(arg, server, &result);
}

void ping_on_data(void* holder, dk_client_tunnel*, uint8_t* data, size_t length, const int32_t*, uint32_t) {
    // The first byte of the reply decides between a pong and anything else. The data is freed
    // here, and the round trip is measured from started_ns.
    auto* op = static_cast<ping_op*>(holder);
    const bool pong = length >= 1 && data[0] == DK_REPLY_STATUS_PONG;
    std::free(data);
    dk_client_ping_result result{};
    result.outcome = pong ? DK_CLIENT_PING_PONG : DK_CLIENT_PING_UNEXPECTED;
    result.rtt_ms = static_cast<double>(uv_hrtime() - op->started_ns) / 1e6;
    ping_finish(op, result);
}

void ping_on_eof(void* holder, dk_client_tunnel*) {
    dk_client_ping_result result{};
    result.outcome = DK_CLIENT_PING_EOF;
    ping_finish(static_cast<ping_op*>(holder), result);
}

// A ping sends one request and waits for one reply, so the end of its own writes needs no action.
void ping_on_writes_done(void*, dk_client_tunnel*) {}

void ping_on_closed(void* holder, dk_client_tunnel*, dk_client_tunnel_error error, int status) {
    auto* op = static_cast<ping_op*>(holder);
    op->tunnel = nullptr;  // it closes itself when we return
    dk_client_ping_result result{};
    result.outcome = DK_CLIENT_PING_CLOSED;
    result.error = error;
    result.status = status;
    ping_finish(op, result);
}

constexpr dk_client_tunnel_events kPingEvents = {ping_on_data, ping_on_eof, ping_on_writes_done, ping_on_closed};

void ping_on_timeout(uv_timer_t* timer) noexcept {
    // A null `data` means there is no op left to finish.
    auto* op = static_cast<ping_op*>(timer->data);
    if (op == nullptr) return;
    dk_client_ping_result result{};
    result.outcome = DK_CLIENT_PING_TIMEOUT;
    ping_finish(op, result);
}

// ---- Health checks and the choice ----

void log_switch(dk_client_server* to, const dk_client_health& health) {
    dk_log(kTag, DK_LOG_NOTIFY, "Switched to server %s (median %.1f ms, failures %.0f%%)", to->name.c_str(),
           health.median_ms, health.failure_rate * 100);
}

// Chooses again after a new result; logs a switch, and a WARN when every server
// fails (once, until one is usable again).
void choose(dk_client_servers* servers) {
    // With one server there is nothing to choose, and no checks run either.
    const size_t count = servers->list.size();
    if (count < 2) return;
    dk_client_health health[kMaxServers];
    const size_t n = std::min(count, kMaxServers);
    bool any_usable = false;
    for (size_t i = 0; i < n; ++i) {
        health[i] = dk_client_health_of(&servers->list[i]->window);
        any_usable = any_usable || health[i].usable;
    }
    // With nothing usable, `current` is kept. The WARN is given only when the latest result of
    // every server failed, and only once thanks to all_failing.
    if (!any_usable) {
        bool all_failed = true;
        for (size_t i = 0; i < n; ++i) all_failed = all_failed && health[i].failing;
        if (all_failed && !servers->all_failing) {
            servers->all_failing = true;
            dk_log(kTag, DK_LOG_WARN, "All servers are failing; requests still go to %s",
                   servers->list[servers->current]->name.c_str());
        }
        return;
    }
    servers->all_failing = false;
    // dk_client_health_choose may keep `current` even when another server scores better; only a
    // real change counts as a switch.
    const size_t chosen = dk_client_health_choose(health, n, servers->current);
    if (chosen == servers->current) return;
    servers->current = chosen;
    ++g_client_metrics.switches;
    log_switch(servers->list[chosen].get(), health[chosen]);
}

void add_result(dk_client_server* server, bool ok, double rtt_ms) {
    // Every result triggers a fresh choice, so a failing request can move traffic before the next
    // check round.
    dk_client_health_add(&server->window, ok, rtt_ms);
    choose(server->set);
}

const char* ping_failure_text(const dk_client_ping_result* result) {
    switch (result->outcome) {
        case DK_CLIENT_PING_PONG: return "answered";
        case DK_CLIENT_PING_UNEXPECTED: return "unexpected answer";
        case DK_CLIENT_PING_EOF: return "end of stream without an answer";
        case DK_CLIENT_PING_CLOSED: return dk_client_tunnel_error_text(result->error);
        case DK_CLIENT_PING_TIMEOUT: return "no answer in time";
    }
    return "";
}

void on_check_done(void*, dk_client_server* server, const dk_client_ping_result* result) {
    // Clearing failure_reported lets the next request failure count again, so at most one such
    // failure per check enters the window.
    server->check_in_flight = false;
    server->failure_reported = false;
    const bool ok = result->outcome == DK_CLIENT_PING_PONG;
    // A server that stays down is told once at INFO, then at VERBOSE each interval.
    const bool was_failing = server->window.count > 0 && dk_client_health_of(&server->window).failing;
    if (ok) {
        dk_log(kTag, was_failing ? DK_LOG_INFO : DK_LOG_VERBOSE, "Check of %s: %.3f ms", server->name.c_str(),
               result->rtt_ms);
    } else {
        dk_log(kTag, was_failing ? DK_LOG_VERBOSE : DK_LOG_INFO, "Check of %s failed: %s", server->name.c_str(),
               ping_failure_text(result));
    }
    add_result(server, ok, result->rtt_ms);
}

void on_check_round(uv_timer_t* timer) noexcept {
    // A null `data` means there is no set to check.
    auto* servers = static_cast<dk_client_servers*>(timer->data);
    if (servers == nullptr) return;
    for (const auto& server : servers->list) {
        // A check still out (a server slower than the interval) is not doubled.
        if (server->check_in_flight) continue;
        // A ping that cannot even be started counts as a failed result at once, and the server is
        // not marked in flight.
        if (dk_client_server_ping(server.get(), servers->check_timeout_ms, on_check_done, nullptr) == 0) {
            server->check_in_flight = true;
        } else {
            add_result(server.get(), false, 0);
        }
    }
}

int resolve(uv_loop_t* loop, dk_client_server* server) {
    // A numeric address needs no lookup.
    if (dk_client_parse_address(server->host.c_str(), server->port, &server->address) == 0) return 0;
    char service[8];
    // Eight bytes hold the longest port text, "65535", and its NUL.
    std::snprintf(service, sizeof service, "%u", server->port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    uv_getaddrinfo_t req{};
    // With a null callback uv_getaddrinfo runs synchronously, so start-up waits for each name;
    // only the first address returned is used.
    const int rc = uv_getaddrinfo(loop, &req, nullptr, server->host.c_str(), service, &hints);
    if (rc != 0 || req.addrinfo == nullptr) {
        dk_log(kMainTag, DK_LOG_ERR, "Cannot resolve server %s: %s", server->host.c_str(),
               rc != 0 ? uv_strerror(rc) : "no address");
        if (req.addrinfo != nullptr) uv_freeaddrinfo(req.addrinfo);
        // A lookup with no address still returns nonzero, so dk_client_servers_new fails.
        return rc != 0 ? rc : UV_EAI_NONAME;
    }
    std::memcpy(&server->address, req.addrinfo->ai_addr, req.addrinfo->ai_addrlen);
    uv_freeaddrinfo(req.addrinfo);
    char text[64];
    dk_log(kMainTag, DK_LOG_INFO, "Server %s is %s", server->host.c_str(),
           dk_client_address_text(reinterpret_cast<sockaddr*>(&server->address), text));
    return 0;
}

}  // namespace

// ---- The arithmetic ----

void dk_client_health_add(dk_client_health_window* window, bool ok, double rtt_ms) {
    // A failure is stored as -1 and a round trip is clamped to at least 0, so any value >= 0 marks
    // a success.
    window->rtt_ms[window->next] = ok ? static_cast<float>(std::max(rtt_ms, 0.0)) : -1.0f;
    // A ring: once full, the oldest slot is overwritten; `count` stops at the window size.
    window->next = (window->next + 1) % DK_CLIENT_HEALTH_WINDOW;
    if (window->count < DK_CLIENT_HEALTH_WINDOW) ++window->count;
}

dk_client_health dk_client_health_of(const dk_client_health_window* window) {
    dk_client_health health{};
    health.results = window->count;
    if (window->count == 0) return health;
    float rtts[DK_CLIENT_HEALTH_WINDOW];
    size_t n = 0;
    // The ring fills from slot 0, so the first `count` slots are exactly the filled ones, in
    // whatever order.
    for (size_t i = 0; i < window->count; ++i) {
        if (window->rtt_ms[i] >= 0) rtts[n++] = window->rtt_ms[i];
    }
    // The slot just before `next` holds the newest result.
    const size_t latest = (window->next + DK_CLIENT_HEALTH_WINDOW - 1) % DK_CLIENT_HEALTH_WINDOW;
    // Only the newest result decides `failing`; earlier successes do not soften it.
    health.failing = window->rtt_ms[latest] < 0;
    health.successes = n;
    // Example: 10 results with 3 failures gives 0.3.
    health.failure_rate = static_cast<double>(window->count - n) / static_cast<double>(window->count);
    // With no success, median, spread and score stay 0 and usable stays false.
    if (n == 0) return health;
    std::sort(rtts, rtts + n);
    health.median_ms = percentile(rtts, n, 0.5);
    // The median absolute deviation: a few slow checks on a busy machine move it
    // as little as they move the median.
    float deviations[DK_CLIENT_HEALTH_WINDOW];
    for (size_t i = 0; i < n; ++i) deviations[i] = std::fabs(rtts[i] - static_cast<float>(health.median_ms));
    std::sort(deviations, deviations + n);
    health.spread_ms = percentile(deviations, n, 0.5);
    // Example: median 40 ms, spread 5 ms and failure rate 0.2 give 45 * (1 +
    // DK_CLIENT_FAILURE_WEIGHT * 0.2); failures scale up a server's latency instead of being added
    // to it.
    health.score = (health.median_ms + health.spread_ms) * (1 + DK_CLIENT_FAILURE_WEIGHT * health.failure_rate);
    // Usable needs both a successful newest result and at least one round trip, since a window
    // with no success returned earlier.
    health.usable = !health.failing;
    return health;
}

size_t dk_client_health_choose(const dk_client_health* health, size_t count, size_t current) {
    // `best` equal to `count` means no usable server was found.
    size_t best = count;
    for (size_t i = 0; i < count; ++i) {
        if (health[i].usable && (best == count || better(health[i], health[best]))) best = i;
    }
    if (best == count || best == current) return current;
    const dk_client_health& now = health[current];
    // A failing current server is left for the best usable one at once, without the margin
    // required below.
    if (now.failing) return best;
    // Not yet checked, or never answered but not failing now: keep it until it has a record.
    if (!now.usable) return current;
    // Among those with enough of a record, the best; the current one stays unless
    // that one is clearly better.
    size_t rival = count;
    // Candidates with fewer than DK_CLIENT_SWITCH_MIN_RESULTS results are ignored, so a new server
    // with one fast ping cannot take over.
    for (size_t i = 0; i < count; ++i) {
        if (i != current && health[i].results >= DK_CLIENT_SWITCH_MIN_RESULTS &&
            (rival == count || better(health[i], health[rival]))) {
            rival = i;
        }
    }
    if (rival == count || !health[rival].usable || now.results < DK_CLIENT_SWITCH_MIN_RESULTS) return current;
    // Both a ratio and an absolute gain are required, so a small score cannot trigger a switch
    // through the ratio alone.
    const bool clearly_better = health[rival].score <= DK_CLIENT_SWITCH_RATIO * now.score &&
                                now.score - health[rival].score >= DK_CLIENT_SWITCH_MIN_GAIN_MS;
    return clearly_better ? rival : current;
}

size_t dk_client_health_next(const dk_client_health* health, size_t count, size_t failed) {
    // Picks a server for a retry after `failed`: the best usable other one; failing that, the next
    // one after it that is not failing; then simply the next one. A single server gives `failed`
    // itself.
    size_t best = count;
    for (size_t i = 0; i < count; ++i) {
        if (i != failed && health[i].usable && (best == count || better(health[i], health[best]))) best = i;
    }
    if (best != count) return best;
    for (size_t step = 1; step < count; ++step) {
        const size_t i = (failed + step) % count;
        if (!health[i].failing) return i;
    }
    return count > 1 ? (failed + 1) % count : failed;
}

// ---- The servers ----

dk_client_servers* dk_client_servers_new(uv_loop_t* loop, const dk_client_config* config) {
    // The set is held by a unique_ptr until the end, so each early return frees what was built.
    auto servers = std::make_unique<dk_client_servers>();
    servers->loop = loop;
    servers->check_interval_ms = config->check_interval_ms;
    servers->check_timeout_ms = config->check_timeout_ms;
    // Checked before anything is resolved; because of this limit the stack arrays of kMaxServers
    // health records always cover the whole list.
    if (config->servers.size() > kMaxServers) {
        dk_log(kMainTag, DK_LOG_ERR, "At most %zu 'server' lines are supported.", kMaxServers);
        return nullptr;
    }
    for (const dk_client_server_config& c : config->servers) {
        auto server = std::make_unique<dk_client_server>();
        server->set = servers.get();
        server->index = servers->list.size();
        server->host = c.host;
        server->port = c.port;
        // A colon marks an IPv6 literal, which is bracketed in the name: "::1" on port 443 becomes
        // "[::1]:443".
        const bool v6 = c.host.find(':') != std::string::npos;
        server->name.reserve(c.host.size() + 8);
        if (v6) server->name.push_back('[');
        server->name.append(c.host);
        if (v6) server->name.push_back(']');
        server->name.push_back(':');
        server->name.append(std::to_string(c.port));
        server->psk = c.psk;
        server->obfs = c.obfs;
        // One server that cannot be resolved fails the whole set.
        if (resolve(loop, server.get()) != 0) return nullptr;
        servers->list.push_back(std::move(server));
    }
    return servers.release();
}

void dk_client_servers_start(dk_client_servers* servers) {
    // Every server gets a pool and a key stock, even when it is the only one.
    for (const auto& server : servers->list) {
        server->pool = dk_client_pool_new(servers->loop, DK_CLIENT_POOL_MAX_IDLE, DK_CLIENT_POOL_IDLE_MS,
                                          DK_CLIENT_POOL_BUSY_IDLE_MS);
        server->keys = dk_key_stock_new(servers->loop, server->psk.c_str(), DK_KEY_STOCK_MAX);
        dk_log(kMainTag, DK_LOG_NOTIFY, "Server %s:%u%s", server->host.c_str(), server->port,
               server->obfs == DK_OBFS_TYPE_HTTP ? ", obfs enabled (HTTP)" : "");
    }
    if (servers->list.size() < 2) return;
    dk_log(kTag, DK_LOG_INFO, "Checking %zu servers every %lu ms (timeout %lu ms)", servers->list.size(),
           static_cast<unsigned long>(servers->check_interval_ms),
           static_cast<unsigned long>(servers->check_timeout_ms));
    servers->check_timer = new uv_timer_t{};
    uv_timer_init(servers->loop, servers->check_timer);
    servers->check_timer->data = servers;
    // The first round runs with no delay, then once every check interval.
    uv_timer_start(servers->check_timer, on_check_round, 0, servers->check_interval_ms);
}

void dk_client_servers_free(dk_client_servers* servers) { delete servers; }

size_t dk_client_servers_count(const dk_client_servers* servers) { return servers->list.size(); }

// `index` must be below dk_client_servers_count; it is not checked.
dk_client_server* dk_client_servers_at(dk_client_servers* servers, size_t index) { return servers->list[index].get(); }

dk_client_server* dk_client_servers_current(dk_client_servers* servers) {
    return servers->list[servers->current].get();
}

dk_client_server_status dk_client_server_status_of(const dk_client_server* server) {
    const dk_client_health health = dk_client_health_of(&server->window);
    dk_client_server_status status{};
    status.checked = health.results > 0;
    status.up = status.checked && !health.failing;
    status.answered = health.successes > 0;
    status.median_ms = health.median_ms;
    status.failure_ratio = health.failure_rate;
    // The chosen server is found by comparing pointers with the set's current entry.
    status.chosen = server->set->list[server->set->current].get() == server;
    status.idle_tunnels = server->pool != nullptr ? dk_client_pool_size(server->pool) : 0;
    return status;
}

dk_client_server* dk_client_servers_next(dk_client_servers* servers, const dk_client_server* failed) {
    const size_t count = servers->list.size();
    // With one server, that server is returned even when it is the one that failed.
    if (count < 2) return servers->list[0].get();
    dk_client_health health[kMaxServers];
    const size_t n = std::min(count, kMaxServers);
    for (size_t i = 0; i < n; ++i) health[i] = dk_client_health_of(&servers->list[i]->window);
    // min(index, n - 1) keeps the failed position inside the health array.
    return servers->list[dk_client_health_next(health, n, std::min(failed->index, n - 1))].get();
}

void dk_client_servers_failed(dk_client_servers* servers, dk_client_server* server) {
    // A burst of requests failing together is one event, not a window full of them.
    if (servers->list.size() < 2 || server->failure_reported) return;
    // on_check_done clears the flag, so further failures until the next check are only logged by
    // their callers, if at all.
    server->failure_reported = true;
    dk_log(kTag, DK_LOG_INFO, "A request's tunnel to %s failed", server->name.c_str());
    add_result(server, false, 0);
}

const char* dk_client_server_name(const dk_client_server* server) { return server->name.c_str(); }

dk_client_tunnel* dk_client_server_open_tunnel(dk_client_server* server) {
    // Points into the server's own strings and key stock, which live as long as the server.
    const dk_client_tunnel_settings settings = {
        reinterpret_cast<const sockaddr*>(&server->address),
        server->host.c_str(),
        server->psk.c_str(),
        server->obfs == DK_OBFS_TYPE_HTTP,
        server->keys,
    };
    return dk_client_tunnel_open(server->set->loop, &settings);
}

dk_client_tunnel* dk_client_server_get_tunnel(dk_client_server* server, bool* reused) {
    // Before dk_client_servers_start, and in --ping, there is no pool, so a fresh tunnel is always
    // opened.
    dk_client_tunnel* tunnel = server->pool != nullptr ? dk_client_pool_take(server->pool) : nullptr;
    *reused = tunnel != nullptr;
    return tunnel != nullptr ? tunnel : dk_client_server_open_tunnel(server);
}

void dk_client_server_park(dk_client_server* server, dk_client_tunnel* tunnel) {
    // Without a pool there is nowhere to keep the tunnel, so it is closed.
    if (server->pool != nullptr) {
        dk_client_pool_put(server->pool, tunnel);
    } else {
        dk_client_tunnel_close(tunnel);
    }
}

int dk_client_server_ping(dk_client_server* server, uint64_t timeout_ms, dk_client_ping_done done, void* arg) {
    // Both allocations are checked before anything is opened, so an out-of-memory failure leaves
    // no tunnel behind.
    auto* op = new (std::nothrow) ping_op{};
    auto* timer = new (std::nothrow) uv_timer_t{};
    if (op == nullptr || timer == nullptr) {
        dk_log(kTag, DK_LOG_ERR, "Out of memory for a ping to %s", server->name.c_str());
        delete op;
        delete timer;
        return -1;
    }
    op->server = server;
    op->done = done;
    op->arg = arg;
    op->tunnel = dk_client_server_open_tunnel(server);
    // The holder is set before sending, so any reply or close reaches this op's callbacks.
    if (op->tunnel != nullptr) dk_client_tunnel_set_holder(op->tunnel, &kPingEvents, op);
    uint8_t ping[DK_REQUEST_MAX];
    // On failure `done` is never called; the caller sees only the -1.
    if (op->tunnel == nullptr ||
        dk_client_tunnel_send(op->tunnel, ping, dk_request_build(DK_COMMAND_PING, "", "", 0, ping)) != 0) {
        if (op->tunnel != nullptr) dk_client_tunnel_close(op->tunnel);
        delete op;
        delete timer;
        return -1;
    }
    // From here on: the connection, the server's work and the way back (our own
    // salt and key derivation are behind us; they cost the same for every server).
    op->started_ns = uv_hrtime();
    op->timer = timer;
    uv_timer_init(server->set->loop, op->timer);
    op->timer->data = op;
    // A one-shot timer: if no tunnel event finishes the op first, ping_on_timeout does.
    uv_timer_start(op->timer, ping_on_timeout, timeout_ms, 0);
    return 0;
}
