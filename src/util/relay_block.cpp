/*
 * Holds each thread's reusable relay memory. One read block is allocated at the first read, kept
 * for the thread's life and lent to libuv while no read holds it. A stack of standard-size write
 * blocks is refilled by finished writes. The shared block is recognised by its read-area address,
 * so headroom and release treat any other pointer as a separate malloc'd block.
 */
#include "util/relay_block.h"

#include <cstdlib>

namespace {

// One thread's blocks; freed when the thread ends.
struct thread_blocks {
    uint8_t* read = nullptr;  // the shared block, headroom first; allocated at the first read
    bool read_busy = false;
    uint8_t* spare[DK_WRITE_BLOCK_SPARE] = {};
    size_t spares = 0;

    // Runs when the thread ends; only the first `spares` slots hold blocks.
    ~thread_blocks() {
        std::free(read);
        for (size_t i = 0; i < spares; ++i) std::free(spare[i]);
    }
};
thread_local thread_blocks t_blocks;

uint8_t* read_area() { return t_blocks.read + DK_READ_BLOCK_HEADROOM; }

}  // namespace

void dk_read_block_alloc(uv_handle_t*, size_t, uv_buf_t* buf) noexcept {
    if (!t_blocks.read_busy) {
        if (t_blocks.read == nullptr) {
            t_blocks.read = static_cast<uint8_t*>(std::malloc(DK_READ_BLOCK_HEADROOM + DK_READ_BLOCK_SIZE));
        }
        if (t_blocks.read != nullptr) {
            t_blocks.read_busy = true;
            *buf = uv_buf_init(reinterpret_cast<char*>(read_area()), static_cast<unsigned int>(DK_READ_BLOCK_SIZE));
            return;
        }
    }
    // Reached when the shared block is busy or its allocation failed; a null base yields length 0.
    auto* base = static_cast<char*>(std::malloc(DK_READ_BLOCK_SIZE));
    *buf = uv_buf_init(base, base != nullptr ? static_cast<unsigned int>(DK_READ_BLOCK_SIZE) : 0);
}

size_t dk_read_block_headroom(const void* base) noexcept {
    return t_blocks.read != nullptr && base == read_area() ? DK_READ_BLOCK_HEADROOM : 0;
}

void dk_read_block_release(void* base) noexcept {
    if (base == nullptr) return;
    if (t_blocks.read != nullptr && base == read_area()) {
        t_blocks.read_busy = false;
        return;
    }
    std::free(base);
}

uint8_t* dk_write_block_get(size_t size, size_t* capacity) noexcept {
    if (size <= DK_WRITE_BLOCK_SIZE) {
        *capacity = DK_WRITE_BLOCK_SIZE;
        // Hands out the block that was put back last.
        if (t_blocks.spares > 0) return t_blocks.spare[--t_blocks.spares];
        auto* block = static_cast<uint8_t*>(std::malloc(DK_WRITE_BLOCK_SIZE));
        if (block == nullptr) *capacity = 0;
        return block;
    }
    auto* block = static_cast<uint8_t*>(std::malloc(size));
    *capacity = block != nullptr ? size : 0;
    return block;
}

void dk_write_block_put(uint8_t* block, size_t capacity) noexcept {
    if (block == nullptr) return;
    // Only standard-size blocks are kept, up to DK_WRITE_BLOCK_SPARE of them; larger blocks and
    // capacity-0 blocks are freed.
    if (capacity == DK_WRITE_BLOCK_SIZE && t_blocks.spares < DK_WRITE_BLOCK_SPARE) {
        t_blocks.spare[t_blocks.spares++] = block;
        return;
    }
    std::free(block);
}

void dk_write_block_drop_spares() noexcept {
    while (t_blocks.spares > 0) std::free(t_blocks.spare[--t_blocks.spares]);
}

size_t dk_write_block_spares() noexcept { return t_blocks.spares; }
