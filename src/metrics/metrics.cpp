/*
 * Builds the Prometheus text page of drelk-server from the global counter records and the list of
 * per-user records, and maps enum values to the words used as label values. dk_metrics_family
 * writes the HELP and TYPE lines of a family and dk_metrics_sample adds its samples, so each
 * family's header must come before its samples. dk_metrics_write_server walks every family in a
 * fixed order, emitting every label combination even when its count is zero, and ends with the
 * process_* families read from /proc. User records are made through dk_metrics_user_named and kept
 * for the life of the process.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "log/log.h"
#include "resolver/resolver.h"

// Zero-initialized at start; other code bumps its fields and dk_metrics_write_server reads them
// when the page is built.
dk_server_metrics g_server_metrics{};
dk_client_metrics g_client_metrics{};

namespace {

// Indexed by dk_request_outcome, so the order must follow the enum's values 0 to 6; the access
// line and the result label share these words.
constexpr const char* kResultNames[DK_REQUEST_RESULTS] = {"ok",    "dns_failed", "connect_failed", "blocked",
                                                          "quota", "limit",      "reset"};
// Like the other name tables here, each word sits at the index of its enum value and the array is
// sized by that enum's count constant.
constexpr const char* kCommandNames[DK_METRICS_COMMANDS] = {"ping", "connect", "connect_reuse", "udp"};
constexpr const char* kAuthNames[DK_AUTH_FAILURES] = {"decrypt", "replay", "http_head", "timeout"};
constexpr const char* kReactionNames[DK_METRICS_REACTIONS] = {"close", "drain", "fallback"};
constexpr const char* kDirectionNames[DK_METRICS_DIRECTIONS] = {"up", "down"};
constexpr const char* kDnsNames[DK_DNS_RESULTS] = {"ok", "failed", "cap"};
constexpr const char* kUdpNames[DK_UDP_RESULTS] = {"sent",           "dropped_queue", "dropped_blocked",
                                                   "dropped_lookup", "dropped_size",  "dropped_error"};

// Made at start-up from the configuration's names only, so the list never grows
// while the loop serves peers.
std::vector<std::unique_ptr<dk_metrics_user>>& users() {
    // A function-local static is built on first use, so it needs no global construction order.
    // Records are held through unique_ptr so their addresses stay fixed when the vector grows,
    // which keeps the pointers handed out valid.
    static std::vector<std::unique_ptr<dk_metrics_user>> list;
    return list;
}

// Adds no escaping: callers pass user names through dk_metrics_label_escape first, and the other
// values here are fixed words from the tables.
std::string label(const char* key, const char* value) {
    std::string text = key;
    text += "=\"";
    text += value;
    text += '"';
    return text;
}

// ---- /proc/self ----

// Fields of /proc/self/stat after the command name (which may hold blanks and
// parentheses, so it is skipped up to its last closing parenthesis).
struct proc_stat {
    unsigned long utime_ticks;
    unsigned long stime_ticks;
    unsigned long long start_ticks;  // after boot
    unsigned long vsize_bytes;
    // Signed, so the page writer clamps a negative value to zero before multiplying by the page
    // size.
    long rss_pages;
};

// Reads at most size - 1 bytes in one fread so the terminator always fits; a longer file is cut
// short. Returns false when the file cannot be opened or is empty. The "e" mode flag asks for
// close-on-exec.
bool read_file(const char* path, char* buffer, size_t size) {
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return false;
    const size_t n = std::fread(buffer, 1, size - 1, file);
    std::fclose(file);
    buffer[n] = '\0';
    return n > 0;
}

bool read_proc_stat(proc_stat* stat) {
    char text[1024];
    if (!read_file("/proc/self/stat", text, sizeof text)) return false;
    // The last ')' is used because the command name may itself hold parentheses; after_name + 2
    // then skips the ") " before the state field.
    const char* after_name = std::strrchr(text, ')');
    if (after_name == nullptr) return false;
    // Fields 3 (state) to 24 (rss); utime is 14, stime 15, starttime 22, vsize 23.
    return std::sscanf(after_name + 2,
                       "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d %*d %*d %*d %*d %llu %lu %ld",
                       &stat->utime_ticks, &stat->stime_ticks, &stat->start_ticks, &stat->vsize_bytes,
                       &stat->rss_pages) == 5;
}

// Seconds since the epoch at which the machine booted (the "btime" line of /proc/stat).
bool boot_time(unsigned long long* seconds) {
    char text[8192];
    if (!read_file("/proc/stat", text, sizeof text)) return false;
    // Searching for a leading newline keeps a match to the start of a line; line + 7 skips the
    // seven characters of "\nbtime ".
    const char* line = std::strstr(text, "\nbtime ");
    return line != nullptr && std::sscanf(line + 7, "%llu", seconds) == 1;
}

// Entries of /proc/self/fd, less the one the directory itself holds while read.
bool open_fds(uint64_t* count) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    uint64_t n = 0;
    // Skips "." and "..". The count still includes the descriptor opendir holds, which is why one
    // is taken off afterwards. For example, three standard streams, one socket and the directory
    // give 5 entries, so 4 is reported.
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
    *count = n > 0 ? n - 1 : 0;
    return true;
}

}  // namespace

const char* dk_request_result_name(dk_request_outcome result) {
    // A value outside the table maps to "reset" instead of reading past the array.
    return result < DK_REQUEST_RESULTS ? kResultNames[result] : "reset";
}

const char* dk_metrics_command_name(dk_metrics_command command) {
    // A value outside the table maps to "connect".
    return command < DK_METRICS_COMMANDS ? kCommandNames[command] : "connect";
}

dk_metrics_user* dk_metrics_user_named(const char* name) {
    auto& list = users();
    for (auto& user : list) {
        // Compares no more bytes than the stored buffer holds.
        if (std::strncmp(user->name, name, sizeof user->name) == 0) return user.get();
    }
    // Once the cap is reached, every new name shares the last record made. For example, the 257th
    // distinct name gets the 256th record's counters.
    if (list.size() >= DK_METRICS_USERS_MAX) return list.back().get();
    // make_unique value-initializes the record, so all its counters start at zero.
    auto user = std::make_unique<dk_metrics_user>();
    std::snprintf(user->name, sizeof user->name, "%s", name);
    list.push_back(std::move(user));
    return list.back().get();
}

dk_metrics_user* dk_metrics_user_default() {
    // Looked up once, on the first call, and cached. If the cap was already reached by then, this
    // is the last record made.
    static dk_metrics_user* user = dk_metrics_user_named("default");
    return user;
}

// Writes two lines, for example "# HELP x text" and "# TYPE x counter"; the help text is written
// as given.
void dk_metrics_family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

namespace {

// One sample line: name, labels in braces when there are any, the value as text.
void sample_line(std::string& out, const char* name, const std::string& labels, const char* number) {
    // With empty labels the braces are left out, giving "name value".
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += number;
    out += '\n';
}

}  // namespace

void dk_metrics_sample(std::string& out, const char* name, const std::string& labels, uint64_t value) {
    char number[24];
    // 24 bytes hold the 20 digits of the largest uint64_t plus the terminator.
    std::snprintf(number, sizeof number, "%" PRIu64, value);
    sample_line(out, name, labels, number);
}

void dk_metrics_sample(std::string& out, const char* name, const std::string& labels, double value) {
    char number[40];
    // Seventeen significant digits are enough for any double to read back as the same value; for
    // example, 3.0 prints as "3".
    std::snprintf(number, sizeof number, "%.17g", value);
    sample_line(out, name, labels, number);
}

// Only backslash, double quote and newline change; for example, a"b becomes a\"b. Every other byte
// is copied as it is.
std::string dk_metrics_label_escape(const char* value) {
    std::string text;
    for (const char* c = value; *c != '\0'; ++c) {
        switch (*c) {
            case '\\': text += "\\\\"; break;
            case '"': text += "\\\""; break;
            case '\n': text += "\\n"; break;
            default: text += *c;
        }
    }
    return text;
}

void dk_metrics_write_process(std::string& out) {
    // Clock ticks per second. When this is not positive, or the stat file cannot be parsed, the
    // CPU, memory and start-time families are left out together.
    const long ticks = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    proc_stat stat{};
    if (ticks > 0 && read_proc_stat(&stat)) {
        dk_metrics_family(out, "process_cpu_seconds_total", "counter",
                          "Total user and system CPU time spent in seconds.");
        dk_metrics_sample(out, "process_cpu_seconds_total", {},
                          static_cast<double>(stat.utime_ticks + stat.stime_ticks) / static_cast<double>(ticks));
        dk_metrics_family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
        dk_metrics_sample(out, "process_virtual_memory_bytes", {}, static_cast<uint64_t>(stat.vsize_bytes));
        dk_metrics_family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        dk_metrics_sample(out, "process_resident_memory_bytes", {},
                          static_cast<uint64_t>(stat.rss_pages > 0 ? stat.rss_pages : 0) * static_cast<uint64_t>(page));
        if (unsigned long long booted = 0; boot_time(&booted)) {
            dk_metrics_family(out, "process_start_time_seconds", "gauge",
                              "Start time of the process since unix epoch in seconds.");
            dk_metrics_sample(
                out, "process_start_time_seconds", {},
                static_cast<double>(booted) + static_cast<double>(stat.start_ticks) / static_cast<double>(ticks));
        }
    }
    if (uint64_t fds = 0; open_fds(&fds)) {
        dk_metrics_family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
        dk_metrics_sample(out, "process_open_fds", {}, fds);
    }
    if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        dk_metrics_family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
        // Reports the soft limit, rlim_cur, not the hard one.
        dk_metrics_sample(out, "process_max_fds", {}, static_cast<uint64_t>(limit.rlim_cur));
    }
}

void dk_metrics_write_server(std::string& out, const char* version) {
    const dk_server_metrics& m = g_server_metrics;
    // A constant 1 whose only information is the version label.
    dk_metrics_family(out, "drelk_server_build_info", "gauge", "The server's version; always 1.");
    dk_metrics_sample(out, "drelk_server_build_info", label("version", version), uint64_t{1});

    dk_metrics_family(out, "drelk_server_tunnels_open", "gauge", "Client connections open now.");
    dk_metrics_sample(out, "drelk_server_tunnels_open", {}, m.tunnels_open);
    dk_metrics_family(out, "drelk_server_tunnels_total", "counter", "Client connections accepted.");
    dk_metrics_sample(out, "drelk_server_tunnels_total", {}, m.tunnels_total);

    dk_metrics_family(out, "drelk_server_auth_failures_total", "counter",
                      "Connections that failed to authenticate, by reason.");
    for (int r = 0; r < DK_AUTH_FAILURES; ++r) {
        dk_metrics_sample(out, "drelk_server_auth_failures_total", label("reason", kAuthNames[r]), m.auth_failures[r]);
    }
    dk_metrics_family(out, "drelk_server_probe_reactions_total", "counter",
                      "What was done with connections that failed to authenticate.");
    for (int r = 0; r < DK_METRICS_REACTIONS; ++r) {
        dk_metrics_sample(out, "drelk_server_probe_reactions_total", label("reaction", kReactionNames[r]),
                          m.probe_reactions[r]);
    }

    // The default user is listed from the start, so that its series never appear out of nothing.
    (void)dk_metrics_user_default();
    const auto& list = users();
    dk_metrics_family(out, "drelk_server_requests_total", "counter", "Finished requests by user, command and result.");
    // Each user gets 4 commands times 7 results, so 28 lines including zeros. This keeps every
    // series present from the first scrape.
    for (const auto& user : list) {
        const std::string user_label = label("user", dk_metrics_label_escape(user->name).c_str());
        for (int c = 0; c < DK_METRICS_COMMANDS; ++c) {
            for (int r = 0; r < DK_REQUEST_RESULTS; ++r) {
                dk_metrics_sample(
                    out, "drelk_server_requests_total",
                    user_label + "," + label("command", kCommandNames[c]) + "," + label("result", kResultNames[r]),
                    user->requests[c][r]);
            }
        }
    }
    dk_metrics_family(out, "drelk_server_bytes_total", "counter",
                      "Payload bytes relayed by user; up is client to target, down is target to client.");
    // Two lines per user, one for up and one for down.
    for (const auto& user : list) {
        const std::string user_label = label("user", dk_metrics_label_escape(user->name).c_str());
        for (int d = 0; d < DK_METRICS_DIRECTIONS; ++d) {
            dk_metrics_sample(out, "drelk_server_bytes_total",
                              user_label + "," + label("direction", kDirectionNames[d]), user->bytes[d]);
        }
    }
    dk_metrics_family(out, "drelk_server_user_tunnels_open", "gauge", "Authenticated client connections open now.");
    // A gauge, so it can fall as tunnels close.
    for (const auto& user : list) {
        dk_metrics_sample(out, "drelk_server_user_tunnels_open",
                          label("user", dk_metrics_label_escape(user->name).c_str()), user->tunnels_open);
    }

    dk_metrics_family(out, "drelk_server_dns_lookups_total", "counter", "Target lookups by result.");
    for (int r = 0; r < DK_DNS_RESULTS; ++r) {
        dk_metrics_sample(out, "drelk_server_dns_lookups_total", label("result", kDnsNames[r]), m.dns_lookups[r]);
    }
    dk_metrics_family(out, "drelk_server_dns_lookups_in_flight", "gauge", "Name lookups running now.");
    // Read live from the resolver, not from a counter record.
    dk_metrics_sample(out, "drelk_server_dns_lookups_in_flight", {},
                      static_cast<uint64_t>(dk_resolver_lookups_in_flight()));

    dk_metrics_family(out, "drelk_server_udp_datagrams_total", "counter",
                      "UDP datagrams by direction and what became of them.");
    // Up writes all six results and down only two, so this family has eight lines.
    for (int d = 0; d < DK_METRICS_DIRECTIONS; ++d) {
        for (int r = 0; r < DK_UDP_RESULTS; ++r) {
            // Only these can happen to a datagram on its way back.
            if (d == DK_METRICS_DOWN && r != DK_UDP_RESULT_SENT && r != DK_UDP_RESULT_DROPPED_QUEUE) continue;
            dk_metrics_sample(out, "drelk_server_udp_datagrams_total",
                              label("direction", kDirectionNames[d]) + "," + label("result", kUdpNames[r]),
                              m.udp_datagrams[d][r]);
        }
    }
    dk_metrics_family(out, "drelk_server_log_lines_suppressed_total", "counter",
                      "Log lines held back by the repeat and per-address limits.");
    // The sum of two sources: the log module's suppressed lines and the auth lines held back per
    // address.
    dk_metrics_sample(out, "drelk_server_log_lines_suppressed_total", {},
                      static_cast<uint64_t>(dk_log_suppressed_total()) + m.auth_lines_suppressed);
    dk_metrics_family(out, "drelk_server_replay_filter_rotations_total", "counter",
                      "Times the replay filter's older half was emptied for new salts.");
    dk_metrics_sample(out, "drelk_server_replay_filter_rotations_total", {}, m.replay_filter_rotations);

    // Process families go last, and each one is left out when its source cannot be read.
    dk_metrics_write_process(out);
}
