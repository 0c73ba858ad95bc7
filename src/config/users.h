// The [user NAME] sections of the server's configuration file: several keys on one
// server, each with its own limits. Parsing and checking only; src/users serves them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Longest user name: inih cuts section names at 49 bytes, and "user " takes 5.
inline constexpr size_t DK_USER_NAME_MAX = 44;
// Users that share the main listening port: each costs a key derivation when a
// stranger's bytes arrive.
inline constexpr size_t DK_USERS_PER_PORT_MAX = 64;
// The name the key of [drelk-server] is counted under.
inline constexpr const char* DK_DEFAULT_USER = "default";

struct dk_user_settings {
    std::string name;
    std::string psk;          // empty: none given (an error once the file is read)
    uint64_t rate_bps = 0;    // bits per second each way, 0: no limit
    uint64_t quota_bytes = 0; // bytes per calendar month (UTC), both ways, 0: no limit
    uint32_t max_tunnels = 0; // 0: no limit
    uint32_t max_addresses = 0;
    bool enabled = true;
    // `listen`: a port of the user's own, where only this key is tried ("host:port";
    // empty: the main port). Opened at start-up only.
    std::string listen{};
};

// What the key handler collects from the user sections, in file order.
struct dk_user_list {
    std::vector<dk_user_settings> users;
    // The first fault that makes the whole file unusable (a bad name, say); empty when none.
    std::string error;
};

// Handles one line of a section named "user ..." (`name_part` is what follows
// "user "). Returns non-zero for an accepted line, 0 for a rejected value (logged).
int dk_user_config_line(dk_user_list* list, const char* name_part, const char* key, const char* value);

// The checks made once the whole file is read: every user has a key, no two keys
// are equal, none equals `main_psk`, no two share a `listen`, at most
// DK_USERS_PER_PORT_MAX users without a `listen` of their own. Returns the problem
// as text, or an empty string.
std::string dk_user_list_check(const dk_user_list& list, const char* main_psk);

// "20M" style values. Rates: bits per second, k/M/G powers of 1000. Quotas: bytes,
// K/M/G/T powers of 1024. Letters in either case, a bare number as it is. False when
// malformed or out of range.
bool dk_parse_rate(const char* text, uint64_t* bits_per_second);
bool dk_parse_quota(const char* text, uint64_t* bytes);

// Whether `name` is a usable user name (letters, digits, - _ ., 1 to
// DK_USER_NAME_MAX bytes, not "default").
bool dk_user_name_valid(const char* name);

// Reads the configuration file like start-up does (ini_parse with dk_config_handler),
// with every user section going into `users` and section headers too long for inih
// caught on the way. Returns ini_parse's result (negative: cannot be opened).
struct dk_config;
int dk_config_load(const char* path, dk_config* config, dk_user_list* users);
