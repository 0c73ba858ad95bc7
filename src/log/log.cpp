#include "log/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "log/log_internal.h"

namespace {

// Read by every worker thread on every call; relaxed is enough for a setting.
std::atomic<int> g_mask{DK_LOG_DEFAULT_MASK};

const char* level_name(int level) {
    switch (level) {
        case DK_LOG_ERR: return "ERR";
        case DK_LOG_WARN: return "WARN";
        case DK_LOG_NOTIFY: return "NOTIFY";
        case DK_LOG_INFO: return "INFO";
        case DK_LOG_VERBOSE: return "VERBOSE";
        case DK_LOG_TRACE: return "TRACE";
        default: return "UNKNOWN";
    }
}

uint64_t monotonic_ns() noexcept {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

dk_log_clock g_clock = monotonic_ns;

// ---- Escaping ----

// Host and user names from requests and error texts from remote peers reach the
// log through %s; a newline, carriage return or terminal escape among them would
// let a peer forge lines or drive the operator's terminal.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Copies `in` (length bytes) to `out`, control bytes as \xNN (lowercase hex). Stops
// before the first byte whose form does not fit in `room`. Returns the bytes
// written; *consumed gets the bytes of `in` taken.
size_t escape_into(char* out, size_t room, const char* in, size_t length, size_t* consumed) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t written = 0;
    size_t i = 0;
    for (; i < length; ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (!is_control(c)) {
            if (written + 1 > room) break;
            out[written++] = static_cast<char>(c);
            continue;
        }
        if (written + 4 > room) break;
        out[written++] = '\\';
        out[written++] = 'x';
        out[written++] = kHex[c >> 4];
        out[written++] = kHex[c & 0x0f];
    }
    *consumed = i;
    return written;
}

// ---- Writing one line ----

// Writes all of `data` to standard error with one write(2) unless the kernel takes
// less; retries after a signal. Any other failure drops the rest of the line: the
// log has nowhere to report its own trouble.
void write_stderr(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(STDERR_FILENO, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Builds "<time>.<usec> [<tag>] <<LEVEL>> <message>\n" (no bracketed tag for a
// null tag) in one stack buffer, tag and message escaped, and writes it at once.
// `message` (length bytes) need not be terminated; `cut` says the caller already
// lost its end.
void write_line(const char* tag, int level, const char* message, size_t length, bool cut) {
    // One clock reading: seconds and microseconds of the same instant.
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    char stamp[80];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    char line[DK_LOG_LINE_MAX];
    int prefix;
    if (tag != nullptr) {
        // Tags are short (a tunnel's is at most 40 bytes); a longer one is cut.
        char escaped_tag[256];
        size_t consumed;
        size_t tag_size = escape_into(escaped_tag, sizeof escaped_tag - 1, tag, std::strlen(tag), &consumed);
        escaped_tag[tag_size] = '\0';
        prefix = snprintf(line, sizeof line, "%s.%06d [%s] <%s> ", stamp, static_cast<int>(now.tv_usec), escaped_tag,
                          level_name(level));
    } else {
        prefix = snprintf(line, sizeof line, "%s.%06d <%s> ", stamp, static_cast<int>(now.tv_usec), level_name(level));
    }
    if (prefix < 0) return;
    size_t size = static_cast<size_t>(prefix);  // under 400 bytes: the buffer always holds it

    const size_t room = sizeof line - size - 1;  // keep one byte for the newline
    size_t consumed;
    size_t body = escape_into(line + size, room, message, length, &consumed);
    if (cut || consumed < length) {
        // Again with room for the mark, so the cut falls on a whole byte or escape.
        constexpr size_t kMark = sizeof DK_LOG_TRUNCATED_MARK - 1;
        body = escape_into(line + size, room - kMark, message, length, &consumed);
        std::memcpy(line + size + body, DK_LOG_TRUNCATED_MARK, kMark);
        body += kMark;
    }
    size += body;
    line[size++] = '\n';
    write_stderr(line, size);
}

// ---- Repeats of WARN and ERR messages ----

// The key is the pair (format pointer, level): pointer identity, not text. Two call
// sites with the same text share a key only when the compiler merges the literals,
// and a format built at run time (none is) would count per buffer.
struct repeat_slot {
    const char* format;  // null: free slot
    int level;
    uint64_t window_start;  // clock reading at the first line of the window
    uint32_t written;       // lines written in this window
    uint64_t suppressed;    // lines held back in this window
};

static_assert((DK_LOG_REPEAT_SLOTS & (DK_LOG_REPEAT_SLOTS - 1)) == 0, "slot count must be a power of two");
static_assert(DK_LOG_REPEAT_PROBE <= DK_LOG_REPEAT_SLOTS);

// The repeat table is one for the process, so a flood spread over worker threads
// is limited as a whole. g_repeats_lock guards the table and the two counters
// below; lines are never written while it is held (a blocked standard error must
// not stop the other threads' bookkeeping), so the "Suppressed" reports a call
// produces are collected and written after the lock is let go.
std::mutex g_repeats_lock;
repeat_slot g_repeats[DK_LOG_REPEAT_SLOTS];
size_t g_slots_holding_back = 0;  // slots whose suppressed is non-zero
// No window of a slot holding lines back ends before this, so the sweep for ended
// windows runs once per window, not on every line of a flood.
uint64_t g_next_sweep = UINT64_MAX;
// Counted under the lock, read by the metrics page from any thread.
std::atomic<unsigned long long> g_suppressed_total{0};

size_t slot_index(const char* format, int level) {
    uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(format)) ^ static_cast<uint64_t>(level);
    h *= 0x9e3779b97f4a7c15u;
    return static_cast<size_t>(h >> 32) & (DK_LOG_REPEAT_SLOTS - 1);
}

// A "Suppressed" report taken out of the table, to be written once the lock is released.
struct pending_report {
    const char* format;
    int level;
    uint64_t suppressed;
};

// The reports of one call: at most every slot once, and the slot the call itself
// empties. Per thread, so that no call waits for another's writes.
struct pending_reports {
    pending_report reports[DK_LOG_REPEAT_SLOTS + 1];
    size_t count = 0;
};
thread_local pending_reports t_pending;

// Takes the slot's count for a "Suppressed N repeats of: <format>" line and clears it.
void report_suppressed(repeat_slot& slot) {
    if (t_pending.count < sizeof t_pending.reports / sizeof t_pending.reports[0]) {
        t_pending.reports[t_pending.count++] = pending_report{slot.format, slot.level, slot.suppressed};
    }
    slot.suppressed = 0;
    --g_slots_holding_back;
}

// Writes the reports taken by this thread, at their level with no tag (the repeats
// may come from many tunnels). Called without the lock.
void write_pending_reports() {
    for (size_t i = 0; i < t_pending.count; ++i) {
        const pending_report& report = t_pending.reports[i];
        char text[512];  // our formats are short; a longer one is cut visibly
        int n = snprintf(text, sizeof text, "Suppressed %llu repeats of: %s",
                         static_cast<unsigned long long>(report.suppressed), report.format);
        if (n < 0) continue;
        const bool cut = static_cast<size_t>(n) >= sizeof text;
        write_line(nullptr, report.level, text, cut ? sizeof text - 1 : static_cast<size_t>(n), cut);
    }
    t_pending.count = 0;
}

// The slot of this key among the DK_LOG_REPEAT_PROBE neighbours of its hash: its
// own, else a free one, else the one with the oldest window, emptied after its
// count is reported.
repeat_slot& find_slot(const char* format, int level) {
    const size_t first = slot_index(format, level);
    repeat_slot* free_slot = nullptr;
    repeat_slot* oldest = nullptr;
    for (size_t i = 0; i < DK_LOG_REPEAT_PROBE; ++i) {
        repeat_slot& slot = g_repeats[(first + i) & (DK_LOG_REPEAT_SLOTS - 1)];
        if (slot.format == format && slot.level == level) return slot;
        if (slot.format == nullptr) {
            if (free_slot == nullptr) free_slot = &slot;
        } else if (oldest == nullptr || slot.window_start < oldest->window_start) {
            oldest = &slot;
        }
    }
    repeat_slot& slot = free_slot != nullptr ? *free_slot : *oldest;
    if (slot.suppressed > 0) report_suppressed(slot);
    slot = repeat_slot{};
    return slot;
}

// Reports every slot whose window is over and that held lines back, so a flood that
// stops is still counted without waiting for its message to come again.
void report_ended_windows(uint64_t now) {
    g_next_sweep = UINT64_MAX;
    for (repeat_slot& slot : g_repeats) {
        if (g_slots_holding_back == 0) return;
        if (slot.suppressed == 0) continue;
        if (now - slot.window_start >= DK_LOG_REPEAT_WINDOW_NS) {
            report_suppressed(slot);
        } else {
            g_next_sweep = std::min(g_next_sweep, slot.window_start + DK_LOG_REPEAT_WINDOW_NS);
        }
    }
}

// True when a WARN or ERR line of this format may be written now; otherwise counts
// it. Runs after the mask test, so a filtered message never spends the budget.
// Called with g_repeats_lock held.
bool repeat_allows_locked(const char* format, int level) {
    const uint64_t now = g_clock();
    if (g_slots_holding_back > 0 && now >= g_next_sweep) report_ended_windows(now);
    repeat_slot& slot = find_slot(format, level);
    if (slot.format == nullptr) {
        slot = repeat_slot{format, level, now, 0, 0};
    } else if (now - slot.window_start >= DK_LOG_REPEAT_WINDOW_NS) {
        if (slot.suppressed > 0) report_suppressed(slot);
        slot.window_start = now;
        slot.written = 0;
    }
    if (slot.written < DK_LOG_REPEAT_LIMIT) {
        ++slot.written;
        return true;
    }
    g_suppressed_total.fetch_add(1, std::memory_order_relaxed);
    if (slot.suppressed++ == 0) {
        ++g_slots_holding_back;
        g_next_sweep = std::min(g_next_sweep, slot.window_start + DK_LOG_REPEAT_WINDOW_NS);
    }
    return false;
}

bool repeat_allows(const char* format, int level) {
    bool allowed;
    {
        std::lock_guard<std::mutex> lock(g_repeats_lock);
        allowed = repeat_allows_locked(format, level);
    }
    if (t_pending.count > 0) write_pending_reports();
    return allowed;
}

}  // namespace

void dk_log_v(const char* tag, int level, const char* format, va_list args) {
    if ((level & g_mask.load(std::memory_order_relaxed)) == 0) return;
    const int saved_errno = errno;  // callers may log between a failing call and their errno check
    if ((level == DK_LOG_WARN || level == DK_LOG_ERR) && !repeat_allows(format, level)) {
        errno = saved_errno;
        return;
    }
    // The message is formatted whole first and escaped into the line afterwards: an
    // escape takes four bytes, so the two cannot share one pass of vsnprintf.
    char message[DK_LOG_LINE_MAX];
    int n = vsnprintf(message, sizeof message, format, args);
    if (n >= 0) {
        const bool cut = static_cast<size_t>(n) >= sizeof message;
        write_line(tag, level, message, cut ? sizeof message - 1 : static_cast<size_t>(n), cut);
    }
    errno = saved_errno;
}

void dk_log(const char* tag, int level, const char* format, ...) {
    if ((level & g_mask.load(std::memory_order_relaxed)) == 0) return;
    va_list args;
    va_start(args, format);
    dk_log_v(tag, level, format, args);
    va_end(args);
}

void dk_log_set_mask(int mask) { g_mask.store(mask, std::memory_order_relaxed); }

unsigned long long dk_log_suppressed_total() { return g_suppressed_total.load(std::memory_order_relaxed); }

void dk_log_always(const char* tag, int level, const char* format, ...) {
    const int saved_errno = errno;
    char message[DK_LOG_LINE_MAX];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (n >= 0) {
        const bool cut = static_cast<size_t>(n) >= sizeof message;
        write_line(tag, level, message, cut ? sizeof message - 1 : static_cast<size_t>(n), cut);
    }
    errno = saved_errno;
}

bool dk_log_enabled(int level) { return (level & g_mask.load(std::memory_order_relaxed)) != 0; }

int dk_log_mask_from_name(const char* name) {
    static constexpr struct {
        const char* name;
        int mask;
    } kLevels[] = {
        {"error", 2}, {"warning", 6}, {"notify", 14}, {"info", 30}, {"verbose", 62}, {"trace", 126},
    };
    for (const auto& level : kLevels) {
        if (std::strcmp(level.name, name) == 0) return level.mask;
    }
    return 0;
}

void dk_log_set_clock(dk_log_clock clock) { g_clock = clock != nullptr ? clock : monotonic_ns; }

void dk_log_reset_repeats() {
    std::lock_guard<std::mutex> lock(g_repeats_lock);
    for (repeat_slot& slot : g_repeats) slot = repeat_slot{};
    g_slots_holding_back = 0;
    g_next_sweep = UINT64_MAX;
}
