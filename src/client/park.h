// A tunnel whose request has ended on this side (its end of stream sent), left
// behind by a holder that has moved on: it waits for the server's end of stream and
// then goes back to its server's pool. Data instead, a failure or the wait's end
// close it.
#pragma once
#include <uv.h>

#include <cstdint>

struct dk_client_server;
struct dk_client_tunnel;

// Becomes the tunnel's holder; waits at most `wait_ms`.
void dk_client_park_after_eof(uv_loop_t* loop, dk_client_server* server, dk_client_tunnel* tunnel, uint64_t wait_ms);
