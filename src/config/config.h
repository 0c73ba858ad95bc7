// Process-wide settings, the INI key handler and the set-up wizard.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "proxy/proxy_protocol.h"

enum dk_obfs_type : uint8_t {
    DK_OBFS_TYPE_NONE = 0,
    DK_OBFS_TYPE_HTTP = 1,
};

// What the server does with a connection that fails to authenticate.
enum dk_probe_reaction : uint8_t {
    DK_PROBE_REACTION_CLOSE = 0,     // close it (the default)
    DK_PROBE_REACTION_DRAIN = 1,     // read and discard until the handshake deadline
    DK_PROBE_REACTION_FALLBACK = 2,  // relay it, bytes unchanged, to the fallback address
};

inline constexpr size_t DK_CONFIG_PATH_SIZE = 4096;
// A numeric IPv6 address with a zone suffix fits with room to spare.
inline constexpr size_t DK_LISTEN_HOST_SIZE = 128;
// A configuration line is at most 199 bytes.
inline constexpr size_t DK_PSK_SIZE = 256;
// Address blocks proxy_protocol_from may list.
inline constexpr size_t DK_PROXY_FROM_MAX = 32;

struct dk_config {
    char config_path[DK_CONFIG_PATH_SIZE];
    char listen_host[DK_LISTEN_HOST_SIZE];
    uint16_t listen_port;
    char psk[DK_PSK_SIZE];
    dk_obfs_type obfs;
    bool ipv6;
    // Refuse targets on the server's own host and private networks (opt-in).
    bool block_private;
    dk_probe_reaction probe_reaction;
    char fallback_host[DK_LISTEN_HOST_SIZE];  // empty: no fallback configured
    uint16_t fallback_port;
    uint32_t probe_drain_max;  // connections draining at once; beyond it, close

    // PROXY protocol: behind a load balancer, and towards the fallback.
    uint32_t probe_fallback_max;                // fallback relays at once; beyond it, drain
    dk_proxy_version fallback_proxy_protocol;   // OFF, V1 or V2: header sent to the fallback first
    dk_proxy_version proxy_protocol;            // header the listener expects first (OFF: none)
    uint32_t proxy_protocol_from_count;         // entries in proxy_protocol_from
    dk_proxy_network proxy_protocol_from[DK_PROXY_FROM_MAX];  // peers allowed to connect when on
    // Metrics endpoint and the operator's log lines (opt-in).
    char metrics_host[DK_LISTEN_HOST_SIZE];  // empty: no metrics endpoint
    uint16_t metrics_port;                   // 0: a port the system picks (logged)
    bool auth_log;                           // "Auth failed: ..." lines, whatever the log level
    bool access_log;                         // "Access: ..." lines, whatever the log level
    // Several users (config/users.h). Off by default.
    char state_path[DK_CONFIG_PATH_SIZE];  // `state`: where counts survive restarts; empty: nowhere
    char pid_file[DK_CONFIG_PATH_SIZE];    // `pid_file`: written at start for drelk-admin; empty: none
    // Where the loader collects [user NAME] sections (dk_config_load); null: they are ignored.
    struct dk_user_list* users;

    // Event loops, each on its own thread with its own listener on the address
    // (SO_REUSEPORT). 1: the single loop of the main thread and nothing more.
    uint32_t workers;
    // Threads of libuv's pool that derive keys: the receiving key of each new tunnel
    // and a stock of sending keys made ahead. 0: every derivation on the loop.
    uint32_t key_threads;
};

// The most `key_threads` accepted.
inline constexpr uint32_t DK_KEY_THREADS_MAX = 64;

// The most `workers` accepted, whether written or found by `auto`.
inline constexpr uint32_t DK_WORKERS_MAX = 256;

// The one settings record: filled before the loop starts, read-only afterwards.
extern dk_config g_config;

// Restores the defaults (used at start-up and by tests).
void dk_config_reset(dk_config* config);

// inih key handler; `user` is the dk_config to fill (null means g_config).
// Returns non-zero for an accepted line, 0 for a rejected value.
int dk_config_handler(void* user, const char* section, const char* name, const char* value);

// Splits "host:port". 0 on success, -1 when malformed; outputs are written only on
// success. `host` must hold DK_LISTEN_HOST_SIZE bytes.
int dk_split_listen(const char* value, char* host, uint16_t* port);

// Reads one answer line from `in` and decides on its first character.
bool dk_ask_yes_no(bool default_yes, FILE* in = stdin);

// Picks a free port and a PSK, shows them on standard output and writes the file
// (owner read/write only). Returns 0, or non-zero (after an ERR line) when no port
// can be found or the file cannot be written.
int dk_wizard_write_config(const char* path);
// low + randombytes_uniform(high - low + 1).
uint32_t dk_random_port(uint32_t low, uint32_t high);
// True when an IPv4 TCP socket binds to the port on all addresses.
bool dk_port_is_free(uint16_t port);
// size - 1 characters from [a-zA-Z0-9] and a terminator.
void dk_random_text(char* buffer, size_t size);
