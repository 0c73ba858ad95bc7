// Conversions between SOCKS5 UDP datagrams and the tunnel's UDP frames.
#pragma once
#include <cstddef>
#include <cstdint>

// SOCKS datagram (0, 0, frag, address type, address, port, data) to the frame the
// server takes (1, L, host, port, data or 1, 0, type, address, port, data). `out`
// has room for `length` + 2 bytes. Returns the frame's length, or -1 for a fragment,
// an unknown address type, a datagram too short for its header or a name-form
// datagram without data (the server refuses those).
long dk_udp_socks_to_frame(const uint8_t* in, size_t length, uint8_t* out);

// The server's frame (type 4 or 6, address, port, data) to a SOCKS datagram. `out`
// has room for `length` + 3 bytes. Returns its length, or -1 when malformed.
long dk_udp_frame_to_socks(const uint8_t* in, size_t length, uint8_t* out);
