#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "log/log.h"

namespace {

constexpr const char* kTag = "server_main";
constexpr uint32_t kPortLow = 10000;
constexpr uint32_t kPortHigh = 49999;
// A host with most of the range taken still finds a port long before this; the
// bound only stops a host where every probe fails from spinning forever.
constexpr int kMaxPortDraws = 1000;
constexpr size_t kPskBufferSize = 32;
constexpr size_t kFileTextSize = 1024;

enum class probe_result { free, busy, no_socket };

probe_result probe_port(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return probe_result::no_socket;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    // No SO_REUSEADDR: a port with connections lingering in TIME_WAIT would make
    // the server's own bind fail later, so it does not count as free.
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    close(fd);
    return rc == 0 ? probe_result::free : probe_result::busy;
}

// Returns a free port, or 0 after logging why none was found.
uint16_t find_free_port() {
    for (int draw = 0; draw < kMaxPortDraws; ++draw) {
        auto port = static_cast<uint16_t>(dk_random_port(kPortLow, kPortHigh));
        switch (probe_port(port)) {
            case probe_result::free: return port;
            case probe_result::busy: break;
            case probe_result::no_socket:
                dk_log(kTag, DK_LOG_ERR, "Can't create a socket to probe for a free port: %s", strerror(errno));
                return 0;
        }
    }
    dk_log(kTag, DK_LOG_ERR, "No free port found between %u and %u after %d tries", kPortLow, kPortHigh, kMaxPortDraws);
    return 0;
}

bool write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Writes `text` to `path` through a temporary file in the same directory, so the
// path holds either its old content or the whole new file, never a part of it.
// The file is owner read/write only: it carries the PSK. Returns 0 or 1 (logged).
int replace_file(const char* path, const char* text, size_t length) {
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        dk_log(kTag, DK_LOG_ERR, "Can't create '%s': %s", path, strerror(errno));
        return 1;
    }
    // mkstemp already asks for 0600, but a umask could take bits away from it.
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write_all(fd, text, length) && fsync(fd) == 0;
    int saved_errno = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved_errno = errno;
    }
    if (ok && rename(temp.c_str(), path) != 0) {
        ok = false;
        saved_errno = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        dk_log(kTag, DK_LOG_ERR, "Can't write '%s': %s", path, strerror(saved_errno));
        return 1;
    }
    return 0;
}

}  // namespace

uint32_t dk_random_port(uint32_t low, uint32_t high) { return low + randombytes_uniform(high - low + 1); }

bool dk_port_is_free(uint16_t port) { return probe_port(port) == probe_result::free; }

void dk_random_text(char* buffer, size_t size) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    if (size == 0) return;
    for (size_t i = 0; i + 1 < size; ++i) {
        buffer[i] = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
    }
    buffer[size - 1] = '\0';
}

int dk_wizard_write_config(const char* path) {
    const uint16_t port = find_free_port();
    if (port == 0) return 1;

    char psk[kPskBufferSize];
    dk_random_text(psk, sizeof psk);

    std::printf("New random PSK: %s\n", psk);
    std::printf("New random port: %u\n", port);

    char text[kFileTextSize];
    int length =
        std::snprintf(text, sizeof text, "[drelk-server]\nlisten = 0.0.0.0:%d\npsk = %s\nipv6 = false\n", port, psk);
    sodium_memzero(psk, sizeof psk);
    int rc = replace_file(path, text, static_cast<size_t>(length));
    sodium_memzero(text, sizeof text);
    if (rc != 0) return rc;

    std::printf("%s is now ready. Re-execute to start drelk-server\n", path);
    return 0;
}
