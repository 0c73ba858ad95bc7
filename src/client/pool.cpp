#include "client/pool.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "client/io.h"
#include "client/tunnel.h"
#include "log/log.h"
#include "util/lifetime.h"

namespace {

struct idle_tunnel {
    dk_client_tunnel* tunnel;
    uint64_t parked_at;  // uv_now
};

}  // namespace

struct dk_client_pool {
    uv_loop_t* loop;
    size_t max_idle;
    uint64_t idle_ms;
    uint64_t busy_idle_ms;          // at least idle_ms
    uint64_t last_use;              // uv_now of the latest take that lent a tunnel, or put
    uv_timer_t* timer;              // armed for the oldest entry while the pool is not empty
    std::vector<idle_tunnel> idle;  // oldest first
};

namespace {

constexpr const char* kTag = "client_pool";

void remove(dk_client_pool* pool, dk_client_tunnel* tunnel) {
    auto& v = pool->idle;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const idle_tunnel& e) { return e.tunnel == tunnel; }), v.end());
}

void on_expire(uv_timer_t* timer) noexcept;

// When a tunnel parked at `parked_at` goes: idle_ms after parking, pushed on by
// every use of the pool until busy_idle_ms after parking. It grows with parked_at,
// so the oldest entry always goes first; a use of the pool only moves it later, so
// a timer armed before the use fires early at worst and is armed again.
uint64_t expiry(const dk_client_pool* pool, uint64_t parked_at) {
    const uint64_t busy_until = std::min(parked_at + pool->busy_idle_ms, pool->last_use + pool->idle_ms);
    return std::max(parked_at + pool->idle_ms, busy_until);
}

void arm(dk_client_pool* pool) {
    if (pool->idle.empty()) {
        uv_timer_stop(pool->timer);
        return;
    }
    const uint64_t now = uv_now(pool->loop);
    const uint64_t due = expiry(pool, pool->idle.front().parked_at);
    uv_timer_start(pool->timer, on_expire, due > now ? due - now : 0, 0);
}

void on_expire(uv_timer_t* timer) noexcept {
    auto* pool = static_cast<dk_client_pool*>(timer->data);
    if (pool == nullptr) return;
    const uint64_t now = uv_now(pool->loop);
    while (!pool->idle.empty() && expiry(pool, pool->idle.front().parked_at) <= now) {
        dk_client_tunnel* tunnel = pool->idle.front().tunnel;
        pool->idle.erase(pool->idle.begin());
        dk_log(dk_client_tunnel_tag(tunnel), DK_LOG_VERBOSE, "Idle tunnel expired");
        dk_client_tunnel_close(tunnel);
    }
    arm(pool);
}

// Anything from the server on an idle tunnel is out of protocol: drop the tunnel.
void on_data(void* holder, dk_client_tunnel* tunnel, uint8_t* data, size_t, const int32_t*, uint32_t) {
    std::free(data);
    auto* pool = static_cast<dk_client_pool*>(holder);
    dk_log(dk_client_tunnel_tag(tunnel), DK_LOG_WARN, "Unexpected data on an idle tunnel");
    remove(pool, tunnel);
    dk_client_tunnel_close(tunnel);
    arm(pool);
}

void on_eof(void* holder, dk_client_tunnel* tunnel) {
    auto* pool = static_cast<dk_client_pool*>(holder);
    dk_log(dk_client_tunnel_tag(tunnel), DK_LOG_WARN, "Unexpected end of stream on an idle tunnel");
    remove(pool, tunnel);
    dk_client_tunnel_close(tunnel);
    arm(pool);
}

void on_writes_done(void*, dk_client_tunnel*) {}

void on_closed(void* holder, dk_client_tunnel* tunnel, dk_client_tunnel_error, int) {
    auto* pool = static_cast<dk_client_pool*>(holder);
    dk_log(dk_client_tunnel_tag(tunnel), DK_LOG_VERBOSE, "Idle tunnel dropped");
    remove(pool, tunnel);
    arm(pool);
}

constexpr dk_client_tunnel_events kEvents = {on_data, on_eof, on_writes_done, on_closed};

}  // namespace

dk_client_pool* dk_client_pool_new(uv_loop_t* loop, size_t max_idle, uint64_t idle_ms, uint64_t busy_idle_ms) {
    auto* pool = new dk_client_pool{};
    pool->loop = loop;
    pool->max_idle = max_idle;
    pool->idle_ms = idle_ms;
    pool->busy_idle_ms = std::max(idle_ms, busy_idle_ms);
    pool->last_use = uv_now(loop);
    pool->timer = new uv_timer_t{};
    uv_timer_init(loop, pool->timer);
    pool->timer->data = pool;
    return pool;
}

void dk_client_pool_free(dk_client_pool* pool) {
    if (pool == nullptr) return;
    for (auto& entry : pool->idle) dk_client_tunnel_close(entry.tunnel);
    pool->idle.clear();
    dk_close_handle(pool->timer);
    delete pool;
}

dk_client_tunnel* dk_client_pool_take(dk_client_pool* pool) {
    dk_client_tunnel* tunnel = nullptr;
    while (tunnel == nullptr && !pool->idle.empty()) {
        tunnel = pool->idle.back().tunnel;
        pool->idle.pop_back();
        // The server's end of stream may have arrived in this very turn of the loop,
        // before the read that would report it: a request written now would be in
        // doubt, one that takes the next tunnel (or a fresh one) is not.
        if (!dk_client_tunnel_idle_open(tunnel)) {
            dk_log(dk_client_tunnel_tag(tunnel), DK_LOG_VERBOSE, "Idle tunnel dropped");
            dk_client_tunnel_close(tunnel);
            tunnel = nullptr;
        }
    }
    if (tunnel != nullptr) {
        dk_client_tunnel_set_holder(tunnel, nullptr, nullptr);
        pool->last_use = uv_now(pool->loop);
    }
    arm(pool);
    return tunnel;
}

void dk_client_pool_put(dk_client_pool* pool, dk_client_tunnel* tunnel) {
    if (pool->idle.size() >= pool->max_idle) {
        dk_log(dk_client_tunnel_tag(tunnel), DK_LOG_VERBOSE, "Idle pool full, closing the tunnel");
        dk_client_tunnel_close(tunnel);
        return;
    }
    if (!dk_client_guard(kTag, [&] { pool->idle.push_back({tunnel, uv_now(pool->loop)}); })) {
        dk_client_tunnel_close(tunnel);
        return;
    }
    pool->last_use = uv_now(pool->loop);
    dk_client_tunnel_set_holder(tunnel, &kEvents, pool);
    // Keep reading so that a server that drops the tunnel is noticed at once.
    dk_client_tunnel_resume(tunnel);
    dk_log(kTag, DK_LOG_VERBOSE, "Tunnel %lu parked, %zu idle", static_cast<unsigned long>(dk_client_tunnel_id(tunnel)),
           pool->idle.size());
    if (pool->idle.size() == 1) arm(pool);
}

size_t dk_client_pool_size(const dk_client_pool* pool) { return pool->idle.size(); }
