// Shared between the probe reactions (probe.cpp, fallback.cpp) and their tests.
#pragma once
#include <sys/socket.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "util/buffer.h"

// Raw bytes a connection may send without authenticating before it counts as a
// failure. A genuine client authenticates with its first chunk (under 17 KiB,
// plus the HTTP head), so only a probe gets near it.
inline constexpr uint64_t DK_PROBE_KEEP_MAX = 64 * 1024;
// The random part of the handshake deadline when a reaction other than close is set.
inline constexpr uint32_t DK_PROBE_JITTER_MS = 1000;
// A fallback relay where nothing was written either way for this long is closed.
inline constexpr uint64_t DK_FALLBACK_IDLE_TIMEOUT_MS = 3600000;

// What the first read of an HTTP-mode connection holds.
enum class dk_http_head {
    incomplete,   // no blank line: the disguise refuses it anyway
    upgrade,      // a head with an Upgrade header field: what a client sends
    not_upgrade,  // a well-formed head of any other request (a browser's GET /)
};
dk_http_head dk_probe_classify_head(const uint8_t* bytes, size_t length);

// Connections draining now.
uint32_t dk_probe_draining();

// Drains `client` (not reading, data null, owned from here on) until the loop time
// `deadline`, or closes it at once when the drain limit is reached. `id` names it
// in the log.
void dk_probe_drain_start(uv_tcp_t* client, uint64_t id, uint64_t deadline);

// The fallback address resolved at start-up.
const struct sockaddr* dk_probe_fallback_address();

// Connects to the fallback and relays `client` (not reading, data null, owned from
// here on) to it, starting with `first` (owned, may be null). When the fallback
// cannot be reached, or probe_fallback_max relays are running, the connection
// drains until `deadline` (or is closed when the drain is full too).
void dk_fallback_start(uv_tcp_t* client, uint64_t id, dk_buffer* first, uint64_t deadline);
