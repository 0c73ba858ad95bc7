// The relay pump of one session: carries bytes between the local TCP connection and
// the tunnel, one function for both directions with the direction as an argument.
// Towards the server, bytes are sealed by the tunnel and local reading pauses until
// the tunnel has written them; towards the local side, the bytes are written (at
// once when the socket takes them) and the tunnel pauses until they are. An end of
// stream becomes an end-of-stream chunk towards the server and a shutdown of the
// local socket's write side towards the local side; once both directions have
// ended, the pump says so exactly once.
//
// The local side is a relay endpoint (relay/endpoint.h: its reads, writes and
// shutdown); the tunnel's events stay with the session, which hands the server's
// bytes to the pump. The pump counts the bytes it carries each way.
#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "relay/endpoint.h"

struct dk_client_tunnel;

enum dk_client_direction : int {
    DK_CLIENT_TO_SERVER = 0,  // local -> server
    DK_CLIENT_TO_LOCAL = 1,   // server -> local
};

enum dk_client_relay_result : int {
    DK_CLIENT_RELAY_OK = 0,
    DK_CLIENT_RELAY_BOTH_ENDED,     // this call ended the second direction (reported once)
    DK_CLIENT_RELAY_SERVER_FAILED,  // the tunnel took nothing: close the tunnel
    DK_CLIENT_RELAY_LOCAL_FAILED,   // a local write failed (logged): the session ends
};

struct dk_client_relay_events {
    // Bytes read from the local side, valid during the call; null with 0: its end of
    // stream (local reading has stopped).
    void (*on_local_data)(void* owner, const uint8_t* data, size_t length);
    // A local read or write failed (logged already).
    void (*on_local_failed)(void* owner);
    // The local write side's shutdown has completed (also after a failure).
    void (*on_shutdown_done)(void* owner);
};

struct dk_client_relay {
    const char* tag;  // the owner's, for log lines
    dk_relay_endpoint local;
    dk_client_tunnel* tunnel;  // set and cleared by the owner (null while it has none)
    const dk_client_relay_events* events;
    void* owner;
    uint64_t bytes[2];   // payload bytes carried in each direction (read-only for the owner)
    bool ended[2];       // set by the pump when a direction's source ends; never cleared
    bool both_reported;  // set by the pump when it reports both directions ended; never cleared
};

// `local` stays the relay's until dk_client_relay_release.
void dk_client_relay_init(dk_client_relay* relay, const char* tag, uv_tcp_t* local,
                          const dk_client_relay_events* events, void* owner);
// Detaches every local request, closes the local socket. The tunnel stays the owner's.
void dk_client_relay_release(dk_client_relay* relay);
// Starts (unless the local side has ended) or stops reading the local side.
void dk_client_relay_read_local(dk_client_relay* relay, bool on);

// Carries bytes in `direction`: `length` bytes of `base` from `offset` on, or, with
// `base` null, that direction's end of stream. Towards the local side `base` is
// malloc'd and passes to the pump; towards the server it stays the caller's.
dk_client_relay_result dk_client_relay_pump(dk_client_relay* relay, dk_client_direction direction, uint8_t* base,
                                            size_t offset, size_t length);
// The destination of `direction` has written everything: its source reads again.
void dk_client_relay_written(dk_client_relay* relay, dk_client_direction direction);
// Shuts the local socket's write side down after what was written to it. True while
// the shutdown is in flight; false when it has completed or cannot be issued.
bool dk_client_relay_shutdown_local(dk_client_relay* relay);
// Both directions ended, the local shutdown completed and the tunnel handed back.
bool dk_client_relay_done(const dk_client_relay* relay);

// The rule for bytes towards the local side, for this pump and the HTTP port's
// exchanges: after a write to `local`, the tunnel that feeds it (null: none) pauses
// while `local` has bytes queued, and reads again once they are written.
void dk_client_relay_hold_server(const dk_relay_endpoint* local, dk_client_tunnel* tunnel);
// `local` has written everything: its tunnel (null: none) reads again.
void dk_client_relay_release_server(dk_client_tunnel* tunnel);
