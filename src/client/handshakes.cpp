#include "client/handshakes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <unordered_map>

#include "client/io.h"
#include "log/log.h"

namespace {

constexpr const char* kTag = "client_accept";
// Descriptors kept for what finished connections need (a tunnel each, the pool, UDP
// associations): once accepting reaches into them, the oldest unfinished connection
// is closed for each one accepted, whatever the bounds say.
constexpr uint64_t kDescriptorReserve = 64;

// An IPv4 address as its IPv4-mapped IPv6 form, so that both spellings of one
// address are one source. An IPv6 source is its whole address: a LAN shares one /64.
using source_key = std::array<uint8_t, 16>;
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

struct source_key_hash {
    size_t operator()(const source_key& key) const noexcept {
        return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    }
};

bool key_of(uv_tcp_t* tcp, source_key* key) {
    sockaddr_storage peer{};
    int length = sizeof peer;
    if (uv_tcp_getpeername(tcp, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    if (peer.ss_family == AF_INET) {
        std::memcpy(key->data(), kMappedPrefix, sizeof kMappedPrefix);
        std::memcpy(key->data() + 12, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, 4);
        return true;
    }
    if (peer.ss_family == AF_INET6) {
        std::memcpy(key->data(), &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, 16);
        return true;
    }
    return false;
}

}  // namespace

// The unfinished connections of one source address, oldest first.
struct dk_client_handshake_source {
    source_key key;
    size_t count;
    dk_client_handshake* oldest;
    dk_client_handshake* newest;
};

struct dk_client_handshakes {
    size_t max_total;
    size_t max_per_source;
    uint64_t fd_limit;  // the soft open-file limit; 0 when unknown
    size_t count;
    dk_client_handshake* oldest;
    dk_client_handshake* newest;
    // At most max_total entries: a source leaves with its last connection.
    std::unordered_map<source_key, dk_client_handshake_source, source_key_hash> sources;
};

namespace {

const char* source_text(const dk_client_handshake* entry, char* out, size_t size) {
    if (entry->source == nullptr) return "an unknown address";
    const uint8_t* bytes = entry->source->key.data();
    const bool v4 = std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
    if (inet_ntop(v4 ? AF_INET : AF_INET6, v4 ? bytes + 12 : bytes, out, static_cast<socklen_t>(size)) == nullptr) {
        return "an unknown address";
    }
    return out;
}

void link_source(dk_client_handshakes* set, dk_client_handshake* entry, uv_tcp_t* tcp) {
    entry->source = nullptr;
    entry->source_older = entry->source_newer = nullptr;
    source_key key{};
    if (!key_of(tcp, &key)) return;
    dk_client_handshake_source* source = nullptr;
    // Without room for a new source the connection is only counted in the total.
    const bool stored = dk_client_guard(kTag, [&] {
        source = &set->sources.try_emplace(key, dk_client_handshake_source{key, 0, nullptr, nullptr}).first->second;
    });
    if (!stored) return;
    entry->source = source;
    entry->source_older = source->newest;
    if (source->newest != nullptr) source->newest->source_newer = entry;
    source->newest = entry;
    if (source->oldest == nullptr) source->oldest = entry;
    ++source->count;
}

void unlink(dk_client_handshake* entry) {
    dk_client_handshakes* set = entry->set;
    if (entry->older != nullptr) entry->older->newer = entry->newer;
    if (entry->newer != nullptr) entry->newer->older = entry->older;
    if (set->oldest == entry) set->oldest = entry->newer;
    if (set->newest == entry) set->newest = entry->older;
    --set->count;
    if (dk_client_handshake_source* source = entry->source) {
        if (entry->source_older != nullptr) entry->source_older->source_newer = entry->source_newer;
        if (entry->source_newer != nullptr) entry->source_newer->source_older = entry->source_older;
        if (source->oldest == entry) source->oldest = entry->source_newer;
        if (source->newest == entry) source->newest = entry->source_older;
        if (--source->count == 0) set->sources.erase(source->key);
    }
    entry->set = nullptr;
    entry->older = entry->newer = nullptr;
    entry->source = nullptr;
    entry->source_older = entry->source_newer = nullptr;
}

void link(dk_client_handshakes* set, dk_client_handshake* entry, uv_tcp_t* tcp) {
    entry->set = set;
    entry->newer = nullptr;
    entry->older = set->newest;
    if (set->newest != nullptr) set->newest->newer = entry;
    set->newest = entry;
    if (set->oldest == nullptr) set->oldest = entry;
    ++set->count;
    link_source(set, entry, tcp);
}

// Whether every descriptor below the reserve is taken, now that `tcp` has one.
// Descriptors are handed out lowest first, so the lowest free one tells; it is
// `tcp`'s own when that is already high, and found with a duplicate otherwise (lower
// ones may have been freed since).
bool descriptors_short(const dk_client_handshakes* set, uv_tcp_t* tcp) {
    if (set->fd_limit <= kDescriptorReserve) return false;
    const uint64_t floor = set->fd_limit - kDescriptorReserve;
    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<uv_handle_t*>(tcp), &fd) != 0 || fd < 0) return false;
    if (static_cast<uint64_t>(fd) >= floor) return true;
    const int lowest_free = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lowest_free < 0) return errno == EMFILE;
    close(lowest_free);
    return static_cast<uint64_t>(lowest_free) >= floor;
}

}  // namespace

dk_client_handshakes* dk_client_handshakes_new(size_t max_total, size_t max_per_source) {
    auto* set = new (std::nothrow) dk_client_handshakes{};
    if (set == nullptr) return nullptr;
    set->max_total = max_total > 0 ? max_total : 1;
    set->max_per_source = max_per_source > 0 ? max_per_source : 1;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) set->fd_limit = limit.rlim_cur;
    return set;
}

void dk_client_handshakes_free(dk_client_handshakes* set) {
    if (set == nullptr) return;
    assert(set->count == 0);
    delete set;
}

size_t dk_client_handshakes_count(const dk_client_handshakes* set) { return set->count; }

void dk_client_handshake_begin(dk_client_handshakes* set, dk_client_handshake* entry, uv_tcp_t* tcp,
                               dk_client_handshake_evict_cb evict, void* owner) {
    if (set == nullptr) return;
    if (entry->set != nullptr) unlink(entry);
    entry->evict = evict;
    entry->owner = owner;
    link(set, entry, tcp);

    // Each call adds one entry, so one victim at most brings the set back within its
    // bounds. The newest entry is never the victim: every bound is at least 1, and the
    // descriptor rule takes only an older one.
    dk_client_handshake* victim = nullptr;
    char text[INET6_ADDRSTRLEN];
    if (entry->source != nullptr && entry->source->count > set->max_per_source) {
        victim = entry->source->oldest;
        dk_log(kTag, DK_LOG_WARN, "Too many unfinished handshakes from %s (at most %zu): closing the oldest",
               source_text(victim, text, sizeof text), set->max_per_source);
    } else if (set->count > set->max_total) {
        victim = set->oldest;
        dk_log(kTag, DK_LOG_WARN, "Too many unfinished handshakes (at most %zu): closing the oldest, from %s",
               set->max_total, source_text(victim, text, sizeof text));
    } else if (descriptors_short(set, tcp)) {
        victim = set->oldest != entry ? set->oldest : nullptr;
        dk_log(kTag, DK_LOG_WARN, "Few file descriptors left (the limit is %llu)%s%s",
               static_cast<unsigned long long>(set->fd_limit),
               victim != nullptr ? ": closing the oldest unfinished handshake, from " : "",
               victim != nullptr ? source_text(victim, text, sizeof text) : "");
    }
    if (victim == nullptr) return;
    assert(victim != entry);
    unlink(victim);
    victim->evict(victim->owner);
}

void dk_client_handshake_end(dk_client_handshake* entry) {
    if (entry->set != nullptr) unlink(entry);
}
