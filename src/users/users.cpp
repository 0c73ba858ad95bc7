// The users in service: the table, start, stop and a reload, the month and the
// state file. The key trial is in users_trial.cpp; what each loop keeps (its tunnels
// of each user, the rate) in users_loops.cpp.
//
// One table for the process: whichever worker admits a tunnel, it counts under the
// same user record, so a user's quota, rate, tunnel and address limits hold for the
// process as a whole. The table's lock is never held across a call out of the module's
// files (a log line, a tunnel, libuv): decisions are taken under it and acted on after.
// What waits belongs to a loop: each worker keeps its own tunnels of each user, the
// tunnels that wait for a rate and their timers (loop_user in users_loops.cpp), and
// ends its own tunnels when a reload or a quota says so, woken by its own async handle.
#include "users/users.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include "log/log.h"
#include "metrics/metrics.h"
#include "users/state.h"
#include "users/users_internal.h"

dk_users_state* dk_users_table = nullptr;

namespace {

constexpr const char* kTag = "server_main";

uint32_t current_month() {
    const time_t now = std::time(nullptr);
    struct tm parts {};
    gmtime_r(&now, &parts);
    return static_cast<uint32_t>((parts.tm_year + 1900) * 100 + parts.tm_mon + 1);
}

bool same_limits(const dk_user_settings& a, const dk_user_settings& b) {
    return a.rate_bps == b.rate_bps && a.quota_bytes == b.quota_bytes && a.max_tunnels == b.max_tunnels &&
           a.max_addresses == b.max_addresses;
}

// Takes the limits the relay reads without the lock from `settings`. Under the lock.
void publish_limits(dk_user* user) {
    user->rate_bps.store(user->settings.rate_bps, std::memory_order_relaxed);
    user->quota_bytes.store(user->settings.quota_bytes, std::memory_order_relaxed);
}

std::shared_ptr<dk_user> make_user(const dk_user_settings& settings) {
    auto user = std::make_shared<dk_user>();
    user->settings = settings;
    const auto& ports = dk_users_table->own_ports;
    user->own_port = std::find(ports.begin(), ports.end(), settings.name) != ports.end();
    // On the first worker's thread only, at start-up and reloads: the page's list grows there.
    user->metrics = dk_metrics_user_named(settings.name.c_str());
    publish_limits(user.get());
    return user;
}

// The trial list of the users in service. Under the lock.
void rebuild_keys() {
    auto keys = std::make_shared<dk_user_key_list>();
    for (const auto& user : dk_users_table->users) {
        if (!user->settings.enabled) continue;
        keys->push_back({user, user->settings.psk, user->end_epoch, user->settings.name == DK_DEFAULT_USER,
                         user->own_port});
    }
    dk_users_table->keys = std::move(keys);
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

// ---- The month and the state file ----

void on_tick(uv_timer_t* timer) noexcept {
    if (timer->data == nullptr) return;
    const uint32_t month = current_month();
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(dk_users_table->lock);
        if (month != dk_users_table->month) {
            dk_users_table->month = month;
            for (auto& user : dk_users_table->users) {
                user->month_bytes.store(0);
                user->quota_reached.store(false);
                user->quota_warned = false;
            }
            changed = true;
        }
    }
    if (changed) dk_users_table->dirty.store(true);
    if (dk_users_table->dirty.load()) (void)dk_users_save_state();
}

}  // namespace

bool dk_users_active() { return dk_users_table != nullptr && dk_users_table->active.load(std::memory_order_relaxed); }

dk_user* dk_users_find(const char* name) {
    if (dk_users_table == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(dk_users_table->lock);
    for (auto& user : dk_users_table->users) {
        if (user->settings.name == name) return user.get();
    }
    return nullptr;
}

void dk_users_start(uv_loop_t* loop, const dk_user_list& list, const char* main_psk, const char* state_path) {
    if (dk_users_table == nullptr) dk_users_table = new dk_users_state{};
    dk_users_table->loop = loop;
    dk_users_table->month = current_month();
    dk_users_table->state_path = state_path != nullptr ? state_path : "";
    for (const auto& settings : list.users) {
        if (!settings.listen.empty()) dk_users_table->own_ports.push_back(settings.name);
    }
    {
        std::lock_guard<std::mutex> guard(dk_users_table->lock);
        for (const auto& settings : wanted_users(list, main_psk)) dk_users_table->users.push_back(make_user(settings));
        rebuild_keys();
    }

    dk_users_table->tick = new uv_timer_t{};
    uv_timer_init(loop, dk_users_table->tick);
    dk_users_table->tick->data = dk_users_table;
    uv_timer_start(dk_users_table->tick, on_tick, DK_USER_TICK_MS, DK_USER_TICK_MS);
    uv_unref(reinterpret_cast<uv_handle_t*>(dk_users_table->tick));

    if (!dk_users_table->state_path.empty()) {
        std::vector<dk_state_entry> entries;
        if (dk_state_read(dk_users_table->state_path.c_str(), &entries) == 0) {
            for (const auto& entry : entries) {
                dk_user* user = dk_users_find(entry.name.c_str());
                if (user == nullptr) continue;
                if (entry.month == dk_users_table->month) {
                    user->month_bytes.store(entry.month_bytes);
                    std::lock_guard<std::mutex> guard(dk_users_table->lock);
                    user->quota_warned = entry.quota_warned;
                }
                user->bytes[DK_USER_UP].store(entry.bytes_up);
                user->bytes[DK_USER_DOWN].store(entry.bytes_down);
                {
                    std::lock_guard<std::mutex> guard(dk_users_table->lock);
                    user->tunnels_total = entry.tunnels_total;
                    user->last_time = entry.last_time;
                    if (entry.last_address != "-") user->last_address = entry.last_address;
                }
                dk_users_note_quota(user);
            }
        }
    }
    // Last: workers started after this see every user.
    dk_users_table->active.store(true);
}

void dk_users_stop() {
    if (dk_users_table == nullptr) return;
    dk_users_release_loop();
    dk_users_close_owned(dk_users_table->tick);
    delete dk_users_table;
    dk_users_table = nullptr;
}

void dk_users_apply(const dk_user_list& list, const char* main_psk) {
    if (dk_users_table == nullptr) return;
    const std::vector<dk_user_settings> wanted = wanted_users(list, main_psk);
    std::vector<std::shared_ptr<dk_user>> kept;
    std::vector<dk_user*> quota_changed;
    size_t added = 0, changed = 0, removed = 0;
    {
        std::lock_guard<std::mutex> guard(dk_users_table->lock);
        for (auto& user : dk_users_table->users) {
            auto at = std::find_if(wanted.begin(), wanted.end(),
                                   [&](const dk_user_settings& s) { return s.name == user->settings.name; });
            dk_user* held = user.get();
            if (at == wanted.end()) {
                // Every loop ends its tunnels of the user; the record goes with the last of them.
                held->removed = true;
                ++held->end_epoch;
                dk_users_table->last_user.erase_if([held](dk_user* u) { return u == held; });
                ++removed;
                continue;
            }
            const bool key_changed = at->psk != held->settings.psk;
            if (key_changed || !at->enabled) {
                // A changed key stands for a new holder: the old one's tunnels end.
                ++held->end_epoch;
                dk_users_table->last_user.erase_if([held](dk_user* u) { return u == held; });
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
        dk_users_table->users = std::move(kept);
        rebuild_keys();
    }
    // A changed quota is looked at afresh (the shared_ptr in `users` keeps these alive).
    for (dk_user* user : quota_changed) {
        // A new quota is news: reaching it is logged again.
        {
            std::lock_guard<std::mutex> guard(dk_users_table->lock);
            user->quota_warned = false;
        }
        user->quota_reached.store(false);
        dk_users_note_quota(user);
    }
    dk_users_wake_every_loop();
    // Before the line that says the reload is done: whoever reads it may kill the process.
    (void)dk_users_save_state();
    dk_log(kTag, DK_LOG_NOTIFY, "Users reloaded: %zu added, %zu changed, %zu removed", added, changed, removed);
}

int dk_users_save_state() {
    if (dk_users_table == nullptr || dk_users_table->state_path.empty()) return 0;
    // Cleared before the counts are read: a count moved meanwhile marks it again.
    dk_users_table->dirty.store(false);
    std::vector<dk_state_entry> entries;
    {
        std::lock_guard<std::mutex> guard(dk_users_table->lock);
        for (const auto& user : dk_users_table->users) {
            entries.push_back({user->settings.name, dk_users_table->month, user->month_bytes.load(),
                               user->tunnels_total, user->bytes[DK_USER_UP].load(), user->bytes[DK_USER_DOWN].load(),
                               user->last_time, user->last_address, user->quota_warned});
        }
    }
    // Written without the lock: the file's fsync must not hold up the workers.
    if (dk_state_write(dk_users_table->state_path.c_str(), entries) != 0) {
        dk_users_table->dirty.store(true);
        return -1;
    }
    return 0;
}
