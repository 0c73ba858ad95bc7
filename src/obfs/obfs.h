// Obfuscators wrapped around a tunnel's chunk streams on the wire.
#pragma once
#include <cstddef>
#include <cstdint>

enum dk_obfs_result : int {
    DK_OBFS_OK = 0,          // *out replaces the input (may be null with length 0)
    DK_OBFS_PASS = 1,        // use the input unchanged
    DK_OBFS_NEED_MORE = -1,  // decode only: nothing to deliver yet
    DK_OBFS_ERROR = -2,      // decode: bytes of the wrong form; encode: out of memory (client role)
};

struct dk_obfs;
// On DK_OBFS_OK, *out is malloc'd (or null with *out_length 0) and the caller frees
// it; on any other result *out is untouched. The input stays the caller's.
using dk_obfs_transform = int (*)(dk_obfs* obfs, const uint8_t* data, size_t length, uint8_t** out, size_t* out_length);
using dk_obfs_release_fn = void (*)(dk_obfs* obfs);

// The table of operations; a mode's state follows it in the mode's own record.
struct dk_obfs {
    dk_obfs_transform encode;
    dk_obfs_transform decode;
    dk_obfs_release_fn release;  // null: freed plainly
};

// A new HTTP-mode obfuscator in the server role (the client's request head skipped from the first
// read, the "101" answer put in front of the first write), or null when out of memory.
dk_obfs* dk_obfs_http_new();
// A new HTTP-mode obfuscator in the client role, or null when out of memory: a WebSocket upgrade
// request for `host` goes in front of the first write, and the server's "HTTP/1.1 101" head is
// stripped from what arrives first (decode answers DK_OBFS_NEED_MORE until the head is complete, and
// DK_OBFS_ERROR when it is not such a head or grows beyond 16 KiB).
dk_obfs* dk_obfs_http_client_new(const char* host);
// Calls release when there is one, otherwise frees plainly. Accepts null.
void dk_obfs_free(dk_obfs* obfs);
