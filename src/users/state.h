// The state file: the counts that limits depend on, kept across restarts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct dk_state_entry {
    std::string name;
    uint32_t month;  // yyyymm, UTC
    uint64_t month_bytes;
    uint64_t tunnels_total;
    uint64_t bytes_up;    // client to target, all time
    uint64_t bytes_down;  // target to client, all time
    int64_t last_time;    // Unix seconds of the last tunnel, 0: never
    std::string last_address;  // of the last tunnel, "-": never
    bool quota_warned = false; // the quota WARN of `month` was logged (files of version 1: never)
};

// Reads `path` into `entries`. 0 when read (or absent: no entries); -1 when it is
// damaged or foreign, in which case it has been logged and, with `set_aside`,
// renamed to PATH.bad.
int dk_state_read(const char* path, std::vector<dk_state_entry>* entries, bool set_aside = true);

// Writes `entries` atomically: a temporary file beside it, fsync, rename, and the
// directory synced. 0, or -1 after an ERR line (the old file stays).
int dk_state_write(const char* path, const std::vector<dk_state_entry>& entries);
