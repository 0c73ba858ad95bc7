/*
 * Keeps a malloc'd byte array together with its used and allocated lengths. Appends grow it with
 * realloc to exactly the size needed and copy to the end, and consume drops bytes from the front
 * by moving the rest down. The record can be freed with its bytes, or alone once the bytes belong
 * elsewhere.
 */
#include "util/buffer.h"

#include <cstdlib>
#include <cstring>

dk_buffer* dk_buffer_new(uint64_t capacity) {
    auto* buffer = static_cast<dk_buffer*>(std::malloc(sizeof(dk_buffer)));
    if (buffer == nullptr) return nullptr;
    // malloc(0) may legally return null; keep a valid pointer either way.
    buffer->data = static_cast<uint8_t*>(std::malloc(capacity > 0 ? capacity : 1));
    if (buffer->data == nullptr) {
        std::free(buffer);
        return nullptr;
    }
    buffer->size = 0;
    // The recorded capacity stays as asked even when one byte was allocated for zero, so the first
    // append into such a buffer reallocates.
    buffer->capacity = capacity;
    return buffer;
}

int dk_buffer_append(dk_buffer* buffer, const void* bytes, uint64_t length) {
    if (length == 0) return 0;
    if (buffer->size + length > buffer->capacity) {
        uint64_t capacity = buffer->size + length;
        auto* grown = static_cast<uint8_t*>(std::realloc(buffer->data, capacity));
        if (grown == nullptr) return -1;
        buffer->data = grown;
        buffer->capacity = capacity;
    }
    std::memcpy(buffer->data + buffer->size, bytes, length);
    buffer->size += length;
    return 0;
}

void dk_buffer_consume(dk_buffer* buffer, uint64_t n) {
    if (n >= buffer->size) {
        buffer->size = 0;
        return;
    }
    // Source and destination overlap, hence memmove: with size 10 and n 3, bytes 3 to 9 move to 0
    // to 6 and size becomes 7.
    std::memmove(buffer->data, buffer->data + n, buffer->size - n);
    buffer->size -= n;
}

void dk_buffer_clear(dk_buffer* buffer) { buffer->size = 0; }

void dk_buffer_free(dk_buffer* buffer) {
    if (buffer == nullptr) return;
    std::free(buffer->data);
    std::free(buffer);
}

void dk_buffer_free_shell(dk_buffer* buffer) { std::free(buffer); }
