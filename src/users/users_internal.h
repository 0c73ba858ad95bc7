// What the users module's files share and what its tests look at; not part of the
// module's public face.
#pragma once
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "users/users.h"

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

// One direction's token bucket, shared by all the user's tunnels.
struct dk_user_bucket {
    double tokens = 0;       // bytes; below zero: the tunnels that took them wait
    uint64_t refilled_ms = 0;
    std::vector<dk_server_tunnel*> waiters;
    uv_timer_t* timer = nullptr;  // owned; runs while tunnels wait
    dk_user* user = nullptr;
    dk_user_direction direction = DK_USER_UP;
};

struct dk_user {
    dk_user_settings settings;
    // Counts.
    uint64_t bytes[2] = {};       // by dk_user_direction, since start
    uint64_t month_bytes = 0;     // both ways, this calendar month (UTC)
    uint64_t tunnels_total = 0;
    uint64_t requests[DK_USER_COMMANDS][2] = {};  // [command][0 served, 1 refused]
    uint32_t tunnels_open = 0;
    std::string last_address;
    int64_t last_time = 0;  // Unix seconds
    // Limits.
    bool quota_reached = false;  // this month; the sweep ends the tunnels
    bool quota_warned = false;   // its WARN logged this month (kept in the state file)
    bool own_port = false;       // a listener of its own since start: not tried on the main port
    uint64_t warned_ms[3] = {};  // last WARN per refusal kind, for the rate limit
    std::unordered_map<std::string, uint32_t> addresses;  // open tunnels per client address
    std::unordered_map<dk_server_tunnel*, std::string> tunnel_address;
    dk_server_tunnel* tunnels = nullptr;  // open tunnels, linked through user_prev / user_next
    dk_user_bucket buckets[2];
};

// The key trial itself, for the tunnel wrapper and tests: tries the keys for a
// connection from `peer` (null: unknown), in order, and returns the user whose key
// opens the header (with `key` set), or null. On a user's own port (`port_user`
// set) that user's key alone is tried.
dk_user* dk_users_choose(const sockaddr* peer, uint64_t now_ms, const uint8_t* salt, const uint8_t* sealed_header,
                         uint8_t* key, const char* port_user = nullptr);
// The user in service by name, or null.
dk_user* dk_users_find(const char* name);
// Ends the users' machinery (tests): users, tables and timers go.
void dk_users_stop();
// The address key the garbage limiter counts `peer` under (IPv6 by its /64).
std::string dk_users_limiter_key(const sockaddr* peer);
