// The users in service: the key trial, the counts, the limits and a reload.
//
// One table for the process: whichever worker admits a tunnel, it counts under the
// same user record, so a user's quota, rate, tunnel and address limits hold for the
// process as a whole. The table's lock is never held across a call out of this file
// (a log line, a tunnel, libuv): decisions are taken under it and acted on after.
// What waits belongs to a loop: each worker keeps its own tunnels of each user, the
// tunnels that wait for a rate and their timers (loop_user below), and ends its own
// tunnels when a reload or a quota says so, woken by its own async handle.
#include "users/users.h"

#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

#include "crypto/crypto.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "protocol/protocol.h"
#include "tunnel/tunnel.h"
#include "users/state.h"
#include "users/users_internal.h"

namespace {

constexpr const char* kTag = "server_main";
// Refusal WARN lines: at most one per user and kind in this time.
constexpr uint64_t kRefusalWarnMs = 10000;
// The shortest wait for a bucket, and the most a bucket saves up: a tenth of a second
// of its rate, but never less than one read block, so one read never waits twice.
constexpr uint64_t kMinWaitMs = 1;
constexpr double kBurstSeconds = 0.1;
constexpr double kMinBurstBytes = 256 * 1024;
// Refusal kinds, for the WARN rate limit (dk_user::warned_ms).
constexpr int kWarnTunnels = 1;
constexpr int kWarnAddresses = 2;

// Failed key trials from one address since `since_ms`.
struct failure_count {
    uint32_t count;
    uint64_t since_ms;
};

// The keys in trial order as the last start or reload left them, enabled users
// only. Never changed once made: a worker takes the current list under the lock and
// tries its keys without it, since key derivations are the costly part.
struct key_entry {
    std::shared_ptr<dk_user> user;
    std::string psk;
    uint32_t epoch;  // the user's end_epoch when the list was made
    bool main;       // the key of [drelk-server]
    bool own_port;   // tried only on the user's own port, never on the main one
};
using key_list = std::vector<key_entry>;

struct loop_user;

// The tunnels of one user on one loop that wait for one direction's bucket.
struct rate_wait {
    loop_user* owner = nullptr;
    dk_user_direction direction = DK_USER_UP;
    std::vector<dk_server_tunnel*> tunnels;  // in arrival order
    uv_timer_t* timer = nullptr;             // owned; runs while tunnels wait
};

// One user's share of one loop. Made when the loop admits a tunnel of the user;
// released once it holds no tunnel.
struct loop_user {
    std::shared_ptr<dk_user> user;  // keeps the record while tunnels here count under it
    // Tunnels admitted under `epoch`, linked through user_prev / user_next.
    dk_server_tunnel* tunnels = nullptr;
    // Tunnels admitted under an older epoch, or of a user over its quota: the loop's
    // wake-up ends them.
    dk_server_tunnel* ending = nullptr;
    uint32_t epoch = 0;
    rate_wait waits[2];  // by dk_user_direction
};

// What one loop keeps of the users: made and used on that loop's thread only.
struct loop_users {
    uv_loop_t* loop = nullptr;
    uv_async_t* wake = nullptr;  // owned: a reload or a quota asks this loop to look again
    std::unordered_map<dk_user*, std::unique_ptr<loop_user>> by_user;
    // Set while a callback walks by_user or a rate_wait: shares are released after it.
    bool walking = false;
};
thread_local loop_users* t_loop = nullptr;

struct users_state {
    // Guards everything here but the atomics, and every dk_user field marked [table].
    std::mutex lock;
    std::atomic<bool> active{false};
    std::atomic<bool> dirty{false};  // counts changed since the state file was written
    uv_loop_t* loop = nullptr;       // the first worker's: the month and the state file
    // In trial order: "default" (the key of [drelk-server]) first, then the file's order.
    std::vector<std::shared_ptr<dk_user>> users;
    std::shared_ptr<const key_list> keys;
    dk_lru<dk_user*> last_user{DK_USER_ADDRESS_TABLE_MAX};
    dk_lru<failure_count> failures{DK_USER_FAILURE_TABLE_MAX};
    std::vector<loop_users*> loops;  // every loop that holds tunnels of users
    uv_timer_t* tick = nullptr;      // owned: the month, the state file
    uint32_t month = 0;
    std::string state_path;
    // The users whose `listen` opened a port of their own at start-up.
    std::vector<std::string> own_ports;
};

users_state* g_users = nullptr;

// One clock for every worker, read afresh (the garbage window, the WARN limit).
uint64_t now_ms() { return uv_hrtime() / 1000000; }

// The relay's clock for a bucket: the cached time of the loop, free to read on every
// read. Loops cache the same monotonic clock at different moments, a few milliseconds
// apart at most, which refill() allows for.
uint64_t loop_now(const uv_loop_t* loop) { return loop != nullptr ? uv_now(loop) : now_ms(); }

uint32_t current_month() {
    const time_t now = std::time(nullptr);
    struct tm parts {};
    gmtime_r(&now, &parts);
    return static_cast<uint32_t>((parts.tm_year + 1900) * 100 + parts.tm_mon + 1);
}

// The address bytes of `peer` (4 or 16), empty when there is none.
std::string address_key(const sockaddr* peer) {
    if (peer == nullptr) return {};
    if (peer->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(peer);
        return std::string(reinterpret_cast<const char*>(&v4->sin_addr), 4);
    }
    if (peer->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(peer);
        const auto* bytes = reinterpret_cast<const char*>(&v6->sin6_addr);
        // An IPv4 client of a dual-stack listener is its IPv4 address, not one of a
        // /64 that every IPv4 client would share.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return std::string(bytes + 12, 4);
        return std::string(bytes, 16);
    }
    return {};
}

std::string address_text(const sockaddr* peer) {
    char text[64] = "unknown";
    if (peer != nullptr && peer->sa_family == AF_INET) {
        uv_ip4_name(reinterpret_cast<const sockaddr_in*>(peer), text, sizeof text);
    } else if (peer != nullptr && peer->sa_family == AF_INET6) {
        uv_ip6_name(reinterpret_cast<const sockaddr_in6*>(peer), text, sizeof text);
    }
    return text;
}

bool same_limits(const dk_user_settings& a, const dk_user_settings& b) {
    return a.rate_bps == b.rate_bps && a.quota_bytes == b.quota_bytes && a.max_tunnels == b.max_tunnels &&
           a.max_addresses == b.max_addresses;
}

// Closing a handle that the table owns: its memory goes in its close callback.
template <class Handle>
void close_owned(Handle*& handle) {
    if (handle == nullptr) return;
    handle->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(handle), [](uv_handle_t* h) noexcept { delete reinterpret_cast<Handle*>(h); });
    handle = nullptr;
}

// Takes the limits the relay reads without the lock from `settings`. Under the lock.
void publish_limits(dk_user* user) {
    user->rate_bps.store(user->settings.rate_bps, std::memory_order_relaxed);
    user->quota_bytes.store(user->settings.quota_bytes, std::memory_order_relaxed);
}

std::shared_ptr<dk_user> make_user(const dk_user_settings& settings) {
    auto user = std::make_shared<dk_user>();
    user->settings = settings;
    const auto& ports = g_users->own_ports;
    user->own_port = std::find(ports.begin(), ports.end(), settings.name) != ports.end();
    // On the first worker's thread only, at start-up and reloads: the page's list grows there.
    user->metrics = dk_metrics_user_named(settings.name.c_str());
    publish_limits(user.get());
    return user;
}

// The trial list of the users in service. Under the lock.
void rebuild_keys() {
    auto keys = std::make_shared<key_list>();
    for (const auto& user : g_users->users) {
        if (!user->settings.enabled) continue;
        keys->push_back({user, user->settings.psk, user->end_epoch, user->settings.name == DK_DEFAULT_USER,
                         user->own_port});
    }
    g_users->keys = std::move(keys);
}

std::vector<dk_user_settings> wanted_users(const dk_user_list& list, const char* main_psk) {
    std::vector<dk_user_settings> wanted;
    if (main_psk != nullptr && main_psk[0] != '\0') {
        dk_user_settings main;
        main.name = DK_DEFAULT_USER;
        main.psk = main_psk;
        wanted.push_back(main);
    }
    wanted.insert(wanted.end(), list.users.begin(), list.users.end());
    return wanted;
}

// Asks every loop that holds tunnels of users to look at them again (on_wake).
void wake_every_loop() {
    std::vector<uv_async_t*> wakes;
    {
        std::lock_guard<std::mutex> guard(g_users->lock);
        for (loop_users* share : g_users->loops) wakes.push_back(share->wake);
    }
    // Loops are never detached while others run (only dk_users_stop does, in tests).
    for (uv_async_t* wake : wakes) uv_async_send(wake);
}

// The first time `user` is seen over its quota this month: the WARN line, and every
// loop ends the user's tunnels. Not from the caller's stack: it may be one of them.
void note_quota(dk_user* user) {
    const uint64_t quota = user->quota_bytes.load(std::memory_order_relaxed);
    if (quota == 0 || user->month_bytes.load(std::memory_order_relaxed) < quota) return;
    if (user->quota_reached.exchange(true)) return;
    bool warn = false;
    {
        std::lock_guard<std::mutex> guard(g_users->lock);
        warn = !user->quota_warned;
        user->quota_warned = true;
    }
    if (warn) {
        g_users->dirty.store(true);
        dk_log(kTag, DK_LOG_WARN, "User '%s' reached its quota", user->settings.name.c_str());
    }
    wake_every_loop();
}

// ---- A loop's share ----

loop_user* share_of(dk_user* user) {
    if (t_loop == nullptr) return nullptr;
    auto at = t_loop->by_user.find(user);
    return at != t_loop->by_user.end() ? at->second.get() : nullptr;
}

bool share_idle(const loop_user& share) {
    return share.tunnels == nullptr && share.ending == nullptr && share.waits[0].tunnels.empty() &&
           share.waits[1].tunnels.empty();
}

// Releases the shares that hold nothing, unless a callback is walking them.
void release_idle_shares() {
    if (t_loop == nullptr || t_loop->walking) return;
    for (auto it = t_loop->by_user.begin(); it != t_loop->by_user.end();) {
        loop_user* share = it->second.get();
        if (!share_idle(*share)) {
            ++it;
            continue;
        }
        for (auto& wait : share->waits) close_owned(wait.timer);
        it = t_loop->by_user.erase(it);
    }
}

// Moves every tunnel admitted under the share's epoch to the ones to end.
void doom_tunnels(loop_user* share) {
    dk_server_tunnel* head = share->tunnels;
    if (head == nullptr) return;
    dk_server_tunnel* tail = head;
    while (tail->user_next != nullptr) tail = tail->user_next;
    tail->user_next = share->ending;
    if (share->ending != nullptr) share->ending->user_prev = tail;
    share->ending = head;
    share->tunnels = nullptr;
}

// A reload or a quota: this loop ends its tunnels of users whose key went, changed
// or was disabled, and of users over their quota.
void on_wake(uv_async_t* handle) noexcept {
    if (handle->data == nullptr || t_loop == nullptr) return;
    t_loop->walking = true;
    for (auto& [user, share] : t_loop->by_user) {
        uint32_t epoch;
        {
            std::lock_guard<std::mutex> guard(g_users->lock);
            epoch = user->end_epoch;
        }
        if (share->epoch != epoch || user->quota_reached.load()) {
            doom_tunnels(share.get());
            share->epoch = epoch;
        }
    }
    // Teardown unlinks each tunnel from its list; shares stay until the walk ends.
    for (auto& entry : t_loop->by_user) {
        while (entry.second->ending != nullptr) dk_server_tunnel_close_all(entry.second->ending);
    }
    t_loop->walking = false;
    release_idle_shares();
}

// Gives the calling thread's loop its share of the users (once).
loop_users* attach_loop(uv_loop_t* loop) {
    if (t_loop != nullptr) return t_loop;
    auto* share = new loop_users{};
    share->loop = loop;
    share->wake = new uv_async_t{};
    uv_async_init(loop, share->wake, on_wake);
    share->wake->data = share;
    // Never keeps the loop alive by itself.
    uv_unref(reinterpret_cast<uv_handle_t*>(share->wake));
    t_loop = share;
    std::lock_guard<std::mutex> guard(g_users->lock);
    g_users->loops.push_back(share);
    return share;
}

// The share of `user` on the calling thread's loop, made when missing.
loop_user* share_for(const std::shared_ptr<dk_user>& user, uv_loop_t* loop) {
    loop_users* shares = attach_loop(loop);
    auto& slot = shares->by_user[user.get()];
    if (slot == nullptr) {
        slot = std::make_unique<loop_user>();
        slot->user = user;
        for (int d = 0; d < 2; ++d) {
            slot->waits[d].owner = slot.get();
            slot->waits[d].direction = static_cast<dk_user_direction>(d);
        }
    }
    return slot.get();
}

// ---- The rate ----

double bytes_per_ms(uint64_t rate_bps) { return static_cast<double>(rate_bps) / 8.0 / 1000.0; }

// Under the bucket's lock. A worker whose clock reads a little behind the last
// refill's adds nothing.
void refill(dk_user_bucket* bucket, uint64_t rate_bps, uint64_t now) {
    const double rate = bytes_per_ms(rate_bps);
    const double burst = std::max(rate * 1000.0 * kBurstSeconds, kMinBurstBytes);
    if (now <= bucket->refilled_ms) return;
    bucket->tokens = std::min(burst, bucket->tokens + rate * static_cast<double>(now - bucket->refilled_ms));
    bucket->refilled_ms = now;
}

void on_bucket_refilled(uv_timer_t* timer) noexcept;

// Starts the wait's timer for as long as `deficit` bytes take at `rate_bps`.
void arm_wait(rate_wait* wait, double deficit, uint64_t rate_bps) {
    if (wait->timer == nullptr) {
        wait->timer = new (std::nothrow) uv_timer_t{};
        if (wait->timer == nullptr) return;
        uv_timer_init(t_loop->loop, wait->timer);
        wait->timer->data = wait;
    }
    const auto ms = static_cast<uint64_t>(std::ceil(deficit / bytes_per_ms(rate_bps)));
    uv_timer_start(wait->timer, on_bucket_refilled, std::max(ms, kMinWaitMs), 0);
}

// The wait's timer: once the shared bucket is above zero again, every tunnel of
// this loop that waits for it reads again; one that takes it below zero waits again.
// Tunnels of other loops wait on their own timers.
void on_bucket_refilled(uv_timer_t* timer) noexcept {
    auto* wait = static_cast<rate_wait*>(timer->data);
    if (wait == nullptr || wait->tunnels.empty()) return;
    dk_user* user = wait->owner->user.get();
    const uint64_t rate = user->rate_bps.load(std::memory_order_relaxed);
    double deficit = 0;
    if (rate != 0) {
        dk_user_bucket* bucket = &user->buckets[wait->direction];
        std::lock_guard<std::mutex> guard(bucket->lock);
        refill(bucket, rate, uv_now(timer->loop));
        deficit = -bucket->tokens;
    }
    if (deficit > 0) {
        arm_wait(wait, deficit, rate);
        return;
    }
    t_loop->walking = true;
    while (!wait->tunnels.empty()) {
        dk_server_tunnel* tunnel = wait->tunnels.front();
        wait->tunnels.erase(wait->tunnels.begin());
        tunnel->rate_wait[wait->direction] = false;
        dk_server_tunnel_rate_resume(tunnel, wait->direction);
    }
    t_loop->walking = false;
    release_idle_shares();
}

// ---- Admission ----

// Whether a refusal WARN of `kind` may be logged now. Under the lock.
bool refusal_warn_due(dk_user* user, int kind) {
    const uint64_t now = now_ms();
    if (user->warned_ms[kind] != 0 && now - user->warned_ms[kind] < kRefusalWarnMs) return false;
    user->warned_ms[kind] = now == 0 ? 1 : now;
    return true;
}

// Counts the tunnel under the user of `entry` and links it into the user's share of
// its loop, or says why it may not be: null or the refusal text in `*refusal`.
// False when a reload took the key away since the trial: the key did not open it.
bool admit(dk_server_tunnel* tunnel, const key_entry& entry, const sockaddr* peer, const char** refusal_out) {
    const std::shared_ptr<dk_user>& user = entry.user;
    const std::string address = address_text(peer);
    const char* refusal = nullptr;
    int warn = 0;
    const uint32_t epoch = entry.epoch;
    {
        std::lock_guard<std::mutex> guard(g_users->lock);
        if (user->removed || user->end_epoch != epoch) return false;
        user->last_address = address;
        user->last_time = static_cast<int64_t>(std::time(nullptr));
        const dk_user_settings& limits = user->settings;
        if (user->quota_reached.load()) {
            refusal = "quota exceeded";
        } else if (limits.max_tunnels != 0 && user->tunnels_open >= limits.max_tunnels) {
            refusal = "too many tunnels";
            if (refusal_warn_due(user.get(), kWarnTunnels)) warn = kWarnTunnels;
        } else if (limits.max_addresses != 0 && user->addresses.count(address) == 0 &&
                   user->addresses.size() >= limits.max_addresses) {
            refusal = "too many addresses";
            if (refusal_warn_due(user.get(), kWarnAddresses)) warn = kWarnAddresses;
        } else {
            ++user->tunnels_open;
            ++user->tunnels_total;
            ++user->addresses[address];
            user->tunnel_address[tunnel] = address;
        }
    }
    g_users->dirty.store(true, std::memory_order_relaxed);
    if (warn != 0) {
        dk_log(kTag, DK_LOG_WARN, "User '%s': %s, from: %s", user->settings.name.c_str(), refusal, address.c_str());
    }
    *refusal_out = refusal;
    if (refusal != nullptr) return true;

    loop_user* share = share_for(user, tunnel->incoming->loop);
    // A reload raised the epoch and this loop has not been woken yet: the tunnels
    // admitted before it end at the wake-up, this one does not.
    if (share->epoch != epoch) {
        doom_tunnels(share);
        share->epoch = epoch;
    }
    tunnel->key_user = user.get();
    tunnel->user_prev = nullptr;
    tunnel->user_next = share->tunnels;
    if (share->tunnels != nullptr) share->tunnels->user_prev = tunnel;
    share->tunnels = tunnel;
    return true;
}

// The key trial: the key list and the entry whose key opened the header.
struct trial {
    std::shared_ptr<const key_list> keys;
    const key_entry* entry = nullptr;
};

trial choose(const sockaddr* peer, uint64_t now_ms, const uint8_t* salt, const uint8_t* sealed_header, uint8_t* key,
             const char* port_user) {
    trial result;
    if (g_users == nullptr) return result;
    if (port_user != nullptr) {
        // One derivation at most: the port names the key, and nothing here needs limiting.
        {
            std::lock_guard<std::mutex> guard(g_users->lock);
            result.keys = g_users->keys;
        }
        for (const auto& entry : *result.keys) {
            if (entry.user->settings.name != port_user) continue;
            if (dk_key_opens_header(entry.psk.c_str(), salt, sealed_header, key) == 0) result.entry = &entry;
            break;
        }
        return result;
    }
    const std::string address = address_key(peer);
    const std::string limiter = dk_users_limiter_key(peer);
    dk_user* remembered = nullptr;
    bool limited = false;
    {
        std::lock_guard<std::mutex> guard(g_users->lock);
        failure_count* failed = g_users->failures.find(limiter);
        if (failed != nullptr && now_ms >= failed->since_ms && now_ms - failed->since_ms >= DK_USER_GARBAGE_WINDOW_MS) {
            *failed = {0, now_ms};
        }
        limited = failed != nullptr && failed->count >= DK_USER_GARBAGE_FAILURES;
        dk_user** last = address.empty() ? nullptr : g_users->last_user.find(address);
        remembered = last != nullptr ? *last : nullptr;
        result.keys = g_users->keys;
    }

    // Without the lock: other workers try their keys meanwhile.
    const key_list& keys = *result.keys;
    auto opens = [&](const key_entry& entry) {
        return dk_key_opens_header(entry.psk.c_str(), salt, sealed_header, key) == 0;
    };
    const key_entry* first = nullptr;
    for (const auto& entry : keys) {
        if (entry.user.get() == remembered && !entry.own_port) first = &entry;
    }
    const key_entry* found = nullptr;
    bool remember = false;
    if (first != nullptr && opens(*first)) {
        found = first;
    } else if (!limited) {
        for (const auto& entry : keys) {
            // Users with a port of their own are not tried here: the cost of a stranger's
            // connection on the main port stays bounded by DK_USERS_PER_PORT_MAX.
            if (&entry == first || entry.own_port || !opens(entry)) continue;
            found = &entry;
            remember = !address.empty();
            break;
        }
    } else if (first == nullptr) {
        // A flooding address that never authenticated gets the main key only.
        for (const auto& entry : keys) {
            if (entry.main && opens(entry)) found = &entry;
        }
    }

    std::lock_guard<std::mutex> guard(g_users->lock);
    if (found != nullptr) {
        // A reload took the key away while it was tried.
        if (found->user->removed || found->user->end_epoch != found->epoch) return result;
        if (remember) g_users->last_user.put(address, found->user.get());
        result.entry = found;
        return result;
    }
    failure_count* failed = g_users->failures.find(limiter);
    if (failed == nullptr) {
        g_users->failures.put(limiter, {1, now_ms});
    } else {
        ++failed->count;
    }
    return result;
}

// ---- The month and the state file ----

void on_tick(uv_timer_t* timer) noexcept {
    if (timer->data == nullptr) return;
    const uint32_t month = current_month();
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(g_users->lock);
        if (month != g_users->month) {
            g_users->month = month;
            for (auto& user : g_users->users) {
                user->month_bytes.store(0);
                user->quota_reached.store(false);
                user->quota_warned = false;
            }
            changed = true;
        }
    }
    if (changed) g_users->dirty.store(true);
    if (g_users->dirty.load()) (void)dk_users_save_state();
}

}  // namespace

bool dk_users_active() { return g_users != nullptr && g_users->active.load(std::memory_order_relaxed); }

std::string dk_users_limiter_key(const sockaddr* peer) {
    std::string key = address_key(peer);
    if (key.size() == 16) key.resize(8);
    return key;
}

dk_user* dk_users_find(const char* name) {
    if (g_users == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(g_users->lock);
    for (auto& user : g_users->users) {
        if (user->settings.name == name) return user.get();
    }
    return nullptr;
}

void dk_users_start(uv_loop_t* loop, const dk_user_list& list, const char* main_psk, const char* state_path) {
    if (g_users == nullptr) g_users = new users_state{};
    g_users->loop = loop;
    g_users->month = current_month();
    g_users->state_path = state_path != nullptr ? state_path : "";
    for (const auto& settings : list.users) {
        if (!settings.listen.empty()) g_users->own_ports.push_back(settings.name);
    }
    {
        std::lock_guard<std::mutex> guard(g_users->lock);
        for (const auto& settings : wanted_users(list, main_psk)) g_users->users.push_back(make_user(settings));
        rebuild_keys();
    }

    g_users->tick = new uv_timer_t{};
    uv_timer_init(loop, g_users->tick);
    g_users->tick->data = g_users;
    uv_timer_start(g_users->tick, on_tick, DK_USER_TICK_MS, DK_USER_TICK_MS);
    uv_unref(reinterpret_cast<uv_handle_t*>(g_users->tick));

    if (!g_users->state_path.empty()) {
        std::vector<dk_state_entry> entries;
        if (dk_state_read(g_users->state_path.c_str(), &entries) == 0) {
            for (const auto& entry : entries) {
                dk_user* user = dk_users_find(entry.name.c_str());
                if (user == nullptr) continue;
                if (entry.month == g_users->month) {
                    user->month_bytes.store(entry.month_bytes);
                    std::lock_guard<std::mutex> guard(g_users->lock);
                    user->quota_warned = entry.quota_warned;
                }
                user->bytes[DK_USER_UP].store(entry.bytes_up);
                user->bytes[DK_USER_DOWN].store(entry.bytes_down);
                {
                    std::lock_guard<std::mutex> guard(g_users->lock);
                    user->tunnels_total = entry.tunnels_total;
                    user->last_time = entry.last_time;
                    if (entry.last_address != "-") user->last_address = entry.last_address;
                }
                note_quota(user);
            }
        }
    }
    // Last: workers started after this see every user.
    g_users->active.store(true);
}

void dk_users_stop() {
    if (g_users == nullptr) return;
    if (loop_users* shares = t_loop; shares != nullptr) {
        shares->walking = true;
        for (auto& entry : shares->by_user) {
            loop_user* share = entry.second.get();
            doom_tunnels(share);
            while (share->ending != nullptr) dk_server_tunnel_close_all(share->ending);
        }
        shares->walking = false;
        release_idle_shares();
        close_owned(shares->wake);
        t_loop = nullptr;
        delete shares;
    }
    close_owned(g_users->tick);
    delete g_users;
    g_users = nullptr;
}

void dk_users_apply(const dk_user_list& list, const char* main_psk) {
    if (g_users == nullptr) return;
    const std::vector<dk_user_settings> wanted = wanted_users(list, main_psk);
    std::vector<std::shared_ptr<dk_user>> kept;
    std::vector<dk_user*> quota_changed;
    size_t added = 0, changed = 0, removed = 0;
    {
        std::lock_guard<std::mutex> guard(g_users->lock);
        for (auto& user : g_users->users) {
            auto at = std::find_if(wanted.begin(), wanted.end(),
                                   [&](const dk_user_settings& s) { return s.name == user->settings.name; });
            dk_user* held = user.get();
            if (at == wanted.end()) {
                // Every loop ends its tunnels of the user; the record goes with the last of them.
                held->removed = true;
                ++held->end_epoch;
                g_users->last_user.erase_if([held](dk_user* u) { return u == held; });
                ++removed;
                continue;
            }
            const bool key_changed = at->psk != held->settings.psk;
            if (key_changed || !at->enabled) {
                // A changed key stands for a new holder: the old one's tunnels end.
                ++held->end_epoch;
                g_users->last_user.erase_if([held](dk_user* u) { return u == held; });
            }
            if (key_changed || at->enabled != held->settings.enabled || !same_limits(*at, held->settings)) ++changed;
            if (at->quota_bytes != held->settings.quota_bytes) quota_changed.push_back(held);
            // The name stays as it is: workers read it without the lock.
            held->settings.psk = at->psk;
            held->settings.rate_bps = at->rate_bps;
            held->settings.quota_bytes = at->quota_bytes;
            held->settings.max_tunnels = at->max_tunnels;
            held->settings.max_addresses = at->max_addresses;
            held->settings.enabled = at->enabled;
            publish_limits(held);
            kept.push_back(std::move(user));
        }
        for (const auto& settings : wanted) {
            const bool known = std::any_of(kept.begin(), kept.end(),
                                           [&](const auto& u) { return u->settings.name == settings.name; });
            if (known) continue;
            kept.push_back(make_user(settings));
            ++added;
        }
        // Trial order follows the file again.
        auto position = [&](const std::string& name) {
            return std::find_if(wanted.begin(), wanted.end(), [&](const auto& s) { return s.name == name; }) -
                   wanted.begin();
        };
        std::stable_sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) {
            return position(a->settings.name) < position(b->settings.name);
        });
        g_users->users = std::move(kept);
        rebuild_keys();
    }
    // A changed quota is looked at afresh (the shared_ptr in `users` keeps these alive).
    for (dk_user* user : quota_changed) {
        // A new quota is news: reaching it is logged again.
        {
            std::lock_guard<std::mutex> guard(g_users->lock);
            user->quota_warned = false;
        }
        user->quota_reached.store(false);
        note_quota(user);
    }
    wake_every_loop();
    // Before the line that says the reload is done: whoever reads it may kill the process.
    (void)dk_users_save_state();
    dk_log(kTag, DK_LOG_NOTIFY, "Users reloaded: %zu added, %zu changed, %zu removed", added, changed, removed);
}

dk_user* dk_users_choose(const sockaddr* peer, uint64_t now_ms, const uint8_t* salt, const uint8_t* sealed_header,
                         uint8_t* key, const char* port_user) {
    const trial found = choose(peer, now_ms, salt, sealed_header, key, port_user);
    return found.entry != nullptr ? found.entry->user.get() : nullptr;
}

int dk_users_choose_key(void* context, const uint8_t* salt, const uint8_t* sealed_header, uint8_t* key) {
    auto* tunnel = static_cast<dk_server_tunnel*>(context);
    sockaddr_storage peer{};
    const bool known = dk_server_tunnel_peer_address(tunnel, &peer) == 0;
    const auto* address = known ? reinterpret_cast<const sockaddr*>(&peer) : nullptr;
    const trial found = choose(address, now_ms(), salt, sealed_header, key, tunnel->port_user);
    if (found.entry == nullptr) return -1;
    dk_user* user = found.entry->user.get();
    // Replies are sealed with the same user's key, refusals included.
    if (dk_cipher_stream_set_psk(tunnel->encrypt_stream, found.entry->psk.c_str()) != 0 ||
        !admit(tunnel, *found.entry, address, &tunnel->refusal)) {
        sodium_memzero(key, DK_KEY_SIZE);
        return -1;
    }
    tunnel->key_metrics = user->metrics;
    if (tunnel->refusal != nullptr) user->requests[0][1].fetch_add(1, std::memory_order_relaxed);
    return 0;
}

const char* dk_users_check_request(dk_server_tunnel* tunnel, uint8_t command) {
    const size_t slot = command == DK_COMMAND_PING ? 0 : command == DK_COMMAND_CONNECT ? 1
                        : command == DK_COMMAND_CONNECT_REUSE                        ? 2
                                                                                     : 3;
    dk_user* user = tunnel->key_user;
    const char* refusal = tunnel->refusal;
    if (refusal == nullptr && user != nullptr && user->quota_reached.load()) refusal = "quota exceeded";
    if (user != nullptr) user->requests[slot][refusal != nullptr ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
    return refusal;
}

bool dk_users_take(dk_server_tunnel* tunnel, dk_user_direction direction, size_t bytes) {
    dk_user* user = tunnel->key_user;
    if (user == nullptr || bytes == 0) return false;
    user->bytes[direction].fetch_add(bytes, std::memory_order_relaxed);
    const uint64_t month = user->month_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    // Read first: a flag every worker wrote on every read would bounce between cores.
    if (!g_users->dirty.load(std::memory_order_relaxed)) g_users->dirty.store(true, std::memory_order_relaxed);
    const uint64_t quota = user->quota_bytes.load(std::memory_order_relaxed);
    if (quota != 0 && month >= quota && !user->quota_reached.load(std::memory_order_relaxed)) note_quota(user);
    const uint64_t rate = user->rate_bps.load(std::memory_order_relaxed);
    if (rate == 0) return false;

    double deficit;
    {
        dk_user_bucket* bucket = &user->buckets[direction];
        std::lock_guard<std::mutex> guard(bucket->lock);
        refill(bucket, rate, loop_now(tunnel->incoming != nullptr ? tunnel->incoming->loop : nullptr));
        bucket->tokens -= static_cast<double>(bytes);
        deficit = -bucket->tokens;
    }
    if (deficit <= 0 || tunnel->rate_wait[direction]) return false;
    loop_user* share = share_of(user);
    if (share == nullptr) return false;
    rate_wait* wait = &share->waits[direction];
    tunnel->rate_wait[direction] = true;
    wait->tunnels.push_back(tunnel);
    if (wait->timer == nullptr || !uv_is_active(reinterpret_cast<uv_handle_t*>(wait->timer))) {
        arm_wait(wait, deficit, rate);
    }
    return true;
}

bool dk_users_take_datagram(dk_server_tunnel* tunnel, dk_user_direction direction, size_t bytes) {
    dk_user* user = tunnel->key_user;
    if (user == nullptr) return true;
    if (const uint64_t rate = user->rate_bps.load(std::memory_order_relaxed); rate != 0) {
        // Never below zero for a datagram: tunnels waiting on the bucket go first.
        dk_user_bucket* bucket = &user->buckets[direction];
        std::lock_guard<std::mutex> guard(bucket->lock);
        refill(bucket, rate, loop_now(tunnel->incoming != nullptr ? tunnel->incoming->loop : nullptr));
        if (bucket->tokens < static_cast<double>(bytes)) return false;
    }
    (void)dk_users_take(tunnel, direction, bytes);
    return true;
}

void dk_users_tunnel_closed(dk_server_tunnel* tunnel) {
    dk_user* user = tunnel->key_user;
    if (user == nullptr) return;
    if (loop_user* share = share_of(user); share != nullptr) {
        for (auto& wait : share->waits) {
            auto& waiting = wait.tunnels;
            waiting.erase(std::remove(waiting.begin(), waiting.end(), tunnel), waiting.end());
        }
        if (tunnel->user_prev != nullptr) tunnel->user_prev->user_next = tunnel->user_next;
        if (tunnel->user_next != nullptr) tunnel->user_next->user_prev = tunnel->user_prev;
        if (share->tunnels == tunnel) share->tunnels = tunnel->user_next;
        if (share->ending == tunnel) share->ending = tunnel->user_next;
    }
    tunnel->user_prev = tunnel->user_next = nullptr;
    tunnel->key_user = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_users->lock);
        --user->tunnels_open;
        auto at = user->tunnel_address.find(tunnel);
        if (at != user->tunnel_address.end()) {
            auto count = user->addresses.find(at->second);
            if (count != user->addresses.end() && --count->second == 0) user->addresses.erase(count);
            user->tunnel_address.erase(at);
        }
    }
    // Last: releasing the share may release the user record too.
    release_idle_shares();
}

int dk_users_save_state() {
    if (g_users == nullptr || g_users->state_path.empty()) return 0;
    // Cleared before the counts are read: a count moved meanwhile marks it again.
    g_users->dirty.store(false);
    std::vector<dk_state_entry> entries;
    {
        std::lock_guard<std::mutex> guard(g_users->lock);
        for (const auto& user : g_users->users) {
            entries.push_back({user->settings.name, g_users->month, user->month_bytes.load(), user->tunnels_total,
                               user->bytes[DK_USER_UP].load(), user->bytes[DK_USER_DOWN].load(), user->last_time,
                               user->last_address, user->quota_warned});
        }
    }
    // Written without the lock: the file's fsync must not hold up the workers.
    if (dk_state_write(g_users->state_path.c_str(), entries) != 0) {
        g_users->dirty.store(true);
        return -1;
    }
    return 0;
}
