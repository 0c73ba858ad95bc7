// Levelled logging to standard error. The mask is tested before anything else,
// so a filtered message costs one AND.
//
// Each line goes out with one write(2) of at most 4096 bytes (a longer message is
// cut and marked). Control bytes (below 0x20, and 0x7f) in the tag and the message
// are written as \xNN, so text from peers cannot forge lines; other bytes, UTF-8
// included, are written as they are. Repeats of one WARN or ERR format are limited
// to 20 lines a second; the rest are counted and reported in one line
// "Suppressed N repeats of: <format>" at the same level once the second is over.
// Other levels are never limited. Any thread may log: a line is one write(2), and
// the repeat limit counts the whole process's lines.
#pragma once
#include <cstdarg>

enum dk_log_level : int {
    DK_LOG_ERR = 2,
    DK_LOG_WARN = 4,
    DK_LOG_NOTIFY = 8,
    DK_LOG_INFO = 16,
    DK_LOG_VERBOSE = 32,
    DK_LOG_TRACE = 64,
};

inline constexpr int DK_LOG_DEFAULT_MASK = 14;

// tag may be null (the line then has no bracketed tag).
void dk_log(const char* tag, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void dk_log_v(const char* tag, int level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
void dk_log_set_mask(int mask);
// Mask for a level name ("error" ... "trace"), 0 for an unknown name.
int dk_log_mask_from_name(const char* name);
// True when a message of this level would be written; lets callers skip
// building a tag for a message that is filtered out anyway.
bool dk_log_enabled(int level);

// Lines held back by the repeat limit since start-up (for the metrics page).
unsigned long long dk_log_suppressed_total();
// Writes a line whatever the mask and without the repeat limit: for lines the
// operator asked for by a setting (auth_log, access_log), whose callers bound them.
void dk_log_always(const char* tag, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
