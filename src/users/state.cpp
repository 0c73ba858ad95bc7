// The state file: one header line, then per user
// "NAME MONTH MONTH_BYTES TUNNELS BYTES_UP BYTES_DOWN LAST_TIME LAST_ADDRESS QUOTA_WARNED".
// Files of version 1 lack the last field and are read as they are.
#include "users/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/users.h"
#include "log/log.h"

namespace {

constexpr const char* kTag = "server_main";
// The writer always puts this header first; the reader also accepts the version 1 header, and
// treats any other first line, or an empty file, as foreign.
constexpr const char* kHeader = "drelk-state 2";
constexpr const char* kHeaderVersion1 = "drelk-state 1";
// More users than any file can name: a longer state file is not ours.
constexpr size_t kMaxEntries = 100000;

// Moves the file to PATH.bad (rename replaces an older .bad file); if that fails it is only
// logged, and the caller still returns -1.
void set_aside(const char* path, const char* why) {
    const std::string aside = std::string(path) + ".bad";
    if (std::rename(path, aside.c_str()) == 0) {
        dk_log(kTag, DK_LOG_WARN, "State file %s is %s; set aside as %s", path, why, aside.c_str());
    } else {
        dk_log(kTag, DK_LOG_WARN, "State file %s is %s and cannot be set aside: %s", path, why, std::strerror(errno));
    }
}

// Loops because write may take fewer bytes than asked; EINTR retries, while an error or a
// zero-byte write gives false with errno left for the caller.
bool write_all(int fd, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// An absent or unopenable file returns 0 and leaves `entries` untouched; they are replaced only
// after every line parsed, so a bad line never yields a partial list.
int dk_state_read(const char* path, std::vector<dk_state_entry>* entries, bool may_set_aside) {
    std::ifstream in(path);
    if (!in) return 0;
    std::string line;
    const bool got_header = static_cast<bool>(std::getline(in, line));
    const bool version1 = got_header && line == kHeaderVersion1;
    if (!got_header || (line != kHeader && !version1)) {
        if (may_set_aside) set_aside(path, "foreign");
        return -1;
    }
    std::vector<dk_state_entry> read;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        dk_state_entry entry;
        std::string rest;
        int warned = 0;
        // A line fails on a missing field, a warned value other than 0 or 1 (say "2"), any extra
        // token, an invalid name other than the default user, or more than kMaxEntries lines; a
        // blank line fails too.
        if (!(fields >> entry.name >> entry.month >> entry.month_bytes >> entry.tunnels_total >> entry.bytes_up >>
              entry.bytes_down >> entry.last_time >> entry.last_address) ||
            (!version1 && (!(fields >> warned) || (warned != 0 && warned != 1))) || (fields >> rest) ||
            (!dk_user_name_valid(entry.name.c_str()) && entry.name != DK_DEFAULT_USER) || read.size() >= kMaxEntries) {
            if (may_set_aside) set_aside(path, "damaged");
            return -1;
        }
        entry.quota_warned = warned == 1;
        read.push_back(entry);
    }
    *entries = std::move(read);
    return 0;
}

int dk_state_write(const char* path, const std::vector<dk_state_entry>& entries) {
    std::string text = std::string(kHeader) + "\n";
    char line[256];
    for (const auto& entry : entries) {
        // The line starts with a space because the name is prepended separately; an empty address
        // is written as "-" so the reader still finds a token there.
        std::snprintf(line, sizeof line,
                      " %" PRIu32 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64 " %s %d\n", entry.month,
                      entry.month_bytes, entry.tunnels_total, entry.bytes_up, entry.bytes_down, entry.last_time,
                      entry.last_address.empty() ? "-" : entry.last_address.c_str(), entry.quota_warned ? 1 : 0);
        text += entry.name + line;
    }
    const std::string temporary = std::string(path) + ".tmp";
    // O_TRUNC drops whatever a failed earlier write left in the temporary file.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        dk_log(kTag, DK_LOG_ERR, "Can't write state file %s: %s", temporary.c_str(), std::strerror(errno));
        return -1;
    }
    const bool written = write_all(fd, text) && fsync(fd) == 0;
    // Kept before close can change errno; a failed rename reports its own errno instead.
    const int saved = errno;
    close(fd);
    if (!written || std::rename(temporary.c_str(), path) != 0) {
        dk_log(kTag, DK_LOG_ERR, "Can't write state file %s: %s", path, std::strerror(written ? errno : saved));
        unlink(temporary.c_str());
        return -1;
    }
    // The rename itself reaches the disk with the directory.
    std::string directory(path);
    const size_t slash = directory.rfind('/');
    // For example "state" gives ".", "/state" gives "/" and "/a/b/state" gives "/a/b".
    directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
    const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failing to open or sync the directory is ignored: the new file is already in place.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}
