// A local TCP connection that a "direct" rule sends straight to its destination:
// the client looks the name up itself (c-ares), connects, and carries the bytes
// with the relay pump (relay/pump.h), half-close and back-pressure as through a
// tunnel. Nothing of it reaches a server.
#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>

struct dk_client;

// `local` is an open, heap-allocated TCP handle that the connection owns from now
// on; `early` (malloc'd, may be null) holds bytes already read from it and passes
// to the connection. `host` is at most 255 bytes.
void dk_client_direct_start(dk_client* client, uv_tcp_t* local, const char* host, uint16_t port, uint8_t* early,
                            size_t early_length);
