// One c-ares channel per loop thread, driven by that thread's libuv loop: every socket c-ares
// opens is watched by a poll handle, and one timer ticking every second lets c-ares
// expire and retry its queries. Lookups start here and always complete on a later
// turn of the loop.
#include "resolver/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <new>

#include "metrics/metrics.h"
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
    // c-ares completions that came inside ares_getaddrinfo, oldest first, delivered
    // by the idle handle on the next turn of the loop.
    uv_idle_t deferral{};
    dk_resolve_request* deferred_head = nullptr;
    dk_resolve_request* deferred_tail = nullptr;
};

// Each worker thread has its own channel, timer and sockets, driven by its own loop.
thread_local resolver_state g_resolver;
// The lookup cap holds for the whole process, whichever thread looks up.
std::atomic<unsigned> g_lookups_in_flight{0};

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

struct ares_result_deleter {
    void operator()(ares_addrinfo* result) const noexcept { ares_freeaddrinfo(result); }
};
struct pool_result_deleter {
    void operator()(addrinfo* result) const noexcept { uv_freeaddrinfo(result); }
};

// Frees the record (giving its place back) and tells the owner, unless it detached.
void complete(dk_resolve_request* record, dk_lookup_result& result) {
    dk_lookup_callback callback = record->callback;
    void* owner = record->req.data;
    ++g_server_metrics.dns_lookups[dk_lookup_succeeded(result) ? DK_DNS_RESULT_OK : DK_DNS_RESULT_FAILED];
    dk_record_free(record);
    if (owner != nullptr) callback(owner, result);
}

void complete_ares(dk_resolve_request* record, int status, ares_addrinfo* answer) {
    std::unique_ptr<ares_addrinfo, ares_result_deleter> owned{answer};
    dk_lookup_result result{DK_LOOKUP_ARES, status, nullptr, 0, AF_UNSPEC};
    if (answer != nullptr && answer->nodes != nullptr) {
        result.address = answer->nodes->ai_addr;
        result.address_length = answer->nodes->ai_addrlen;
        result.family = answer->nodes->ai_family;
    }
    complete(record, result);
}

void on_deferral(uv_idle_t* idle) noexcept {
    // Completions deferred by the callbacks below wait for the turn after.
    dk_resolve_request* record = g_resolver.deferred_head;
    g_resolver.deferred_head = g_resolver.deferred_tail = nullptr;
    uv_idle_stop(idle);
    while (record != nullptr) {
        dk_resolve_request* next = record->next_deferred;
        complete_ares(record, record->deferred_status, record->deferred_result);
        record = next;
    }
}

void on_ares_done(void* arg, int status, int, ares_addrinfo* answer) noexcept {
    auto* record = static_cast<dk_resolve_request*>(arg);
    if (!record->starting) {
        complete_ares(record, status, answer);
        return;
    }
    record->deferred_status = status;
    if (status != ARES_SUCCESS) {
        // Failed at once: dk_resolver_lookup reports it itself, and no completion follows.
        ares_freeaddrinfo(answer);
        return;
    }
    record->deferred_result = answer;
    (g_resolver.deferred_tail != nullptr ? g_resolver.deferred_tail->next_deferred : g_resolver.deferred_head) = record;
    g_resolver.deferred_tail = record;
    uv_idle_start(&g_resolver.deferral, on_deferral);
}

void on_pool_done(uv_getaddrinfo_t* req, int status, addrinfo* answer) noexcept {
    std::unique_ptr<addrinfo, pool_result_deleter> owned{answer};
    dk_lookup_result result{DK_LOOKUP_THREAD_POOL, status, nullptr, 0, AF_UNSPEC};
    if (answer != nullptr) {
        result.address = answer->ai_addr;
        result.address_length = answer->ai_addrlen;
        result.family = answer->ai_family;
    }
    complete(reinterpret_cast<dk_resolve_request*>(req), result);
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
    uv_idle_init(loop, &g_resolver.deferral);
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
    try {
        sockets.emplace(fd, entry);
    } catch (const std::bad_alloc&) {
        // Unwatched, like a socket that cannot be polled: its queries time out on the ticks.
        uv_close(reinterpret_cast<uv_handle_t*>(&entry->poll), on_poll_closed);
        return;
    }
    watch(entry, readable, writable);
}

size_t dk_resolver_watched_count() { return g_resolver.sockets.size(); }

bool dk_resolver_is_watched(ares_socket_t fd) { return g_resolver.sockets.count(fd) != 0; }

int dk_resolver_watched_events(ares_socket_t fd) {
    auto found = g_resolver.sockets.find(fd);
    return found == g_resolver.sockets.end() ? 0 : found->second->events;
}

uv_timer_t* dk_resolver_timer() { return &g_resolver.timer; }

uv_idle_t* dk_resolver_deferral() { return &g_resolver.deferral; }

void dk_resolver_destroy() {
    // Deferred completions are delivered first, as the loop would have.
    if (g_resolver.deferred_head != nullptr) on_deferral(&g_resolver.deferral);
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&g_resolver.deferral))) {
        uv_close(reinterpret_cast<uv_handle_t*>(&g_resolver.deferral), nullptr);
    }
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
    unsigned now = g_lookups_in_flight.load(std::memory_order_relaxed);
    do {
        if (now >= DK_RESOLVER_MAX_LOOKUPS) return false;
    } while (!g_lookups_in_flight.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return true;
}

void dk_resolver_lookup_release() {
    unsigned now = g_lookups_in_flight.load(std::memory_order_relaxed);
    do {
        if (now == 0) return;
    } while (!g_lookups_in_flight.compare_exchange_weak(now, now - 1, std::memory_order_relaxed));
}

unsigned dk_resolver_lookups_in_flight() { return g_lookups_in_flight.load(std::memory_order_relaxed); }

void dk_record_free(dk_resolve_request* record) noexcept {
    const bool holds_place = record->holds_place;
    delete record;
    if (holds_place) dk_resolver_lookup_release();
}

dk_resolve_request* dk_resolver_lookup(uv_loop_t* loop, const dk_lookup_query& query, dk_lookup_callback callback,
                                       void* owner, int* error) {
    in6_addr numeric;
    const bool name = inet_pton(AF_INET, query.host, &numeric) != 1 && inet_pton(AF_INET6, query.host, &numeric) != 1;
    if (name && !dk_resolver_lookup_reserve()) {
        ++g_server_metrics.dns_lookups[DK_DNS_RESULT_CAP];
        *error = UV_EBUSY;
        return nullptr;
    }
    auto* record = new (std::nothrow) dk_resolve_request{};
    if (record == nullptr) {
        if (name) dk_resolver_lookup_release();
        *error = UV_ENOMEM;
        return nullptr;
    }
    record->holds_place = name;
    record->req.data = owner;
    record->callback = callback;
    char service[6];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(query.port));

    if (g_resolver.channel != nullptr) {
        record->backend = DK_LOOKUP_ARES;
        const ares_addrinfo_hints hints = dk_resolver_hints(query.family);
        // A completion inside the call is queued, or reported here when it failed,
        // so the record outlives the call.
        record->starting = true;
        ares_getaddrinfo(g_resolver.channel, query.host, service, &hints, on_ares_done, record);
        record->starting = false;
        if (record->deferred_status != ARES_SUCCESS) {
            ++g_server_metrics.dns_lookups[DK_DNS_RESULT_FAILED];
            *error = record->deferred_status;
            dk_record_free(record);
            return nullptr;
        }
        return record;
    }

    record->backend = DK_LOOKUP_THREAD_POOL;
    addrinfo hints{};
    hints.ai_family = query.family;
    // uv_getaddrinfo never completes inside the call.
    const int status =
        uv_getaddrinfo(loop, &record->req, on_pool_done, query.host, service, query.pool_hints ? &hints : nullptr);
    if (status != 0) {
        dk_record_free(record);
        *error = status;
        return nullptr;
    }
    return record;
}

bool dk_lookup_succeeded(const dk_lookup_result& result) { return result.status == 0 && result.address != nullptr; }

bool dk_lookup_error_text(const dk_lookup_result& result, char* text, size_t size) {
    if (result.backend == DK_LOOKUP_ARES) {
        // No such name, or no address of the family asked for, is an answer.
        if (result.status == ARES_SUCCESS || result.status == ARES_ENODATA || result.status == ARES_ENOTFOUND) {
            return false;
        }
        std::snprintf(text, size, "%d", result.status);
        return true;
    }
    if (result.status >= 0 || result.status == UV_EAI_CANCELED) return false;
    std::snprintf(text, size, "%s", uv_err_name(result.status));
    return true;
}
