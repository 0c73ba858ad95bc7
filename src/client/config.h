// drelk-client's settings: the INI section "[drelk-client]" and its key handler.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/handshakes.h"
#include "config/config.h"

// One "forward = <listen host:port> <target host:port>" line.
struct dk_client_forward {
    std::string listen_host;
    uint16_t listen_port = 0;
    std::string target_host;
    uint16_t target_port = 0;
};

// One "server = host:port [psk=...] [obfs=http|off]" line. Without its own psk or
// obfs the section's apply (filled in by dk_client_config_finish).
struct dk_client_server_config {
    std::string host;  // a name or a numeric address
    uint16_t port = 0;
    std::string psk;  // a word without blanks
    bool has_psk = false;
    dk_obfs_type obfs = DK_OBFS_TYPE_NONE;
    bool has_obfs = false;
};

// One "rule = ACTION MATCH" or "rules_file = PATH" line (client/rules.h); a file's
// rules stand where its line stands.
struct dk_client_rule_source {
    bool file;         // text is a path (rules_file) rather than a rule
    std::string text;
};

struct dk_client_config {
    std::string config_path = "drelk-client.conf";
    std::vector<dk_client_server_config> servers;  // in the order of the lines
    std::string psk;                               // the section's, for servers without their own
    dk_obfs_type obfs = DK_OBFS_TYPE_NONE;
    // Health checks when there are several servers: a ping on a fresh tunnel to each
    // every check_interval_ms, given up after check_timeout_ms.
    uint64_t check_interval_ms = 10000;
    uint64_t check_timeout_ms = 5000;
    bool socks_enabled = true;  // "socks = off" turns the SOCKS5 listener off
    std::string socks_host = "127.0.0.1";
    uint16_t socks_port = 1080;  // 0: a port the system picks (logged)
    std::vector<dk_client_forward> forwards;
    // The HTTP proxy port ("http = host:port"): off unless configured.
    bool http_enabled = false;
    std::string http_host;
    uint16_t http_port = 0;  // 0: a port the system picks (logged)
    // How long a connection to the HTTP port may wait for (the rest of) a request
    // head, between keep-alive requests included, before it is closed.
    uint64_t http_idle_ms = 120000;
    // How long a SOCKS5 client may take from its connection to its request.
    uint64_t socks_handshake_ms = 30000;
    // Credentials the SOCKS5 (RFC 1929) and HTTP (Basic) listeners ask for; both of a
    // pair empty: none asked.
    std::string socks_user;
    std::string socks_pass;
    std::string http_user;
    std::string http_pass;
    // Per-destination rules in first-match order; none: everything through a server.
    std::vector<dk_client_rule_source> rules;
    // A destination asked for by name is also looked up locally, so that ip and lan
    // rules can match it (the name then reaches the local resolver).
    bool rules_resolve = false;
    // Bounds on connections that have not finished their SOCKS5 handshake or HTTP
    // request head (client/handshakes.h): past one, the oldest is closed.
    size_t max_unfinished = DK_CLIENT_MAX_UNFINISHED;
    size_t max_unfinished_per_source = DK_CLIENT_MAX_UNFINISHED_PER_SOURCE;
    // The metrics endpoint ("metrics = host:port"): off unless configured.
    bool metrics_enabled = false;
    std::string metrics_host;
    uint16_t metrics_port = 0;  // 0: a port the system picks (logged)

    // The DNS forwarder (client/dns.h, "dns = host:port"): off unless configured. Its
    // queries go through a tunnel to dns_upstream (a name is looked up by the server),
    // or, for names a direct rule matches, to dns_direct (a numeric address).
    bool dns_enabled = false;
    std::string dns_host;
    uint16_t dns_port = 0;  // 0: a port the system picks (logged), the same for UDP and TCP
    std::string dns_upstream_host;
    uint16_t dns_upstream_port = 0;
    bool dns_direct_enabled = false;
    std::string dns_direct_host;
    uint16_t dns_direct_port = 0;
    uint64_t dns_timeout_ms = 5000;  // per query; then SERVFAIL
    size_t dns_max_queries = 256;    // in flight; past it SERVFAIL at once
};

// Splits "host:port" at the last colon; "[v6]:port" loses its brackets. With
// allow_zero, port 0 is accepted (listen addresses). 0 on success, -1 when
// malformed (outputs untouched).
int dk_client_split_host_port(const char* value, bool allow_zero, std::string* host, uint16_t* port);

// Seconds ("10", "0.5", "2s") or milliseconds ("250ms") into *ms, within
// [10 ms, one day]. 0 on success, -1 when malformed or out of range.
int dk_client_parse_duration(const char* value, uint64_t* ms);

// After parsing: servers without their own psk/obfs take the section's, whatever
// order the lines came in.
void dk_client_config_finish(dk_client_config* config);

// The settings as a whole, after the file: an ERR line (tag "client_main") and
// false when a credential pair is incomplete.
bool dk_client_config_check(const dk_client_config& config);

// inih key handler; `user` is the dk_client_config to fill. Rejected values are
// logged (ERR, tag "client_main") and leave the previous value. Returns non-zero
// for an accepted line.
int dk_client_config_handler(void* user, const char* section, const char* name, const char* value);
