/*
 * Checks the byte buffer's contract through its public calls: dk_buffer_new allocates exactly the
 * requested capacity, appends grow only as far as needed, consume moves the remaining bytes to the
 * front, clear empties the buffer but keeps its storage, and dk_buffer_free_shell frees the struct
 * while the caller keeps the data.
 */
#include "util/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Copies exactly size bytes, because the data has no terminator and may contain any byte.
std::string contents(const dk_buffer* b) { return std::string(reinterpret_cast<const char*>(b->data), b->size); }

TEST(Buffer, NewHasExactCapacityAndNoBytes) {
    dk_buffer* b = dk_buffer_new(8192);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, 0u);
    EXPECT_EQ(b->capacity, 8192u);
    dk_buffer_free(b);
}

TEST(Buffer, AppendGrowsToExactlyWhatIsNeeded) {
    struct Case {
        const char* name;
        uint64_t capacity;
        const char* first;
        const char* second;
        uint64_t capacity_after;
    };
    // Capacity ends at the total length rather than doubling: with capacity 4, "abc" then "defgh"
    // needs 3+5=8, so it ends at 8.
    const Case cases[] = {
        {"fits", 10, "abc", "def", 10},
        {"exact fit", 6, "abc", "def", 6},
        {"grows once, no doubling", 4, "abc", "defgh", 8},
        {"zero capacity", 0, "a", "bc", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dk_buffer* b = dk_buffer_new(c.capacity);
        ASSERT_EQ(dk_buffer_append(b, c.first, std::strlen(c.first)), 0);
        ASSERT_EQ(dk_buffer_append(b, c.second, std::strlen(c.second)), 0);
        EXPECT_EQ(contents(b), std::string(c.first) + c.second);
        EXPECT_EQ(b->capacity, c.capacity_after);
        dk_buffer_free(b);
    }
}

TEST(Buffer, ConsumeMovesTheRestToTheFront) {
    dk_buffer* b = dk_buffer_new(4);
    ASSERT_EQ(dk_buffer_append(b, "0123456789", 10), 0);
    // Consuming 3 of the 10 bytes leaves 7, starting at data.
    dk_buffer_consume(b, 3);
    EXPECT_EQ(contents(b), "3456789");
    dk_buffer_consume(b, 0);
    EXPECT_EQ(contents(b), "3456789");
    dk_buffer_consume(b, 7);
    EXPECT_EQ(b->size, 0u);
    ASSERT_EQ(dk_buffer_append(b, "xy", 2), 0);
    dk_buffer_consume(b, 100);  // more than held: empties, never underflows
    EXPECT_EQ(b->size, 0u);
    dk_buffer_free(b);
}

TEST(Buffer, ClearKeepsCapacityAndFreeShellLeavesTheBytes) {
    dk_buffer* b = dk_buffer_new(16);
    ASSERT_EQ(dk_buffer_append(b, "hello", 5), 0);
    dk_buffer_clear(b);
    EXPECT_EQ(b->size, 0u);
    EXPECT_EQ(b->capacity, 16u);
    uint8_t* bytes = b->data;
    dk_buffer_free_shell(b);
    free(bytes);  // the bytes were handed on; their new owner frees them
    // dk_buffer_free accepts null.
    dk_buffer_free(nullptr);
}

}  // namespace
