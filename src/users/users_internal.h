// What the users module's files share and what its tests look at; not part of the
// module's public face.
#pragma once
#include <sys/socket.h>
#include <uv.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "users/users.h"

struct dk_metrics_user;

// Client addresses whose last good key is remembered (least recently used out).
inline constexpr size_t DK_USER_ADDRESS_TABLE_MAX = 4096;
// Client addresses (IPv6 by their /64) whose failures are counted (least recently used out).
inline constexpr size_t DK_USER_FAILURE_TABLE_MAX = 4096;
// Failures within the window after which an address gets only its last good key
// (or the main key) tried, until the window passes.
inline constexpr uint32_t DK_USER_GARBAGE_FAILURES = 4;
inline constexpr uint64_t DK_USER_GARBAGE_WINDOW_MS = 60000;
// How often the state file is written at most, and the month looked at.
inline constexpr uint64_t DK_USER_TICK_MS = 60000;
// Commands counted per user: ping, connect, connect with reuse, UDP.
inline constexpr size_t DK_USER_COMMANDS = 4;

// A small map with least-recently-used eviction at a fixed size.
template <class Value>
class dk_lru {
public:
    explicit dk_lru(size_t limit) : limit_(limit) {}
    Value* find(const std::string& key) {
        auto at = index_.find(key);
        if (at == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, at->second);
        return &at->second->second;
    }
    Value& put(const std::string& key, Value value) {
        if (Value* held = find(key)) return *held = value;
        if (order_.size() >= limit_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, value);
        index_[key] = order_.begin();
        return order_.front().second;
    }
    template <class Pred>
    void erase_if(Pred pred) {
        for (auto it = order_.begin(); it != order_.end();) {
            if (pred(it->second)) {
                index_.erase(it->first);
                it = order_.erase(it);
            } else {
                ++it;
            }
        }
    }
    size_t size() const { return order_.size(); }

private:
    size_t limit_;
    std::list<std::pair<std::string, Value>> order_;
    std::unordered_map<std::string, typename std::list<std::pair<std::string, Value>>::iterator> index_;
};

// One direction's token bucket, shared by all the user's tunnels on every worker.
// Tunnels that find it empty wait on their own loop (see users.cpp's loop_user).
struct dk_user_bucket {
    std::mutex lock;         // guards the two fields below; never held across a call out
    double tokens = 0;       // bytes; below zero: the tunnels that took them wait
    uint64_t refilled_ms = 0;
};

// One user, shared by every worker. Who may touch what:
// - `metrics` and `settings.name`: fixed at creation;
// - fields marked [table]: only under the users' table lock (users.cpp);
// - atomics: anyone, any time;
// - `buckets`: under each bucket's own lock.
struct dk_user {
    dk_metrics_user* metrics = nullptr;  // its record on the metrics page
    dk_user_settings settings;           // [table], but for the name
    // The limits the relay reads on every read, copied from `settings` by a reload.
    std::atomic<uint64_t> rate_bps{0};
    std::atomic<uint64_t> quota_bytes{0};
    // Counts.
    std::atomic<uint64_t> bytes[2] = {};    // by dk_user_direction, since start
    std::atomic<uint64_t> month_bytes{0};   // both ways, this calendar month (UTC)
    std::atomic<uint64_t> requests[DK_USER_COMMANDS][2] = {};  // [command][0 served, 1 refused]
    uint64_t tunnels_total = 0;             // [table]
    uint32_t tunnels_open = 0;              // [table]
    std::string last_address;               // [table]
    int64_t last_time = 0;                  // [table] Unix seconds
    // Limits.
    std::atomic<bool> quota_reached{false};  // this month; every worker ends the user's tunnels
    bool quota_warned = false;               // [table] its WARN logged this month (kept in the state file)
    bool own_port = false;                   // a listener of its own since start: not tried on the main port
    uint64_t warned_ms[3] = {};              // [table] last WARN per refusal kind, for the rate limit
    std::unordered_map<std::string, uint32_t> addresses;  // [table] open tunnels per client address
    std::unordered_map<dk_server_tunnel*, std::string> tunnel_address;  // [table]
    // [table] Raised when the user's tunnels must end (key changed, disabled, removed):
    // each worker ends the tunnels it admitted under an older value.
    uint32_t end_epoch = 0;
    bool removed = false;  // [table] no longer in the configuration
    dk_user_bucket buckets[2];
};

// The key trial itself, for the tunnel wrapper and tests: tries the keys for a
// connection from `peer` (null: unknown), in order, and returns the user whose key
// opens the header (with `key` set), or null. On a user's own port (`port_user`
// set) that user's key alone is tried. The user stays valid as long as it is in
// service (tests hold no reload meanwhile).
dk_user* dk_users_choose(const sockaddr* peer, uint64_t now_ms, const uint8_t* salt, const uint8_t* sealed_header,
                         uint8_t* key, const char* port_user = nullptr);
// The user in service by name, or null.
dk_user* dk_users_find(const char* name);
// Ends the users' machinery (tests): users, tables and the calling thread's loop
// share (its timers and wake-up handle) go.
void dk_users_stop();
// The address key the garbage limiter counts `peer` under (IPv6 by its /64).
std::string dk_users_limiter_key(const sockaddr* peer);

// ---- What the module's files share: users.cpp (the table, start, reload), ----
// ---- users_trial.cpp (the key trial, admission), users_loops.cpp (loops, rate) ----

struct dk_users_loop;

// Failed key trials from one address since `since_ms`.
struct dk_user_failure_count {
    uint32_t count;
    uint64_t since_ms;
};

// The keys in trial order as the last start or reload left them, enabled users
// only. Never changed once made: a worker takes the current list under the lock and
// tries its keys without it, since key derivations are the costly part.
struct dk_user_key_entry {
    std::shared_ptr<dk_user> user;
    std::string psk;
    uint32_t epoch;  // the user's end_epoch when the list was made
    bool main;       // the key of [drelk-server]
    bool own_port;   // tried only on the user's own port, never on the main one
};
using dk_user_key_list = std::vector<dk_user_key_entry>;

struct dk_users_state {
    // Guards everything here but the atomics, and every dk_user field marked [table].
    std::mutex lock;
    std::atomic<bool> active{false};
    std::atomic<bool> dirty{false};  // counts changed since the state file was written
    uv_loop_t* loop = nullptr;       // the first worker's: the month and the state file
    // In trial order: "default" (the key of [drelk-server]) first, then the file's order.
    std::vector<std::shared_ptr<dk_user>> users;
    std::shared_ptr<const dk_user_key_list> keys;
    dk_lru<dk_user*> last_user{DK_USER_ADDRESS_TABLE_MAX};
    dk_lru<dk_user_failure_count> failures{DK_USER_FAILURE_TABLE_MAX};
    std::vector<dk_users_loop*> loops;  // every loop that holds tunnels of users
    uv_timer_t* tick = nullptr;         // owned: the month, the state file
    uint32_t month = 0;
    std::string state_path;
    // The users whose `listen` opened a port of their own at start-up.
    std::vector<std::string> own_ports;
};

extern dk_users_state* dk_users_table;

// One clock for every worker, read afresh (the garbage window, the WARN limit).
inline uint64_t dk_users_now_ms() { return uv_hrtime() / 1000000; }

// Closing a handle that the table owns: its memory goes in its close callback.
template <class Handle>
void dk_users_close_owned(Handle*& handle) {
    if (handle == nullptr) return;
    handle->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(handle), [](uv_handle_t* h) noexcept { delete reinterpret_cast<Handle*>(h); });
    handle = nullptr;
}

// Asks every loop that holds tunnels of users to look at them again.
void dk_users_wake_every_loop();
// The first time `user` is seen over its quota this month: the WARN line, and every
// loop ends the user's tunnels. Not from the caller's stack: it may be one of them.
void dk_users_note_quota(dk_user* user);
// Links an admitted tunnel into the share of `user` on its loop, under `epoch`.
void dk_users_link_tunnel(dk_server_tunnel* tunnel, const std::shared_ptr<dk_user>& user, uint32_t epoch);
// Ends the calling thread's loop share: its tunnels of users, its timers and its
// wake-up handle (tests).
void dk_users_release_loop();
