// What the programs count for their metrics page: plain counters on the loop
// thread, each label a fixed set of values (an enum here), never text a peer sent.
// The code that sees an event bumps the counter at once; the page writer reads
// them when a scrape comes (metrics/endpoint.h serves the page).
//
// User names are the operator's: a tunnel points at its user's record from the
// moment it authenticated, and every per-user counter goes through that pointer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// ---- Label sets ----

enum dk_auth_failure : uint8_t {
    DK_AUTH_FAILURE_DECRYPT = 0,    // the first chunk did not open with the key
    DK_AUTH_FAILURE_REPLAY = 1,     // the salt was seen before
    DK_AUTH_FAILURE_HTTP_HEAD = 2,  // the HTTP disguise's request head was malformed or no upgrade
    DK_AUTH_FAILURE_TIMEOUT = 3,    // nothing opened before the handshake deadline
    DK_AUTH_FAILURES = 4,
};

enum dk_metrics_reaction : uint8_t {
    DK_METRICS_REACTION_CLOSE = 0,
    DK_METRICS_REACTION_DRAIN = 1,
    DK_METRICS_REACTION_FALLBACK = 2,
    DK_METRICS_REACTIONS = 3,
};

enum dk_metrics_command : uint8_t {
    DK_METRICS_COMMAND_PING = 0,
    DK_METRICS_COMMAND_CONNECT = 1,
    DK_METRICS_COMMAND_CONNECT_REUSE = 2,
    DK_METRICS_COMMAND_UDP = 3,
    DK_METRICS_COMMANDS = 4,
};

// How a request ended; the access line prints the same words.
enum dk_request_outcome : uint8_t {
    DK_REQUEST_RESULT_OK = 0,              // served until an end of stream or a timeout
    DK_REQUEST_RESULT_DNS_FAILED = 1,      // the target's name did not resolve
    DK_REQUEST_RESULT_CONNECT_FAILED = 2,  // the target refused or could not be reached
    DK_REQUEST_RESULT_BLOCKED = 3,         // the target's address is refused (block_private)
    DK_REQUEST_RESULT_QUOTA = 4,           // the user's quota is used up
    DK_REQUEST_RESULT_LIMIT = 5,           // a user's tunnel or address limit, or the lookup cap, refused it
    DK_REQUEST_RESULT_RESET = 6,           // a read or write on either side failed after it was served
    DK_REQUEST_RESULTS = 7,
};

enum dk_metrics_direction : uint8_t {
    DK_METRICS_UP = 0,    // client to target
    DK_METRICS_DOWN = 1,  // target to client
    DK_METRICS_DIRECTIONS = 2,
};

enum dk_dns_result : uint8_t {
    DK_DNS_RESULT_OK = 0,
    DK_DNS_RESULT_FAILED = 1,
    DK_DNS_RESULT_CAP = 2,  // refused: DK_RESOLVER_MAX_LOOKUPS in flight
    DK_DNS_RESULTS = 3,
};

enum dk_udp_result : uint8_t {
    DK_UDP_RESULT_SENT = 0,
    DK_UDP_RESULT_DROPPED_QUEUE = 1,    // up: beyond a pending name's queue; down: the client has too much queued,
                                        // or the user's rate is spent
    DK_UDP_RESULT_DROPPED_BLOCKED = 2,  // the destination is refused (block_private)
    DK_UDP_RESULT_DROPPED_LOOKUP = 3,   // its name's lookup failed or hit the lookup cap
    DK_UDP_RESULT_DROPPED_SIZE = 4,     // a frame too short for its own header
    DK_UDP_RESULT_DROPPED_ERROR = 5,    // the socket refused the send
    DK_UDP_RESULTS = 6,
};

const char* dk_request_result_name(dk_request_outcome result);
const char* dk_metrics_command_name(dk_metrics_command command);

// ---- The server's counters ----

// Longest user name kept (an operator's name from the configuration).
inline constexpr size_t DK_METRICS_USER_NAME_MAX = 64;
// Users the page lists; names beyond it share the last record's counters.
inline constexpr size_t DK_METRICS_USERS_MAX = 256;

struct dk_metrics_user {
    char name[DK_METRICS_USER_NAME_MAX];
    uint64_t requests[DK_METRICS_COMMANDS][DK_REQUEST_RESULTS];  // finished requests
    uint64_t bytes[DK_METRICS_DIRECTIONS];                       // payload bytes relayed, TCP and UDP
    uint64_t tunnels_open;                                       // authenticated tunnels alive now
};

struct dk_server_metrics {
    uint64_t tunnels_open;  // tunnel records alive now
    uint64_t tunnels_total;
    uint64_t auth_failures[DK_AUTH_FAILURES];
    uint64_t probe_reactions[DK_METRICS_REACTIONS];
    uint64_t dns_lookups[DK_DNS_RESULTS];
    uint64_t udp_datagrams[DK_METRICS_DIRECTIONS][DK_UDP_RESULTS];
    uint64_t replay_filter_rotations;
    uint64_t auth_lines_suppressed;  // auth_log lines held back by the per-address limit
};

extern dk_server_metrics g_server_metrics;

// The record of the user that configuration-less keys belong to ("default").
dk_metrics_user* dk_metrics_user_default();
// The record of `name` (an operator's user name, never a peer's text), made at its
// first use; past DK_METRICS_USERS_MAX names, the last one made. Start-up only.
dk_metrics_user* dk_metrics_user_named(const char* name);

// ---- The client's counters ----

enum dk_client_port_kind : uint8_t {
    DK_CLIENT_PORT_SOCKS = 0,
    DK_CLIENT_PORT_HTTP = 1,
    DK_CLIENT_PORT_FORWARD = 2,
    DK_CLIENT_PORT_UDP = 3,
    DK_CLIENT_PORT_KINDS = 4,
};

enum dk_client_request_result : uint8_t {
    DK_CLIENT_RESULT_OK = 0,       // the server answered with data (or a clean end) on the first tunnel
    DK_CLIENT_RESULT_FAILED = 1,   // no answer: no tunnel, a lost tunnel or an error reply
    DK_CLIENT_RESULT_RETRIED = 2,  // answered, but only on a replacement tunnel
    DK_CLIENT_RESULT_BLOCKED = 3,  // the server refused the target (permission denied), or a block rule did
    DK_CLIENT_RESULTS = 4,
};

struct dk_client_metrics {
    uint64_t requests[DK_CLIENT_PORT_KINDS][DK_CLIENT_RESULTS];
    uint64_t switches;
    uint64_t retries;
    uint64_t bytes[DK_METRICS_DIRECTIONS];  // up: local side to server; down: server to local side
};

extern dk_client_metrics g_client_metrics;

// ---- Writing the page (Prometheus text format 0.0.4) ----

// "# HELP" and "# TYPE" lines of one metric family; `type` is "counter" or "gauge".
void dk_metrics_family(std::string& out, const char* name, const char* type, const char* help);
// One sample: `labels` is empty or `key="value",...` already escaped.
void dk_metrics_sample(std::string& out, const char* name, const std::string& labels, double value);
void dk_metrics_sample(std::string& out, const char* name, const std::string& labels, uint64_t value);
// `value` escaped for a label value (backslash, double quote, newline).
std::string dk_metrics_label_escape(const char* value);

// The process_* families, read from /proc/self and the resource limits.
void dk_metrics_write_process(std::string& out);
// The whole page of drelk-server; `version` goes into drelk_server_build_info.
void dk_metrics_write_server(std::string& out, const char* version);
