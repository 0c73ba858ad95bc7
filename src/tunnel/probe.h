// What the server does with a connection that fails to authenticate (a probe):
// close it (the default), drain it until the handshake deadline, or hand it,
// bytes unchanged, to a fallback web server (setting `probe_reaction`).
//
// The tunnel code calls in at four places: the handshake timer's start and
// expiry, every client read before the client authenticated, and each failure
// (the first chunk does not open, the HTTP head is malformed or not an upgrade,
// the salt was seen before).
#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>

struct dk_server_tunnel;

// Start-up, before the listener accepts: checks and resolves the fallback
// address. 0, or 1 after an ERR line (the program then exits).
int dk_probe_setup();

// The handshake timeout for a new tunnel: 10 s, plus a random jitter of up to
// one second when a reaction other than close is configured.
uint64_t dk_probe_handshake_timeout_ms();

// Whether client reads before authentication pass through dk_probe_on_input.
bool dk_probe_watching(const dk_server_tunnel* tunnel);

// A client read before authentication, before it is decoded: keeps a copy of the
// raw bytes and, in HTTP mode, refuses a first request head that is no upgrade.
// Returns whether the tunnel still exists.
[[nodiscard]] bool dk_probe_on_input(dk_server_tunnel* tunnel, const uint8_t* bytes, size_t length);

// After a read was handled and the tunnel still exists: drops the kept bytes once
// the client authenticated, or fails the tunnel when it kept more than the cap
// without authenticating. Returns whether the tunnel still exists.
bool dk_probe_after_input(dk_server_tunnel* tunnel);

// An authentication failure, after its log line: closes the tunnel, or hands its
// client connection to the drain or the fallback relay. The tunnel is gone.
void dk_probe_fail(dk_server_tunnel* tunnel);

// The handshake timer expired (after its log line): closes the tunnel, or with
// the fallback configured hands the connection over. The tunnel is gone.
void dk_probe_on_handshake_timeout(dk_server_tunnel* tunnel);
