// Levelled logging to standard error. The mask is tested before anything else,
// so a filtered message costs one AND.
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
