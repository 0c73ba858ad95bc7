// Reading a receiving chunk stream item by item: the payloads of the chunks that one
// read completed, the end-of-stream chunks between them, and the chunks behind an
// end-of-stream chunk, which the stream keeps sealed until it is asked again. The
// one place that loops over dk_cipher_stream_open's results.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"

enum dk_chunk_item_kind : int {
    DK_CHUNK_NEED_MORE = 0,  // nothing more to deliver from this input
    DK_CHUNK_DATA,           // payloads of one or more chunks; `eof` when an end-of-stream chunk ends them
    DK_CHUNK_EOF,            // an end-of-stream chunk with no data before it
    DK_CHUNK_ERROR,          // a chunk failed authentication: the stream must not be used again
};

// One item. `data` (the payloads back to back, `length` bytes) and `sizes` (`count`
// payload lengths) belong to the item's receiver, who frees them (dk_chunk_item_free,
// or takes them over); both are null outside DK_CHUNK_DATA. With `borrowed`, `data`
// lies in the block given to dk_chunk_reader_start_in_place instead: it is not
// freed, and it is valid until the reader's next item.
struct dk_chunk_item {
    dk_chunk_item_kind kind;
    uint8_t* data;
    size_t length;
    int32_t* sizes;
    uint32_t count;
    bool eof;   // DATA, EOF: the batch ends at an end-of-stream chunk
    bool more;  // with `eof`: bytes follow the end-of-stream chunk; the next call reads them
    bool borrowed;
    // Set only by a scattering reader: payload i lies at data + offsets[i] (sizes[i]
    // bytes), not yet back to back; malloc'd, freed with the item.
    int32_t* offsets;
};

// Valid while `stream` and the input live; it holds no memory of its own.
struct dk_chunk_reader {
    dk_cipher_stream* stream;
    const uint8_t* input;  // not yet handed to the stream; null once it was
    size_t input_length;
    uint8_t* writable;  // `input` when it may be opened in place, else null
    size_t headroom;    // writable bytes in front of `writable`
    bool scatter;       // payloads opened in place are left where they lie (item.offsets)
    bool done;          // the last item left nothing to read without new input
};

// Starts reading `length` bytes of `data` (may be none: only what the stream still
// holds behind an end-of-stream chunk is read). The caller keeps `data`; the stream
// copies it at the first dk_chunk_reader_next.
void dk_chunk_reader_start(dk_chunk_reader* reader, dk_cipher_stream* stream, const uint8_t* data, size_t length);
// The same for a writable block with `headroom` writable bytes in front of it: the
// first item is opened in place (dk_cipher_stream_open_in_place) and borrows the block.
// With `scatter`, an item opened in place may come with `offsets` (see dk_chunk_item):
// the receiver writes the pieces where they lie or calls dk_chunk_item_gather.
void dk_chunk_reader_start_in_place(dk_chunk_reader* reader, dk_cipher_stream* stream, uint8_t* data, size_t length,
                                    size_t headroom, bool scatter = false);
// Moves the payloads of an item with offsets back to back to `data` and drops the offsets.
void dk_chunk_item_gather(dk_chunk_item* item);
// The next item. A caller may stop at any item; bytes not yet read stay in the stream.
// After DK_CHUNK_NEED_MORE, DK_CHUNK_ERROR, or an item with `eof` and not `more`,
// every further call answers DK_CHUNK_NEED_MORE.
dk_chunk_item_kind dk_chunk_reader_next(dk_chunk_reader* reader, dk_chunk_item* item);
// Frees the item's data and sizes and clears them.
void dk_chunk_item_free(dk_chunk_item* item);
