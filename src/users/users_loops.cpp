// What each loop keeps of the users: its tunnels of each user, the wake-up that ends
// them after a reload or a quota, and the tunnels that wait for a user's rate.
#include <algorithm>
#include <cmath>
#include <memory>

#include "log/log.h"
#include "protocol/protocol.h"
#include "tunnel/tunnel.h"
#include "users/users.h"
#include "users/users_internal.h"

namespace {

constexpr const char* kTag = "server_main";
// The shortest wait for a bucket, and the most a bucket saves up: a tenth of a second
// of its rate, but never less than one read block, so one read never waits twice.
constexpr uint64_t kMinWaitMs = 1;
constexpr double kBurstSeconds = 0.1;
constexpr double kMinBurstBytes = 256 * 1024;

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

}  // namespace

// What one loop keeps of the users: made and used on that loop's thread only.
struct dk_users_loop {
    uv_loop_t* loop = nullptr;
    uv_async_t* wake = nullptr;  // owned: a reload or a quota asks this loop to look again
    std::unordered_map<dk_user*, std::unique_ptr<loop_user>> by_user;
    // Set while a callback walks by_user or a rate_wait: shares are released after it.
    bool walking = false;
};

namespace {

thread_local dk_users_loop* t_loop = nullptr;

// The relay's clock for a bucket: the cached time of the loop, free to read on every
// read. Loops cache the same monotonic clock at different moments, a few milliseconds
// apart at most, which refill() allows for.
uint64_t loop_now(const uv_loop_t* loop) { return loop != nullptr ? uv_now(loop) : dk_users_now_ms(); }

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
        for (auto& wait : share->waits) dk_users_close_owned(wait.timer);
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
            std::lock_guard<std::mutex> guard(dk_users_table->lock);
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
dk_users_loop* attach_loop(uv_loop_t* loop) {
    if (t_loop != nullptr) return t_loop;
    auto* share = new dk_users_loop{};
    share->loop = loop;
    share->wake = new uv_async_t{};
    uv_async_init(loop, share->wake, on_wake);
    share->wake->data = share;
    // Never keeps the loop alive by itself.
    uv_unref(reinterpret_cast<uv_handle_t*>(share->wake));
    t_loop = share;
    std::lock_guard<std::mutex> guard(dk_users_table->lock);
    dk_users_table->loops.push_back(share);
    return share;
}

// The share of `user` on the calling thread's loop, made when missing.
loop_user* share_for(const std::shared_ptr<dk_user>& user, uv_loop_t* loop) {
    dk_users_loop* shares = attach_loop(loop);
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

}  // namespace

// Asks every loop that holds tunnels of users to look at them again (on_wake).
void dk_users_wake_every_loop() {
    std::vector<uv_async_t*> wakes;
    {
        std::lock_guard<std::mutex> guard(dk_users_table->lock);
        for (dk_users_loop* share : dk_users_table->loops) wakes.push_back(share->wake);
    }
    // Loops are never detached while others run (only dk_users_stop does, in tests).
    for (uv_async_t* wake : wakes) uv_async_send(wake);
}

// The first time `user` is seen over its quota this month: the WARN line, and every
// loop ends the user's tunnels. Not from the caller's stack: it may be one of them.
void dk_users_note_quota(dk_user* user) {
    const uint64_t quota = user->quota_bytes.load(std::memory_order_relaxed);
    if (quota == 0 || user->month_bytes.load(std::memory_order_relaxed) < quota) return;
    if (user->quota_reached.exchange(true)) return;
    bool warn = false;
    {
        std::lock_guard<std::mutex> guard(dk_users_table->lock);
        warn = !user->quota_warned;
        user->quota_warned = true;
    }
    if (warn) {
        dk_users_table->dirty.store(true);
        dk_log(kTag, DK_LOG_WARN, "User '%s' reached its quota", user->settings.name.c_str());
    }
    dk_users_wake_every_loop();
}

// Links an admitted tunnel into the share of `user` on its loop, under `epoch`.
void dk_users_link_tunnel(dk_server_tunnel* tunnel, const std::shared_ptr<dk_user>& user, uint32_t epoch) {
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
}

// Ends the calling thread's loop share: its tunnels of users, its timers and its
// wake-up handle (tests).
void dk_users_release_loop() {
    if (dk_users_loop* shares = t_loop; shares != nullptr) {
        shares->walking = true;
        for (auto& entry : shares->by_user) {
            loop_user* share = entry.second.get();
            doom_tunnels(share);
            while (share->ending != nullptr) dk_server_tunnel_close_all(share->ending);
        }
        shares->walking = false;
        release_idle_shares();
        dk_users_close_owned(shares->wake);
        t_loop = nullptr;
        delete shares;
    }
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
    if (!dk_users_table->dirty.load(std::memory_order_relaxed)) {
        dk_users_table->dirty.store(true, std::memory_order_relaxed);
    }
    const uint64_t quota = user->quota_bytes.load(std::memory_order_relaxed);
    if (quota != 0 && month >= quota && !user->quota_reached.load(std::memory_order_relaxed)) dk_users_note_quota(user);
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
        std::lock_guard<std::mutex> guard(dk_users_table->lock);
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
