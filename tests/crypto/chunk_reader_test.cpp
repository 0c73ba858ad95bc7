// The chunk reader: the items one input yields, in order, for every arrangement of
// data and end-of-stream chunks the stream can deliver.
#include "crypto/chunk_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream_util.h"

namespace {

constexpr const char* kPsk = "chunk-reader-psk";

// "D<sizes>" for data ("e" when an end-of-stream chunk ends it), "E" for an end of
// stream alone, "+" when bytes follow the end of stream, "N" need more, "X" error.
std::string describe(const dk_chunk_item& item) {
    std::string text;
    switch (item.kind) {
        case DK_CHUNK_NEED_MORE: return "N";
        case DK_CHUNK_ERROR: return "X";
        case DK_CHUNK_EOF: text = "E"; break;
        case DK_CHUNK_DATA:
            text = "D";
            for (uint32_t i = 0; i < item.count; ++i) {
                if (i > 0) text += ',';
                text += std::to_string(item.sizes[i]);
            }
            if (item.eof) text += "e";
            break;
    }
    if (item.more) text += "+";
    return text;
}

// Every item of one input until need-more or error (bounded), as described above.
std::string read_all(dk_cipher_stream* stream, const bytes& input, bytes* payload = nullptr) {
    dk_chunk_reader reader;
    dk_chunk_reader_start(&reader, stream, input.data(), input.size());
    std::string items;
    for (int i = 0; i < 16; ++i) {
        dk_chunk_item item;
        const dk_chunk_item_kind kind = dk_chunk_reader_next(&reader, &item);
        if (payload != nullptr && item.data != nullptr)
            payload->insert(payload->end(), item.data, item.data + item.length);
        items += (items.empty() ? "" : " ") + describe(item);
        dk_chunk_item_free(&item);
        if (kind == DK_CHUNK_NEED_MORE || kind == DK_CHUNK_ERROR) break;
    }
    return items;
}

// Seals each plaintext in turn (empty: an end-of-stream chunk) on one fresh stream.
bytes seal_all(const std::vector<bytes>& plaintexts) {
    stream_ptr sender = make_stream(kPsk);
    bytes wire;
    for (const bytes& plain : plaintexts) {
        const sealed_result r = seal_bytes(sender.get(), plain);
        EXPECT_EQ(r.rc, DK_ENCRYPT_RESULT_OK);
        wire.insert(wire.end(), r.wire.begin(), r.wire.end());
    }
    return wire;
}

class ChunkReader : public ::testing::Test {
protected:
    void SetUp() override { init_sodium(); }
};

TEST_F(ChunkReader, ItemsInOrder) {
    const bytes a = pattern(3, 7, 1), b = pattern(5, 3, 2), none;
    static const struct {
        const char* name;
        std::vector<bytes> plaintexts;
        const char* items;
    } kCases[] = {
        {"data", {a, b}, "D3,5 N"},
        {"data then end of stream", {a, b, none}, "D3,5e N"},
        {"end of stream alone", {none}, "E N"},
        {"end of stream, then data", {none, a}, "E+ D3 N"},
        {"data and end of stream, twice, then data", {a, none, b, none, a}, "D3e+ D5e+ D3 N"},
        {"two ends of stream", {none, none}, "E+ E N"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        stream_ptr receiver = make_stream(kPsk);
        bytes payload;
        EXPECT_EQ(read_all(receiver.get(), seal_all(c.plaintexts), &payload), c.items);
        bytes expected;
        for (const bytes& plain : c.plaintexts) expected.insert(expected.end(), plain.begin(), plain.end());
        EXPECT_EQ(payload, expected);
    }
}

TEST_F(ChunkReader, IncompleteChunkWaitsForItsRest) {
    const bytes wire = seal_all({pattern(40, 5, 9), {}});
    stream_ptr receiver = make_stream(kPsk);
    const size_t cut = wire.size() - 30;  // inside the data chunk
    EXPECT_EQ(read_all(receiver.get(), bytes(wire.begin(), wire.begin() + static_cast<long>(cut))), "N");
    EXPECT_EQ(read_all(receiver.get(), bytes(wire.begin() + static_cast<long>(cut), wire.end())), "D40e N");
}

TEST_F(ChunkReader, ErrorEndsTheInput) {
    bytes wire = seal_all({pattern(10, 1, 1), pattern(10, 1, 2)});
    wire.back() ^= 0x01;  // the second chunk's tag
    stream_ptr receiver = make_stream(kPsk);
    // Nothing is delivered from the failing open, not even the first chunk.
    EXPECT_EQ(read_all(receiver.get(), wire), "X");
}

// A caller that stops after an end of stream leaves the rest in the stream; a
// reader started later without input reads it.
TEST_F(ChunkReader, StoppingLeavesTheRestForLater) {
    const bytes wire = seal_all({{}, pattern(6, 1, 0)});
    stream_ptr receiver = make_stream(kPsk);
    dk_chunk_reader reader;
    dk_chunk_reader_start(&reader, receiver.get(), wire.data(), wire.size());
    dk_chunk_item item;
    ASSERT_EQ(dk_chunk_reader_next(&reader, &item), DK_CHUNK_EOF);
    EXPECT_TRUE(item.more);
    EXPECT_FALSE(dk_cipher_stream_input_empty(receiver.get()));

    EXPECT_EQ(read_all(receiver.get(), {}), "D6 N");
    EXPECT_TRUE(dk_cipher_stream_input_empty(receiver.get()));
}

}  // namespace

// A scattering reader leaves payloads where they opened; gathering puts them back to
// back exactly as the copying reader delivers them.
TEST(ChunkReaderScatter, GatheredPiecesEqualTheCopyingReadersBatch) {
    ASSERT_GE(sodium_init(), 0);
    stream_ptr sender = make_stream("scatter");
    const bytes plain = pattern(3 * DK_MAX_CHUNK_PAYLOAD + 100, 5, 2);
    const bytes wire = seal_bytes(sender.get(), plain).wire;
    stream_ptr receiver = make_stream("scatter");
    bytes block(wire);
    dk_chunk_reader reader;
    dk_chunk_reader_start_in_place(&reader, receiver.get(), block.data(), block.size(), 0, true);
    dk_chunk_item item;
    ASSERT_EQ(dk_chunk_reader_next(&reader, &item), DK_CHUNK_DATA);
    ASSERT_NE(item.offsets, nullptr);
    EXPECT_TRUE(item.borrowed);
    ASSERT_EQ(item.count, 4u);
    dk_chunk_item_gather(&item);
    EXPECT_EQ(item.offsets, nullptr);
    EXPECT_EQ(bytes(item.data, item.data + item.length), plain);
    dk_chunk_item_free(&item);
    EXPECT_EQ(dk_chunk_reader_next(&reader, &item), DK_CHUNK_NEED_MORE);
}
