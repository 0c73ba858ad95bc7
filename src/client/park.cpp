#include "client/park.h"

#include <cstdlib>
#include <new>

#include "client/servers.h"
#include "client/tunnel.h"
#include "util/lifetime.h"

namespace {

struct parking {
    dk_client_server* server;
    dk_client_tunnel* tunnel;  // null once it is closed or in the pool
    uv_timer_t* timer;
};

// The wait is over: the tunnel goes to the pool (`reusable`) or is closed, and the
// record is freed.
void end_wait(parking* p, bool reusable) {
    if (p->tunnel != nullptr) {
        if (reusable) {
            dk_client_server_park(p->server, p->tunnel);
        } else {
            dk_client_tunnel_close(p->tunnel);
        }
        p->tunnel = nullptr;
    }
    dk_close_handle(p->timer);
    delete p;
}

void on_data(void* holder, dk_client_tunnel*, uint8_t* data, size_t, const int32_t*, uint32_t) {
    std::free(data);  // more than one response: not a tunnel to reuse
    end_wait(static_cast<parking*>(holder), false);
}
void on_eof(void* holder, dk_client_tunnel*) { end_wait(static_cast<parking*>(holder), true); }
void on_writes_done(void*, dk_client_tunnel*) {}
void on_closed(void* holder, dk_client_tunnel*, dk_client_tunnel_error, int) {
    auto* p = static_cast<parking*>(holder);
    p->tunnel = nullptr;  // it closes itself when we return
    end_wait(p, false);
}
constexpr dk_client_tunnel_events kEvents = {on_data, on_eof, on_writes_done, on_closed};

void on_timeout(uv_timer_t* timer) noexcept {
    auto* p = static_cast<parking*>(timer->data);
    if (p != nullptr) end_wait(p, false);
}

}  // namespace

void dk_client_park_after_eof(uv_loop_t* loop, dk_client_server* server, dk_client_tunnel* tunnel, uint64_t wait_ms) {
    auto* p = new (std::nothrow) parking{server, tunnel, nullptr};
    if (p == nullptr || (p->timer = new (std::nothrow) uv_timer_t{}) == nullptr) {
        delete p;
        dk_client_tunnel_close(tunnel);
        return;
    }
    dk_client_tunnel_set_holder(tunnel, &kEvents, p);
    dk_client_tunnel_resume(tunnel);
    uv_timer_init(loop, p->timer);
    p->timer->data = p;
    uv_timer_start(p->timer, on_timeout, wait_ms, 0);
}
