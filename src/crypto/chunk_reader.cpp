/*
 * Turns dk_cipher_stream_open and its in-place variant into a sequence of items. A start function
 * stores the input in the reader; the first dk_chunk_reader_next hands it to the stream and clears
 * it. Later calls pass no new bytes and read only what the stream kept behind an end-of-stream
 * chunk. Items opened in place borrow the caller's block, and the others own malloc'd memory.
 */
#include "crypto/chunk_reader.h"

#include <cstdlib>
#include <cstring>

void dk_chunk_reader_start(dk_chunk_reader* reader, dk_cipher_stream* stream, const uint8_t* data, size_t length) {
    *reader = dk_chunk_reader{stream, data, data != nullptr ? length : 0, nullptr, 0, false, false};
}

void dk_chunk_reader_start_in_place(dk_chunk_reader* reader, dk_cipher_stream* stream, uint8_t* data, size_t length,
                                    size_t headroom, bool scatter) {
    *reader = dk_chunk_reader{stream, data, data != nullptr ? length : 0, data, headroom, scatter, false};
}

void dk_chunk_item_gather(dk_chunk_item* item) {
    if (item->offsets == nullptr) return;
    size_t at = 0;
    for (uint32_t i = 0; i < item->count; ++i) {
        const auto n = static_cast<size_t>(item->sizes[i]);
        // Each payload lies at or after where it goes: moving in order never overwrites one not yet moved.
        if (static_cast<size_t>(item->offsets[i]) != at)
            std::memmove(item->data + at, item->data + item->offsets[i], n);
        // `at` is where the next payload goes: sizes 5 and 3 at offsets 10 and 60 move to 0 and 5.
        at += n;
    }
    std::free(item->offsets);
    item->offsets = nullptr;
}

dk_chunk_item_kind dk_chunk_reader_next(dk_chunk_reader* reader, dk_chunk_item* item) {
    *item = dk_chunk_item{};
    item->kind = DK_CHUNK_NEED_MORE;
    if (reader->done) return item->kind;
    // The copying path has no ownership output, so it keeps true: its data is always owned.
    bool owned = true;
    const int result =
        reader->writable != nullptr
            ? dk_cipher_stream_open_in_place(reader->stream, reader->writable, reader->input_length, reader->headroom,
                                             &item->data, &owned, &item->length, &item->count, &item->sizes,
                                             reader->scatter ? &item->offsets : nullptr)
            : dk_cipher_stream_open(reader->stream, reader->input, reader->input_length, &item->data, &item->length,
                                    &item->count, &item->sizes);
    item->borrowed = !owned;
    // The input is handed over only once; another call opens with no new bytes.
    reader->input = nullptr;
    reader->input_length = 0;
    reader->writable = nullptr;
    // Without an end-of-stream chunk the open stopped at an incomplete chunk (or
    // failed): another open without new bytes would find nothing.
    reader->done = true;
    switch (result) {
        case DK_ENCRYPT_RESULT_ERROR:
            // `done` stays set, so every later call answers NEED_MORE.
            dk_chunk_item_free(item);
            item->kind = DK_CHUNK_ERROR;
            return item->kind;
        case DK_ENCRYPT_RESULT_ZERO_CHUNK:
            item->eof = true;
            // Bytes behind the end-of-stream chunk stay sealed in the stream; clearing `done` lets
            // the next call read them.
            item->more = !dk_cipher_stream_input_empty(reader->stream);
            reader->done = !item->more;
            break;
        default: break;
    }
    // A chunk of data always carries a byte at least, so count > 0 exactly when there is data.
    if (item->count > 0) {
        item->kind = DK_CHUNK_DATA;
    } else {
        // Frees any sizes array too, keeping the item's pointers null outside DATA.
        dk_chunk_item_free(item);
        item->kind = item->eof ? DK_CHUNK_EOF : DK_CHUNK_NEED_MORE;
    }
    return item->kind;
}

void dk_chunk_item_free(dk_chunk_item* item) {
    // Borrowed data lies in the caller's block and is not freed here.
    if (!item->borrowed) std::free(item->data);
    item->borrowed = false;
    std::free(item->offsets);
    item->offsets = nullptr;
    std::free(item->sizes);
    item->data = nullptr;
    item->sizes = nullptr;
    item->length = 0;
    item->count = 0;
}
