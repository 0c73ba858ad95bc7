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
    // Connections of the SOCKS5 and HTTP ports before their request (client/handshakes.h).
    dk_client_handshakes* handshakes;
};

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
