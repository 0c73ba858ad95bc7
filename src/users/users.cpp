// The users in service: the key trial, the counts, the limits and a reload.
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

// Failed key trials from one address since `since_ms`.
struct failure_count {
    uint32_t count;
    uint64_t since_ms;
};

struct users_state {
    bool active = false;
    uv_loop_t* loop = nullptr;
    // In trial order: "default" (the key of [drelk-server]) first, then the file's order.
    std::vector<std::unique_ptr<dk_user>> users;
    dk_lru<dk_user*> last_user{DK_USER_ADDRESS_TABLE_MAX};
    dk_lru<failure_count> failures{DK_USER_FAILURE_TABLE_MAX};
    uv_timer_t* tick = nullptr;   // owned: the month, the state file
    uv_timer_t* sweep = nullptr;  // owned: ends the tunnels of users over their quota
    uint32_t month = 0;
    std::string state_path;
    bool dirty = false;
    // The users whose `listen` opened a port of their own at start-up.
    std::vector<std::string> own_ports;
};

users_state* g_users = nullptr;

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

// Closing a handle that the table owns: the timer's memory goes in its close callback.
void close_timer(uv_timer_t*& timer) {
    if (timer == nullptr) return;
    uv_timer_stop(timer);
    timer->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(timer), [](uv_handle_t* h) noexcept { delete reinterpret_cast<uv_timer_t*>(h); });
    timer = nullptr;
}

void end_tunnels(dk_user* user) {
    // Teardown unlinks each tunnel from the list.
    while (user->tunnels != nullptr) dk_server_tunnel_close_all(user->tunnels);
}

void forget_user(dk_user* user) {
    end_tunnels(user);
    for (auto& bucket : user->buckets) close_timer(bucket.timer);
    g_users->last_user.erase_if([user](dk_user* held) { return held == user; });
}

dk_user* make_user(const dk_user_settings& settings) {
    auto* user = new dk_user{};
    user->settings = settings;
    const auto& ports = g_users->own_ports;
    user->own_port = std::find(ports.begin(), ports.end(), settings.name) != ports.end();
    for (int d = 0; d < 2; ++d) {
        user->buckets[d].user = user;
        user->buckets[d].direction = static_cast<dk_user_direction>(d);
    }
    return user;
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

double bytes_per_ms(const dk_user* user) { return static_cast<double>(user->settings.rate_bps) / 8.0 / 1000.0; }

void refill(dk_user_bucket* bucket, uint64_t now) {
    const double rate = bytes_per_ms(bucket->user);
    const double burst = std::max(rate * 1000.0 * kBurstSeconds, kMinBurstBytes);
    bucket->tokens = std::min(burst, bucket->tokens + rate * static_cast<double>(now - bucket->refilled_ms));
    bucket->refilled_ms = now;
}

void arm_bucket(dk_user_bucket* bucket);

// The bucket's timer: as many waiting tunnels go on as the bucket allows; a tunnel
// that takes it below zero again goes back to the end of the queue.
void on_bucket_refilled(uv_timer_t* timer) noexcept {
    auto* bucket = static_cast<dk_user_bucket*>(timer->data);
    if (bucket == nullptr) return;
    refill(bucket, uv_now(timer->loop));
    while (bucket->tokens >= 0 && !bucket->waiters.empty()) {
        dk_server_tunnel* tunnel = bucket->waiters.front();
        bucket->waiters.erase(bucket->waiters.begin());
        tunnel->rate_wait[bucket->direction] = false;
        dk_server_tunnel_rate_resume(tunnel, bucket->direction);
    }
    if (!bucket->waiters.empty()) arm_bucket(bucket);
}

void arm_bucket(dk_user_bucket* bucket) {
    if (bucket->timer == nullptr) {
        bucket->timer = new (std::nothrow) uv_timer_t{};
        if (bucket->timer == nullptr) return;
        uv_timer_init(g_users->loop, bucket->timer);
    }
    bucket->timer->data = bucket;
    const double rate = bytes_per_ms(bucket->user);
    const auto wait = static_cast<uint64_t>(std::ceil(-bucket->tokens / rate));
    uv_timer_start(bucket->timer, on_bucket_refilled, std::max(wait, kMinWaitMs), 0);
}

void on_sweep(uv_timer_t* timer) noexcept {
    if (timer->data == nullptr) return;
    for (auto& user : g_users->users) {
        if (user->quota_reached) end_tunnels(user.get());
    }
}

void note_quota(dk_user* user) {
    if (user->settings.quota_bytes == 0 || user->quota_reached || user->month_bytes < user->settings.quota_bytes) return;
    user->quota_reached = true;
    if (!user->quota_warned) {
        user->quota_warned = true;
        g_users->dirty = true;
        dk_log(kTag, DK_LOG_WARN, "User '%s' reached its quota", user->settings.name.c_str());
    }
    // Not from here: the caller is in the middle of one of the tunnels.
    if (g_users->sweep != nullptr) uv_timer_start(g_users->sweep, on_sweep, 0, 0);
}

void on_tick(uv_timer_t* timer) noexcept {
    if (timer->data == nullptr) return;
    const uint32_t month = current_month();
    if (month != g_users->month) {
        g_users->month = month;
        for (auto& user : g_users->users) {
            user->month_bytes = 0;
            user->quota_reached = false;
            user->quota_warned = false;
        }
        g_users->dirty = true;
    }
    if (g_users->dirty) (void)dk_users_save_state();
}

void warn_refusal(dk_user* user, int kind, const char* text, const std::string& from) {
    const uint64_t now = uv_now(g_users->loop);
    if (user->warned_ms[kind] != 0 && now - user->warned_ms[kind] < kRefusalWarnMs) return;
    user->warned_ms[kind] = now == 0 ? 1 : now;
    dk_log(kTag, DK_LOG_WARN, "User '%s': %s, from: %s", user->settings.name.c_str(), text, from.c_str());
}

// Counts the tunnel under `user`, or says why it may not be: null or the refusal text.
const char* admit(dk_server_tunnel* tunnel, dk_user* user, const sockaddr* peer) {
    const std::string address = address_text(peer);
    user->last_address = address;
    user->last_time = static_cast<int64_t>(std::time(nullptr));
    if (user->quota_reached) return "quota exceeded";
    if (user->settings.max_tunnels != 0 && user->tunnels_open >= user->settings.max_tunnels) {
        warn_refusal(user, 1, "too many tunnels", address);
        return "too many tunnels";
    }
    if (user->settings.max_addresses != 0 && user->addresses.count(address) == 0 &&
        user->addresses.size() >= user->settings.max_addresses) {
        warn_refusal(user, 2, "too many addresses", address);
        return "too many addresses";
    }
    tunnel->key_user = user;
    tunnel->user_prev = nullptr;
    tunnel->user_next = user->tunnels;
    if (user->tunnels != nullptr) user->tunnels->user_prev = tunnel;
    user->tunnels = tunnel;
    ++user->tunnels_open;
    ++user->tunnels_total;
    ++user->addresses[address];
    user->tunnel_address[tunnel] = address;
    g_users->dirty = true;
    return nullptr;
}

}  // namespace

bool dk_users_active() { return g_users != nullptr && g_users->active; }

std::string dk_users_limiter_key(const sockaddr* peer) {
    std::string key = address_key(peer);
    if (key.size() == 16) key.resize(8);
    return key;
}

dk_user* dk_users_find(const char* name) {
    if (g_users == nullptr) return nullptr;
    for (auto& user : g_users->users) {
        if (user->settings.name == name) return user.get();
    }
    return nullptr;
}

void dk_users_start(uv_loop_t* loop, const dk_user_list& list, const char* main_psk, const char* state_path) {
    if (g_users == nullptr) g_users = new users_state{};
    g_users->active = true;
    g_users->loop = loop;
    g_users->month = current_month();
    g_users->state_path = state_path != nullptr ? state_path : "";
    for (const auto& settings : list.users) {
        if (!settings.listen.empty()) g_users->own_ports.push_back(settings.name);
    }
    for (const auto& settings : wanted_users(list, main_psk)) g_users->users.emplace_back(make_user(settings));

    g_users->tick = new uv_timer_t{};
    uv_timer_init(loop, g_users->tick);
    g_users->tick->data = g_users;
    uv_timer_start(g_users->tick, on_tick, DK_USER_TICK_MS, DK_USER_TICK_MS);
    uv_unref(reinterpret_cast<uv_handle_t*>(g_users->tick));
    g_users->sweep = new uv_timer_t{};
    uv_timer_init(loop, g_users->sweep);
    g_users->sweep->data = g_users;
    uv_unref(reinterpret_cast<uv_handle_t*>(g_users->sweep));

    if (!g_users->state_path.empty()) {
        std::vector<dk_state_entry> entries;
        if (dk_state_read(g_users->state_path.c_str(), &entries) == 0) {
            for (const auto& entry : entries) {
                dk_user* user = dk_users_find(entry.name.c_str());
                if (user == nullptr) continue;
                if (entry.month == g_users->month) {
                    user->month_bytes = entry.month_bytes;
                    user->quota_warned = entry.quota_warned;
                }
                user->tunnels_total = entry.tunnels_total;
                user->bytes[DK_USER_UP] = entry.bytes_up;
                user->bytes[DK_USER_DOWN] = entry.bytes_down;
                user->last_time = entry.last_time;
                if (entry.last_address != "-") user->last_address = entry.last_address;
                note_quota(user);
            }
        }
    }
}

void dk_users_stop() {
    if (g_users == nullptr) return;
    for (auto& user : g_users->users) forget_user(user.get());
    g_users->users.clear();
    close_timer(g_users->tick);
    close_timer(g_users->sweep);
    delete g_users;
    g_users = nullptr;
}

void dk_users_apply(const dk_user_list& list, const char* main_psk) {
    if (g_users == nullptr) return;
    const std::vector<dk_user_settings> wanted = wanted_users(list, main_psk);
    std::vector<std::unique_ptr<dk_user>> kept;
    size_t added = 0, changed = 0, removed = 0;
    for (auto& user : g_users->users) {
        auto at = std::find_if(wanted.begin(), wanted.end(),
                               [&](const dk_user_settings& s) { return s.name == user->settings.name; });
        if (at == wanted.end()) {
            forget_user(user.get());
            ++removed;
            continue;
        }
        const bool key_changed = at->psk != user->settings.psk;
        if (key_changed || !at->enabled) {
            // A changed key stands for a new holder: the old one's tunnels end.
            end_tunnels(user.get());
            g_users->last_user.erase_if([&](dk_user* held) { return held == user.get(); });
        }
        if (key_changed || at->enabled != user->settings.enabled || !same_limits(*at, user->settings)) ++changed;
        const bool quota_raised = at->quota_bytes != user->settings.quota_bytes;
        user->settings = *at;
        if (quota_raised) {
            // A new quota is news: reaching it is logged again.
            user->quota_reached = false;
            user->quota_warned = false;
            note_quota(user.get());
        }
        kept.push_back(std::move(user));
    }
    for (const auto& settings : wanted) {
        const bool known = std::any_of(kept.begin(), kept.end(),
                                       [&](const std::unique_ptr<dk_user>& u) { return u->settings.name == settings.name; });
        if (known) continue;
        kept.emplace_back(make_user(settings));
        ++added;
    }
    // Trial order follows the file again.
    std::stable_sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) {
        auto pos = [&](const std::string& name) {
            return std::find_if(wanted.begin(), wanted.end(), [&](const auto& s) { return s.name == name; }) -
                   wanted.begin();
        };
        return pos(a->settings.name) < pos(b->settings.name);
    });
    g_users->users = std::move(kept);
    // Before the line that says the reload is done: whoever reads it may kill the process.
    (void)dk_users_save_state();
    dk_log(kTag, DK_LOG_NOTIFY, "Users reloaded: %zu added, %zu changed, %zu removed", added, changed, removed);
}

dk_user* dk_users_choose(const sockaddr* peer, uint64_t now_ms, const uint8_t* salt, const uint8_t* sealed_header,
                         uint8_t* key, const char* port_user) {
    if (g_users == nullptr) return nullptr;
    if (port_user != nullptr) {
        // One derivation at most: the port names the key, and nothing here needs limiting.
        dk_user* owner = dk_users_find(port_user);
        if (owner == nullptr || !owner->settings.enabled ||
            dk_key_opens_header(owner->settings.psk.c_str(), salt, sealed_header, key) != 0) {
            return nullptr;
        }
        return owner;
    }
    const std::string address = address_key(peer);
    const std::string limiter = dk_users_limiter_key(peer);
    failure_count* failed = g_users->failures.find(limiter);
    if (failed != nullptr && now_ms - failed->since_ms >= DK_USER_GARBAGE_WINDOW_MS) *failed = {0, now_ms};
    const bool limited = failed != nullptr && failed->count >= DK_USER_GARBAGE_FAILURES;

    dk_user** last = address.empty() ? nullptr : g_users->last_user.find(address);
    dk_user* first = last != nullptr ? *last : nullptr;
    if (first != nullptr && (!first->settings.enabled || first->own_port)) first = nullptr;
    if (first != nullptr && dk_key_opens_header(first->settings.psk.c_str(), salt, sealed_header, key) == 0) {
        return first;
    }
    if (!limited) {
        for (auto& user : g_users->users) {
            // Users with a port of their own are not tried here: the cost of a stranger's
            // connection on the main port stays bounded by DK_USERS_PER_PORT_MAX.
            if (user.get() == first || !user->settings.enabled || user->own_port) continue;
            if (dk_key_opens_header(user->settings.psk.c_str(), salt, sealed_header, key) == 0) {
                if (!address.empty()) g_users->last_user.put(address, user.get());
                return user.get();
            }
        }
    } else if (first == nullptr) {
        // A flooding address that never authenticated gets the main key only.
        dk_user* main = dk_users_find(DK_DEFAULT_USER);
        if (main != nullptr && main->settings.enabled &&
            dk_key_opens_header(main->settings.psk.c_str(), salt, sealed_header, key) == 0) {
            return main;
        }
    }
    if (failed == nullptr) {
        g_users->failures.put(limiter, {1, now_ms});
    } else {
        ++failed->count;
    }
    return nullptr;
}

int dk_users_choose_key(void* context, const uint8_t* salt, const uint8_t* sealed_header, uint8_t* key) {
    auto* tunnel = static_cast<dk_server_tunnel*>(context);
    sockaddr_storage peer{};
    const bool known = dk_server_tunnel_peer_address(tunnel, &peer) == 0;
    const auto* address = known ? reinterpret_cast<const sockaddr*>(&peer) : nullptr;
    dk_user* user = dk_users_choose(address, uv_now(g_users->loop), salt, sealed_header, key, tunnel->port_user);
    if (user == nullptr) return -1;
    tunnel->key_metrics = dk_metrics_user_named(user->settings.name.c_str());
    // Replies are sealed with the same user's key, refusals included.
    if (dk_cipher_stream_set_psk(tunnel->encrypt_stream, user->settings.psk.c_str()) != 0) {
        sodium_memzero(key, DK_KEY_SIZE);
        return -1;
    }
    tunnel->refusal = admit(tunnel, user, address);
    if (tunnel->refusal != nullptr) ++user->requests[0][1];
    return 0;
}

const char* dk_users_check_request(dk_server_tunnel* tunnel, uint8_t command) {
    const size_t slot = command == DK_COMMAND_PING ? 0 : command == DK_COMMAND_CONNECT ? 1
                        : command == DK_COMMAND_CONNECT_REUSE                        ? 2
                                                                                     : 3;
    dk_user* user = tunnel->key_user;
    const char* refusal = tunnel->refusal;
    if (refusal == nullptr && user != nullptr && user->quota_reached) refusal = "quota exceeded";
    if (user != nullptr) ++user->requests[slot][refusal != nullptr ? 1 : 0];
    return refusal;
}

bool dk_users_take(dk_server_tunnel* tunnel, dk_user_direction direction, size_t bytes) {
    dk_user* user = tunnel->key_user;
    if (user == nullptr || bytes == 0) return false;
    user->bytes[direction] += bytes;
    user->month_bytes += bytes;
    g_users->dirty = true;
    note_quota(user);
    if (user->settings.rate_bps == 0) return false;

    dk_user_bucket* bucket = &user->buckets[direction];
    refill(bucket, uv_now(g_users->loop));
    bucket->tokens -= static_cast<double>(bytes);
    if (bucket->tokens >= 0 || tunnel->rate_wait[direction]) return false;
    tunnel->rate_wait[direction] = true;
    bucket->waiters.push_back(tunnel);
    if (bucket->timer == nullptr || !uv_is_active(reinterpret_cast<uv_handle_t*>(bucket->timer))) arm_bucket(bucket);
    return true;
}

bool dk_users_take_datagram(dk_server_tunnel* tunnel, dk_user_direction direction, size_t bytes) {
    dk_user* user = tunnel->key_user;
    if (user == nullptr) return true;
    if (user->settings.rate_bps != 0) {
        // Never below zero for a datagram: tunnels waiting on the bucket go first.
        dk_user_bucket* bucket = &user->buckets[direction];
        refill(bucket, uv_now(g_users->loop));
        if (bucket->tokens < static_cast<double>(bytes)) return false;
    }
    (void)dk_users_take(tunnel, direction, bytes);
    return true;
}

void dk_users_tunnel_closed(dk_server_tunnel* tunnel) {
    dk_user* user = tunnel->key_user;
    if (user == nullptr) return;
    for (auto& bucket : user->buckets) {
        auto& waiters = bucket.waiters;
        waiters.erase(std::remove(waiters.begin(), waiters.end(), tunnel), waiters.end());
    }
    if (tunnel->user_prev != nullptr) tunnel->user_prev->user_next = tunnel->user_next;
    if (tunnel->user_next != nullptr) tunnel->user_next->user_prev = tunnel->user_prev;
    if (user->tunnels == tunnel) user->tunnels = tunnel->user_next;
    tunnel->user_prev = tunnel->user_next = nullptr;
    tunnel->key_user = nullptr;
    --user->tunnels_open;
    auto at = user->tunnel_address.find(tunnel);
    if (at != user->tunnel_address.end()) {
        auto count = user->addresses.find(at->second);
        if (count != user->addresses.end() && --count->second == 0) user->addresses.erase(count);
        user->tunnel_address.erase(at);
    }
}

int dk_users_save_state() {
    if (g_users == nullptr || g_users->state_path.empty()) return 0;
    std::vector<dk_state_entry> entries;
    for (const auto& user : g_users->users) {
        entries.push_back({user->settings.name, g_users->month, user->month_bytes, user->tunnels_total,
                           user->bytes[DK_USER_UP], user->bytes[DK_USER_DOWN], user->last_time, user->last_address,
                           user->quota_warned});
    }
    if (dk_state_write(g_users->state_path.c_str(), entries) != 0) return -1;
    g_users->dirty = false;
    return 0;
}
