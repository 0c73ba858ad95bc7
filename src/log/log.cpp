#include "log/log.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

int g_mask = DK_LOG_DEFAULT_MASK;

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

}  // namespace

void dk_log_v(const char* tag, int level, const char* format, va_list args) {
    if ((level & g_mask) == 0) return;

    // One clock reading: seconds and microseconds of the same instant.
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    char stamp[80];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    if (tag != nullptr) {
        fprintf(stderr, "%s.%06d [%s] <%s> ", stamp, static_cast<int>(now.tv_usec), tag, level_name(level));
    } else {
        fprintf(stderr, "%s.%06d <%s> ", stamp, static_cast<int>(now.tv_usec), level_name(level));
    }
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
}

void dk_log(const char* tag, int level, const char* format, ...) {
    if ((level & g_mask) == 0) return;
    va_list args;
    va_start(args, format);
    dk_log_v(tag, level, format, args);
    va_end(args);
}

void dk_log_set_mask(int mask) { g_mask = mask; }

bool dk_log_enabled(int level) { return (level & g_mask) != 0; }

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
