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
#include "metrics/metrics.h"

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
// application gave it) asked for on a port of `kind`; proxy without rules. A block
// is logged here (INFO) and counted as the request's result.
// `looked_up`: the address a name was looked up to (rules_resolve), or null.
dk_rule_action dk_client_rule_for(dk_client* client, const char* host, uint16_t port, dk_client_port_kind kind,
                                  const sockaddr* looked_up = nullptr);

// A rules decision that waits for a local lookup of the name (rules_resolve).
struct dk_client_rule_wait;
using dk_client_rule_decided = void (*)(void* owner, dk_rule_action action) noexcept;
// With rules_resolve, rules that look at addresses and a name for `host`: starts the
// name's lookup and returns the wait, which calls `decided` from the loop with what
// the rules say for the name and the address found (the name alone when none was),
// then frees itself. Null when the rules decide on the name alone (a number, no such
// rules, or the lookup could not start): the caller then asks dk_client_rule_for.
// An owner that goes first gives the wait up with dk_client_rule_wait_cancel.
dk_client_rule_wait* dk_client_rule_wait_start(dk_client* client, const char* host, uint16_t port,
                                               dk_client_port_kind kind, dk_client_rule_decided decided, void* owner);
// Detaches the lookup and frees the wait (nothing for null); `decided` never comes.
void dk_client_rule_wait_cancel(dk_client_rule_wait* wait);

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
