// One c-ares channel for the process, driven by the libuv loop: every socket c-ares
// opens is watched by a poll handle, and one timer ticking every second lets c-ares
// expire and retry its queries.
#include "resolver/resolver.h"

#include <map>
#include <new>

#include "resolver/resolver_internal.h"

namespace {

constexpr uint64_t TICK_MS = 1000;

// One socket c-ares asked to have watched. Owned by the table while it is in
// it; once taken out, owned by its closing poll handle, whose close callback
// frees it. It is never freed anywhere else, because a poll callback may still be
// running on it when c-ares reports the socket closed.
struct dk_resolver_socket {
    ares_socket_t fd;
    uv_poll_t poll;  // data points back to this entry
    int events;      // last events asked for; only the tests read it
};

struct resolver_state {
    ares_channel channel = nullptr;
    uv_timer_t timer{};
    // A red-black tree keyed by descriptor, ordered as signed integers.
    std::map<ares_socket_t, dk_resolver_socket*> sockets;
};

resolver_state g_resolver;
unsigned g_lookups_in_flight = 0;

void on_poll_closed(uv_handle_t* handle) noexcept { delete static_cast<dk_resolver_socket*>(handle->data); }

void on_tick(uv_timer_t*) noexcept { ares_process_fd(g_resolver.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD); }

void on_socket_event(uv_poll_t* poll, int status, int events) noexcept {
    // The next tick comes a full period after the latest socket activity.
    uv_timer_again(&g_resolver.timer);
    ares_socket_t fd = static_cast<dk_resolver_socket*>(poll->data)->fd;
    if (status < 0) {
        // c-ares finds the error itself when it tries the socket both ways.
        ares_process_fd(g_resolver.channel, fd, fd);
    } else {
        ares_process_fd(g_resolver.channel, (events & UV_READABLE) ? fd : ARES_SOCKET_BAD,
                        (events & UV_WRITABLE) ? fd : ARES_SOCKET_BAD);
    }
    // c-ares may have closed the socket inside that call, and the entry with it:
    // nothing here may touch either any more.
}

void watch(dk_resolver_socket* entry, int readable, int writable) {
    entry->events = (readable ? UV_READABLE : 0) | (writable ? UV_WRITABLE : 0);
    uv_poll_start(&entry->poll, entry->events, on_socket_event);
}

}  // namespace

int dk_resolver_init(uv_loop_t* loop, struct ares_options* options, int optmask) {
    ares_library_init(ARES_LIB_INIT_ALL);
    options->sock_state_cb = dk_resolver_sock_state;
    options->sock_state_cb_data = loop;
    optmask |= ARES_OPT_SOCK_STATE_CB;
    int status = ares_init_options(&g_resolver.channel, options, optmask);
    if (status != ARES_SUCCESS) g_resolver.channel = nullptr;
    uv_timer_init(loop, &g_resolver.timer);
    return status;
}

ares_channel dk_resolver_channel() { return g_resolver.channel; }

ares_addrinfo_hints dk_resolver_hints(int family) {
    ares_addrinfo_hints hints{};
    hints.ai_family = family;
    hints.ai_flags = ARES_AI_NUMERICSERV;
    return hints;
}

// Called by c-ares whenever it opens a socket, changes what it waits for on it,
// or (neither readable nor writable) is about to close it. Re-entered from inside
// ares_getaddrinfo and ares_process_fd.
void dk_resolver_sock_state(void* data, ares_socket_t fd, int readable, int writable) noexcept {
    auto& sockets = g_resolver.sockets;
    auto found = sockets.find(fd);
    bool wanted = readable || writable;
    if (found != sockets.end()) {
        dk_resolver_socket* entry = found->second;
        if (wanted) {
            watch(entry, readable, writable);
            return;
        }
        sockets.erase(found);
        uv_close(reinterpret_cast<uv_handle_t*>(&entry->poll), on_poll_closed);
        if (sockets.empty()) uv_timer_stop(&g_resolver.timer);
        return;
    }
    if (!wanted) return;

    // Started before anything can fail, so that queries on a socket that cannot
    // be watched still time out on the ticks.
    if (!uv_is_active(reinterpret_cast<uv_handle_t*>(&g_resolver.timer))) {
        uv_timer_start(&g_resolver.timer, on_tick, TICK_MS, TICK_MS);
    }
    auto* entry = new (std::nothrow) dk_resolver_socket{};
    if (entry == nullptr) return;
    entry->fd = fd;
    if (uv_poll_init_socket(static_cast<uv_loop_t*>(data), &entry->poll, fd) < 0) {
        delete entry;
        return;
    }
    entry->poll.data = entry;
    sockets.emplace(fd, entry);
    watch(entry, readable, writable);
}

size_t dk_resolver_watched_count() { return g_resolver.sockets.size(); }

bool dk_resolver_is_watched(ares_socket_t fd) { return g_resolver.sockets.count(fd) != 0; }

int dk_resolver_watched_events(ares_socket_t fd) {
    auto found = g_resolver.sockets.find(fd);
    return found == g_resolver.sockets.end() ? 0 : found->second->events;
}

uv_timer_t* dk_resolver_timer() { return &g_resolver.timer; }

void dk_resolver_destroy() {
    if (g_resolver.channel != nullptr) {
        ares_destroy(g_resolver.channel);
        g_resolver.channel = nullptr;
    }
    // Entries of sockets c-ares never reported closed (it reports them all on destroy).
    for (auto& [fd, entry] : g_resolver.sockets) {
        uv_close(reinterpret_cast<uv_handle_t*>(&entry->poll), on_poll_closed);
    }
    g_resolver.sockets.clear();
    uv_timer_stop(&g_resolver.timer);
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&g_resolver.timer))) {
        uv_close(reinterpret_cast<uv_handle_t*>(&g_resolver.timer), nullptr);
    }
    ares_library_cleanup();
}

bool dk_resolver_lookup_reserve() {
    if (g_lookups_in_flight >= DK_RESOLVER_MAX_LOOKUPS) return false;
    ++g_lookups_in_flight;
    return true;
}

void dk_resolver_lookup_release() {
    if (g_lookups_in_flight > 0) --g_lookups_in_flight;
}

unsigned dk_resolver_lookups_in_flight() { return g_lookups_in_flight; }
