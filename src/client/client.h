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

struct dk_client_pool;
struct dk_client_tunnel;

struct dk_client {
    uv_loop_t* loop;
    dk_client_config config;
    sockaddr_storage server_address;  // resolved once at start-up
    dk_client_pool* pool;             // may be null: no reuse
    uint64_t next_session_id;
    dk_client_credentials socks_credentials;  // set at start-up from socks_user/socks_pass
    dk_client_credentials http_credentials;   // set at start-up from http_user/http_pass
};

// Resolves config.server_host (a name or a numeric address) into server_address.
// 0, or a libuv error after an ERR line.
int dk_client_resolve_server(dk_client* client);
// A fresh tunnel to the server with the configured PSK and disguise; null after an
// ERR line when the connect cannot be issued.
dk_client_tunnel* dk_client_open_tunnel(dk_client* client);
// An idle tunnel from the pool, or a fresh one. *reused tells which.
dk_client_tunnel* dk_client_get_tunnel(dk_client* client, bool* reused);

// The whole program; returns the exit status.
int dk_client_main(int argc, char** argv);
