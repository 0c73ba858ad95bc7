// The last line of defence of the tunnel targets: every connect and every datagram
// that libuv and c-ares send goes through these definitions, which take precedence
// over the C library's, and any destination outside loopback stops the process
// before the packet leaves. The targets rewrite every destination they are given;
// this catches a rewrite that missed one, and a server that sends somewhere it was
// never told to. libuv sends UDP with the raw sendmmsg system call, hence syscall().
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool loopback_v4(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

// True for destinations the targets may reach: IPv4 127/8, ::1, their v4-mapped
// form, local sockets; no address at all means a connected socket (checked at connect).
bool allowed(const sockaddr* address, socklen_t length) {
    if (address == nullptr || length == 0) return true;
    switch (address->sa_family) {
        case AF_UNSPEC:  // dissolves a UDP association: goes nowhere
        case AF_UNIX:
        case AF_NETLINK: return true;
        case AF_INET:
            return length >= sizeof(sockaddr_in) &&
                   loopback_v4(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
        case AF_INET6: {
            if (length < sizeof(sockaddr_in6)) return false;
            const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
            if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
            if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
            return false;
        }
        default: return false;
    }
}

[[noreturn]] void refuse(const char* call, const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    }
    // Straight to the descriptor: stderr may have been pointed at /dev/null for the log.
    char line[200];
    const int n = std::snprintf(line, sizeof line, "loopback guard: %s to non-loopback %s (family %d) refused\n", call,
                                text, address->sa_family);
    if (n > 0) (void)!write(STDERR_FILENO, line, static_cast<size_t>(n));
    std::abort();
}

void check(const char* call, const sockaddr* address, socklen_t length) {
    if (!allowed(address, length)) refuse(call, address);
}

void check_message(const char* call, const msghdr* message) {
    if (message != nullptr) check(call, static_cast<const sockaddr*>(message->msg_name), message->msg_namelen);
}

template <class Fn>
Fn real(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    if (found == nullptr) std::abort();
    return reinterpret_cast<Fn>(found);
}

}  // namespace

extern "C" {

int connect(int fd, const sockaddr* address, socklen_t length) {
    static auto next = real<int (*)(int, const sockaddr*, socklen_t)>("connect");
    check("connect", address, length);
    return next(fd, address, length);
}

ssize_t sendto(int fd, const void* buffer, size_t size, int flags, const sockaddr* address, socklen_t length) {
    static auto next = real<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
    check("sendto", address, length);
    return next(fd, buffer, size, flags, address, length);
}

ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    static auto next = real<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
    check_message("sendmsg", message);
    return next(fd, message, flags);
}

int sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
    static auto next = real<int (*)(int, mmsghdr*, unsigned int, int)>("sendmmsg");
    for (unsigned int i = 0; messages != nullptr && i < count; ++i) check_message("sendmmsg", &messages[i].msg_hdr);
    return next(fd, messages, count, flags);
}

long syscall(long number, ...) {
    static auto next = real<long (*)(long, ...)>("syscall");
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& arg : a) arg = va_arg(args, long);
    va_end(args);
    if (number == SYS_sendmmsg) {
        auto* messages = reinterpret_cast<mmsghdr*>(a[1]);
        const auto count = static_cast<unsigned int>(a[2]);
        for (unsigned int i = 0; messages != nullptr && i < count; ++i) check_message("sendmmsg", &messages[i].msg_hdr);
    } else if (number == SYS_sendmsg) {
        check_message("sendmsg", reinterpret_cast<const msghdr*>(a[1]));
    } else if (number == SYS_sendto) {
        check("sendto", reinterpret_cast<const sockaddr*>(a[4]), static_cast<socklen_t>(a[5]));
    } else if (number == SYS_connect) {
        check("connect", reinterpret_cast<const sockaddr*>(a[1]), static_cast<socklen_t>(a[2]));
    }
    return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
