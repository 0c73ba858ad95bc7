// One local TCP connection (accepted by the SOCKS5 listener or a forward line)
// relayed through a tunnel as one connect-with-reuse request.
#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "metrics/metrics.h"

struct dk_client;

// How long the first bytes of the local side may take to join the request header
// in the same chunk batch before the header goes alone (protocols where the
// server speaks first must not wait longer).
inline constexpr uint64_t DK_CLIENT_FIRST_BYTES_WAIT_MS = 50;

// `local` is an open, heap-allocated TCP handle that the session owns from now on
// (closed with dk_close_handle). `early` (malloc'd, may be null) holds bytes
// already read from it; they pass to the session. `host` is at most 255 bytes.
// `kind` is the port it came from, for the metrics page.
void dk_client_session_start(dk_client* client, uv_tcp_t* local, const char* host, uint16_t port, uint8_t* early,
                             size_t early_length, dk_client_port_kind kind = DK_CLIENT_PORT_SOCKS);
