// The key trial: the keys tried for a connection, the table of the last good key per
// address, the garbage limiter, and the admission of a tunnel under its user.
#include <netinet/in.h>
#include <sodium.h>

#include <ctime>
#include <memory>

#include "crypto/crypto.h"
#include "log/log.h"
#include "tunnel/tunnel.h"
#include "users/users.h"
#include "users/users_internal.h"

namespace {

constexpr const char* kTag = "server_main";
// Refusal WARN lines: at most one per user and kind in this time.
constexpr uint64_t kRefusalWarnMs = 10000;
// Refusal kinds, for the WARN rate limit (dk_user::warned_ms).
constexpr int kWarnTunnels = 1;
constexpr int kWarnAddresses = 2;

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

// ---- Admission ----

// Whether a refusal WARN of `kind` may be logged now. Under the lock.
bool refusal_warn_due(dk_user* user, int kind) {
    const uint64_t now = dk_users_now_ms();
    if (user->warned_ms[kind] != 0 && now - user->warned_ms[kind] < kRefusalWarnMs) return false;
    user->warned_ms[kind] = now == 0 ? 1 : now;
    return true;
}

// Counts the tunnel under the user of `entry` and links it into the user's share of
// its loop, or says why it may not be: null or the refusal text in `*refusal`.
// False when a reload took the key away since the trial: the key did not open it.
bool admit(dk_server_tunnel* tunnel, const dk_user_key_entry& entry, const sockaddr* peer, const char** refusal_out) {
    const std::shared_ptr<dk_user>& user = entry.user;
    const std::string address = address_text(peer);
    const char* refusal = nullptr;
    int warn = 0;
    const uint32_t epoch = entry.epoch;
    {
        std::lock_guard<std::mutex> guard(dk_users_table->lock);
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
    dk_users_table->dirty.store(true, std::memory_order_relaxed);
    if (warn != 0) {
        dk_log(kTag, DK_LOG_WARN, "User '%s': %s, from: %s", user->settings.name.c_str(), refusal, address.c_str());
    }
    *refusal_out = refusal;
    if (refusal != nullptr) return true;

    dk_users_link_tunnel(tunnel, user, epoch);
    return true;
}

// The key trial: the key list and the entry whose key opened the header.
struct trial {
    std::shared_ptr<const dk_user_key_list> keys;
    const dk_user_key_entry* entry = nullptr;
};

trial choose(const sockaddr* peer, uint64_t now_ms, const uint8_t* salt, const uint8_t* sealed_header, uint8_t* key,
             const char* port_user) {
    trial result;
    if (dk_users_table == nullptr) return result;
    if (port_user != nullptr) {
        // One derivation at most: the port names the key, and nothing here needs limiting.
        {
            std::lock_guard<std::mutex> guard(dk_users_table->lock);
            result.keys = dk_users_table->keys;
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
        std::lock_guard<std::mutex> guard(dk_users_table->lock);
        dk_user_failure_count* failed = dk_users_table->failures.find(limiter);
        if (failed != nullptr && now_ms >= failed->since_ms && now_ms - failed->since_ms >= DK_USER_GARBAGE_WINDOW_MS) {
            *failed = {0, now_ms};
        }
        limited = failed != nullptr && failed->count >= DK_USER_GARBAGE_FAILURES;
        dk_user** last = address.empty() ? nullptr : dk_users_table->last_user.find(address);
        remembered = last != nullptr ? *last : nullptr;
        result.keys = dk_users_table->keys;
    }

    // Without the lock: other workers try their keys meanwhile.
    const dk_user_key_list& keys = *result.keys;
    auto opens = [&](const dk_user_key_entry& entry) {
        return dk_key_opens_header(entry.psk.c_str(), salt, sealed_header, key) == 0;
    };
    const dk_user_key_entry* first = nullptr;
    for (const auto& entry : keys) {
        if (entry.user.get() == remembered && !entry.own_port) first = &entry;
    }
    const dk_user_key_entry* found = nullptr;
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

    std::lock_guard<std::mutex> guard(dk_users_table->lock);
    if (found != nullptr) {
        // A reload took the key away while it was tried.
        if (found->user->removed || found->user->end_epoch != found->epoch) return result;
        if (remember) dk_users_table->last_user.put(address, found->user.get());
        result.entry = found;
        return result;
    }
    dk_user_failure_count* failed = dk_users_table->failures.find(limiter);
    if (failed == nullptr) {
        dk_users_table->failures.put(limiter, {1, now_ms});
    } else {
        ++failed->count;
    }
    return result;
}

}  // namespace

std::string dk_users_limiter_key(const sockaddr* peer) {
    std::string key = address_key(peer);
    if (key.size() == 16) key.resize(8);
    return key;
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
    const trial found = choose(address, dk_users_now_ms(), salt, sealed_header, key, tunnel->port_user);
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
