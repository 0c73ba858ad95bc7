// The state one drelk-client process shares between its listeners, sessions and
// tunnels, and the program's entry point.
//
// Allocation failures: code reachable from a libuv callback allocates with
// new (std::nothrow) or malloc, and a standard container that must grow there does
// so inside dk_client_guard (client/io.h); either way only the connection, session,
// tunnel or association concerned ends, with a log line, and the process lives.
#pragma once
#include <sys/socket.h>
#include <uv.h>

#include <cstdint>

#include "client/config.h"
#include "client/credentials.h"
#include "client/rules.h"

struct dk_client_servers;
struct dk_client_server;
struct dk_client_tunnel;
struct dk_client_handshakes;

struct dk_client {
    uv_loop_t* loop;
    dk_client_config config;
    dk_client_servers* servers;  // the configured servers, their pools and the choice (client/servers.h)
    uint64_t next_session_id;
    dk_client_credentials socks_credentials;  // set at start-up from socks_user/socks_pass
    dk_client_credentials http_credentials;   // set at start-up from http_user/http_pass
    // The rules of config.rules; null without any (everything then goes through a
    // server). Replaced as a whole when SIGHUP re-reads the rules files.
    dk_rules_ptr rules;
    // Connections of the SOCKS5 and HTTP ports before their request (client/handshakes.h).
    dk_client_handshakes* handshakes;
};

// What the rules say for a destination (a name or a numeric address, as the
// application gave it); proxy without rules. A block is logged here (INFO).
dk_rule_action dk_client_rule_for(dk_client* client, const char* host, uint16_t port);

// The rules of config.rules, files read now; null after an ERR line when a rules
// file cannot be read.
dk_rules_ptr dk_client_rules_load(const dk_client_config& config);

// A fresh tunnel to the currently chosen server; null after an ERR line when the
// connect cannot be issued. *server (when given) tells which server.
dk_client_tunnel* dk_client_open_tunnel(dk_client* client, dk_client_server** server = nullptr);
// An idle tunnel from the chosen server's pool, or a fresh one; *reused tells which.
// *server (when given) tells which server: a request that ends cleanly hands the
// tunnel back with dk_client_server_park(server, tunnel), and a failed set-up is
// reported with dk_client_servers_failed (client/servers.h).
dk_client_tunnel* dk_client_get_tunnel(dk_client* client, bool* reused, dk_client_server** server = nullptr);

// The whole program; returns the exit status.
int dk_client_main(int argc, char** argv);
