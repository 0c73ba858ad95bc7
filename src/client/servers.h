// The servers drelk-client may use: each one's address (resolved at start-up), PSK,
// disguise and idle pool, its health from periodic pings, and the choice of the one
// that carries new requests.
//
// With several servers, every check interval each server gets a ping on a fresh
// tunnel (TCP connect, key set-up, answer), at most one at a time per server, given
// up after the check timeout. The last results per server give a score; the chosen
// server changes only when another scores clearly better or the chosen one fails
// (logged at NOTIFY). A single server is never checked: it is always the choice.
#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "client/config.h"
#include "client/tunnel.h"

struct dk_client_servers;
struct dk_client_server;

// Every configured server, names looked up now (blocking, before the loop serves
// anything). Null after an ERR line when a name does not resolve.
dk_client_servers* dk_client_servers_new(uv_loop_t* loop, const dk_client_config* config);
// Logs the servers, creates their idle pools and, with several servers, starts the
// health checks (the first round at once).
void dk_client_servers_start(dk_client_servers* servers);

size_t dk_client_servers_count(const dk_client_servers* servers);
dk_client_server* dk_client_servers_at(dk_client_servers* servers, size_t index);
// The server that carries new requests now.
dk_client_server* dk_client_servers_current(dk_client_servers* servers);
// Where to try again after `failed` failed: the best other server, or `failed`
// itself when it is the only one.
dk_client_server* dk_client_servers_next(dk_client_servers* servers, const dk_client_server* failed);
// A tunnel set-up to `server` failed, or a tunnel taken from its pool was found
// dropped: counts as a failed check at once (at most one such between two checks),
// and the choice moves off `server` if it was the chosen one.
void dk_client_servers_failed(dk_client_servers* servers, dk_client_server* server);

// What the metrics page shows of one server.
struct dk_client_server_status {
    bool checked;          // it has check results (a single server is never checked)
    bool up;               // the latest check was answered
    bool answered;         // some check in the window was answered: median_ms holds
    double median_ms;      // of the answered checks' round trips, as the choice uses it
    double failure_ratio;  // failed checks / checks in the window
    bool chosen;           // it carries new requests now
    size_t idle_tunnels;   // in its pool
};
dk_client_server_status dk_client_server_status_of(const dk_client_server* server);

// "host:port" as configured.
const char* dk_client_server_name(const dk_client_server* server);
// A fresh tunnel to `server` with its PSK and disguise; null after an ERR line when
// the connect cannot be issued.
dk_client_tunnel* dk_client_server_open_tunnel(dk_client_server* server);
// An idle tunnel from the server's pool, or a fresh one; *reused tells which.
dk_client_tunnel* dk_client_server_get_tunnel(dk_client_server* server, bool* reused);
// A tunnel whose request ended cleanly goes back to its server's pool (or is closed
// when there is no pool).
void dk_client_server_park(dk_client_server* server, dk_client_tunnel* tunnel);

// One ping on a fresh tunnel, timed from the moment it is sent to the answer.
enum dk_client_ping_outcome : int {
    DK_CLIENT_PING_PONG = 0,
    DK_CLIENT_PING_UNEXPECTED,  // an answer that is not the pong
    DK_CLIENT_PING_EOF,         // an end of stream instead of the pong
    DK_CLIENT_PING_CLOSED,      // the tunnel failed: `error` and `status` tell how
    DK_CLIENT_PING_TIMEOUT,
};
struct dk_client_ping_result {
    dk_client_ping_outcome outcome;
    dk_client_tunnel_error error;  // with DK_CLIENT_PING_CLOSED
    int status;                    // libuv error with DK_CLIENT_PING_CLOSED, if any
    double rtt_ms;                 // with DK_CLIENT_PING_PONG
};
using dk_client_ping_done = void (*)(void* arg, dk_client_server* server, const dk_client_ping_result* result);
// Starts the ping; `done` is called exactly once, later (never from inside this
// call). -1 when the ping cannot be started (nothing will be called).
int dk_client_server_ping(dk_client_server* server, uint64_t timeout_ms, dk_client_ping_done done, void* arg);
