// Obfuscators wrapped around a tunnel's chunk streams on the wire.
#pragma once
#include <cstddef>
#include <cstdint>

enum dk_obfs_result : int {
    DK_OBFS_OK = 0,         // *out replaces the input (may be null with length 0)
    DK_OBFS_PASS = 1,       // use the input unchanged
    DK_OBFS_NEED_MORE = -1, // decode only: nothing to deliver yet
    DK_OBFS_ERROR = -2,     // decode only: bytes of the wrong form
};

struct dk_obfs;
// On DK_OBFS_OK, *out is malloc'd (or null with *out_length 0) and the caller frees
// it; on any other result *out is untouched. The input stays the caller's.
using dk_obfs_transform = int (*)(dk_obfs* obfs, const uint8_t* data, size_t length, uint8_t** out,
                                  size_t* out_length);
using dk_obfs_release_fn = void (*)(dk_obfs* obfs);

// The table of operations; a mode's state follows it in the mode's own record.
struct dk_obfs {
    dk_obfs_transform encode;
    dk_obfs_transform decode;
    dk_obfs_release_fn release;  // null: freed plainly
};

// A new HTTP-mode obfuscator, or null when out of memory.
dk_obfs* dk_obfs_http_new();
// Calls release when there is one, otherwise frees plainly. Accepts null.
void dk_obfs_free(dk_obfs* obfs);
