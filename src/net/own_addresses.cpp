// The server's own addresses: read from the interface list at start, and read
// again whenever the kernel announces an address added or removed, so that
// block_private refuses them (a service bound to 0.0.0.0 is reachable through
// each of them, past any host firewall, over loopback).
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "log/log.h"
#include "net/address.h"
#include "net/address_internal.h"

namespace {

// At most this many netlink reads per wake-up; a longer burst wakes the loop
// again, and each wake-up reads the interface list once.
constexpr int kReadsPerWake = 64;

struct own_watch {
    uv_poll_t poll{};
    int fd = -1;
};
// Started and stopped on the first loop only.
own_watch* g_watch = nullptr;

void on_watch_closed(uv_handle_t* handle) noexcept {
    auto* watch = static_cast<own_watch*>(handle->data);
    close(watch->fd);
    delete watch;
}

// Reads the interface addresses into the table: each interface's own address
// and, for broadcast-capable ones, its subnet's broadcast address. 0 or a
// negative errno; the table is kept as it was on failure.
int read_interfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -errno;
    std::vector<const sockaddr*> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr) addresses.push_back(entry->ifa_addr);
        if ((entry->ifa_flags & IFF_BROADCAST) != 0 && entry->ifa_broadaddr != nullptr) {
            addresses.push_back(entry->ifa_broadaddr);
        }
    }
    const size_t kept = dk_own_addresses_replace(addresses.data(), addresses.size());
    freeifaddrs(list);
    dk_log(nullptr, DK_LOG_VERBOSE, "Own addresses: %zu", kept);
    return 0;
}

// Readable netlink socket: reads and discards the announcements (their content is not
// needed, only that something changed; an overrun says the same) and reads the
// interface list again. An overrun also raises the socket's error, which libuv
// reports as a poll error after stopping the handle: the read below clears it,
// and polling starts again.
void on_address_change(uv_poll_t* poll, int status, int) noexcept {
    auto* watch = static_cast<own_watch*>(poll->data);
    bool changed = status < 0;
    for (int i = 0; i < kReadsPerWake; ++i) {
        alignas(nlmsghdr) char buffer[8192];
        sockaddr_nl sender{};
        socklen_t length = sizeof sender;
        const ssize_t n =
            recvfrom(watch->fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) {
            changed = true;  // announcements were lost: the list is read anyway
            continue;
        }
        if (n < 0) break;
        // Only the kernel speaks for the interfaces; another process's message is ignored.
        if (sender.nl_pid == 0) changed = true;
    }
    if (status < 0) uv_poll_start(poll, UV_READABLE, on_address_change);
    if (!changed) return;
    if (const int error = read_interfaces(); error != 0) {
        dk_log(nullptr, DK_LOG_ERR, "Own addresses not read again: %s", uv_strerror(error));
    }
}

}  // namespace

int dk_own_addresses_start(uv_loop_t* loop) {
    if (g_watch != nullptr) return UV_EALREADY;
    // Subscribed before the first reading, so that no change falls between the two.
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -errno;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int error = -errno;
        close(fd);
        return error;
    }
    if (const int error = read_interfaces(); error != 0) {
        close(fd);
        return error;
    }
    auto* watch = new (std::nothrow) own_watch{};
    int error = watch != nullptr ? uv_poll_init(loop, &watch->poll, fd) : UV_ENOMEM;
    if (error != 0) {
        delete watch;
        close(fd);
        dk_own_addresses_replace(nullptr, 0);
        return error;
    }
    watch->fd = fd;
    watch->poll.data = watch;
    uv_poll_start(&watch->poll, UV_READABLE, on_address_change);
    uv_unref(reinterpret_cast<uv_handle_t*>(&watch->poll));
    g_watch = watch;
    return 0;
}

void dk_own_addresses_stop() {
    if (g_watch == nullptr) return;
    uv_close(reinterpret_cast<uv_handle_t*>(&g_watch->poll), on_watch_closed);
    g_watch = nullptr;
    dk_own_addresses_replace(nullptr, 0);
}
