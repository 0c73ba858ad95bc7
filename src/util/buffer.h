// Growable byte buffer. The bytes are malloc'd so that they can be handed on to
// anything that frees with free() (a write request, for instance).
#pragma once
#include <cstddef>
#include <cstdint>

struct dk_buffer {
    uint8_t* data;      // owned, malloc'd
    uint64_t size;      // bytes in use
    uint64_t capacity;  // bytes allocated
};

// Allocates exactly `capacity` bytes, size 0. Returns null when out of memory.
dk_buffer* dk_buffer_new(uint64_t capacity);
// Copies `length` bytes to the end; when they do not fit, the capacity grows to
// exactly size + length (no doubling). Returns 0, or -1 when out of memory
// (the buffer is then unchanged).
int dk_buffer_append(dk_buffer* buffer, const void* bytes, uint64_t length);
// Removes `n` bytes (at most size) from the front and moves the rest down.
void dk_buffer_consume(dk_buffer* buffer, uint64_t n);
void dk_buffer_clear(dk_buffer* buffer);
// Frees bytes and record. Accepts null.
void dk_buffer_free(dk_buffer* buffer);
// Frees only the record, after its bytes were handed on. Accepts null.
void dk_buffer_free_shell(dk_buffer* buffer);
