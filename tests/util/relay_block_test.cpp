// The reused relay blocks: one shared read block per thread, a bounded list of spare
// write blocks.
#include "util/relay_block.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(RelayBlock, ReadsShareOneBlockWithHeadroomAndAnOverlappingReadGetsItsOwn) {
    // On a thread of its own, so that the shared block's state is this test's alone.
    std::thread([] {
        uv_buf_t first;
        dk_read_block_alloc(nullptr, 65536, &first);
        ASSERT_NE(first.base, nullptr);
        EXPECT_EQ(first.len, DK_READ_BLOCK_SIZE);
        EXPECT_EQ(dk_read_block_headroom(first.base), DK_READ_BLOCK_HEADROOM);
        // The headroom is ours to write.
        first.base[-static_cast<ptrdiff_t>(DK_READ_BLOCK_HEADROOM)] = 1;

        uv_buf_t overlapping;
        dk_read_block_alloc(nullptr, 65536, &overlapping);
        ASSERT_NE(overlapping.base, nullptr);
        EXPECT_NE(overlapping.base, first.base);
        EXPECT_EQ(dk_read_block_headroom(overlapping.base), 0u);
        dk_read_block_release(overlapping.base);
        dk_read_block_release(first.base);

        uv_buf_t again;
        dk_read_block_alloc(nullptr, 65536, &again);
        EXPECT_EQ(again.base, first.base);
        dk_read_block_release(again.base);
        dk_read_block_release(nullptr);
    }).join();
}

TEST(RelayBlock, SpareWriteBlocksAreBoundedAndOnlyOfTheUsualSize) {
    std::thread([] {
        std::vector<uint8_t*> blocks;
        for (size_t i = 0; i < DK_WRITE_BLOCK_SPARE + 2; ++i) {
            size_t capacity = 0;
            blocks.push_back(dk_write_block_get(1000, &capacity));
            ASSERT_NE(blocks.back(), nullptr);
            EXPECT_EQ(capacity, DK_WRITE_BLOCK_SIZE);
        }
        size_t big_capacity = 0;
        uint8_t* big = dk_write_block_get(DK_WRITE_BLOCK_SIZE + 1, &big_capacity);
        ASSERT_NE(big, nullptr);
        EXPECT_EQ(big_capacity, DK_WRITE_BLOCK_SIZE + 1);
        dk_write_block_put(big, big_capacity);
        EXPECT_EQ(dk_write_block_spares(), 0u);
        for (uint8_t* block : blocks) dk_write_block_put(block, DK_WRITE_BLOCK_SIZE);
        EXPECT_EQ(dk_write_block_spares(), DK_WRITE_BLOCK_SPARE);
        // A spare is handed out again before anything new is allocated.
        size_t capacity = 0;
        uint8_t* reused = dk_write_block_get(DK_WRITE_BLOCK_SIZE, &capacity);
        EXPECT_EQ(reused, blocks[DK_WRITE_BLOCK_SPARE - 1]);
        dk_write_block_put(reused, capacity);
        // A heap trim lets them all go.
        dk_write_block_drop_spares();
        EXPECT_EQ(dk_write_block_spares(), 0u);
    }).join();
}

}  // namespace
