// The receiving side of the encrypted chunk stream (cipher_stream.cpp has its life,
// keying and sending side): bytes are opened where they arrived, and only what
// cannot be opened yet is kept for the next call.
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"

namespace {

// Room beyond its bytes that the receive buffer may keep between calls: one chunk as
// peers send them (the largest payload, with the most padding a first chunk has).
constexpr uint64_t kRecvBufferSlack = DK_MAX_CHUNK_PAYLOAD + DK_CHUNK_OVERHEAD + DK_MAX_PADDING;

// Bytes a stream with a key chooser waits for before it keys: the salt and the first sealed header.
constexpr uint64_t kChooseInput = DK_SALT_SIZE + DK_SEALED_HEADER_SIZE;

// Keys the stream with the key its chooser finds for `salt` and the sealed header
// after it (the two lie back to back at `input`). -1 when none opens it.
int choose_stream_key(dk_cipher_stream* stream, const uint8_t* input) {
    std::memcpy(stream->salt, input, DK_SALT_SIZE);
    if (stream->choose_key(stream->choose_context, stream->salt, input + DK_SALT_SIZE, stream->key) != 0) {
        sodium_memzero(stream->key, DK_KEY_SIZE);
        return -1;
    }
    sodium_memzero(stream->nonce, DK_NONCE_SIZE);
    stream->state = 1;
    return 0;
}

// What one open call has delivered so far. The payload block is allocated at the
// first complete chunk, sized to every byte still to walk in the call: a chunk's
// payload is always 39 or more bytes shorter than the chunk, so the payloads fit,
// and so does the sealed payload of the chunk being opened when it is staged there.
struct open_output {
    dk_malloc_ptr<uint8_t> payload;
    dk_malloc_ptr<int32_t> sizes;
    dk_malloc_ptr<int32_t> offsets;  // in place, not moved together: where each payload was opened
    uint64_t payload_len = 0;
    uint32_t count = 0;
    bool want_sizes = false;
    bool want_offsets = false;
};

enum class walk_end {
    incomplete,  // the bytes left do not hold the next chunk; *need says how many would
    zero_chunk,  // a zero-length chunk was consumed
    error,
};

// What the header of the chunk in front says, once opened.
enum class header_step {
    error,       // it does not open, or its version is not ours
    zero_chunk,  // a zero-length chunk: the header alone, consumed (its nonce stepped)
    incomplete,  // the chunk is not all there yet; it opens again under the same nonce once it is
    chunk,       // a complete chunk; the header's nonce is stepped, the payload's is next
};

// Opens the sealed header at `at` (`left` bytes from there, at least a sealed
// header) and reads the padding and payload lengths and the whole chunk's size.
header_step open_header(dk_cipher_stream* stream, evp_cipher_ctx_st* aead, const uint8_t* at, uint64_t left,
                        uint64_t* P, uint64_t* N, uint64_t* chunk_size) {
    uint8_t header[DK_CHUNK_HEADER_SIZE];
    if (dk_aead_open_with(aead, header, at, DK_SEALED_HEADER_SIZE, stream->nonce) != 0 ||
        header[0] != DK_CHUNK_VERSION) {
        return header_step::error;
    }
    // header[1..2] are reserved and deliberately not looked at.
    *P = static_cast<uint64_t>(header[3]) << 8 | header[4];
    *N = static_cast<uint64_t>(header[5]) << 8 | header[6];
    if (*N == 0) {
        // Whatever P it claims, a zero-length chunk is its header alone.
        dk_cipher_stream_step_nonce(stream);
        return header_step::zero_chunk;
    }
    *chunk_size = DK_CHUNK_OVERHEAD + *P + *N;
    if (left < *chunk_size) return header_step::incomplete;
    dk_cipher_stream_step_nonce(stream);
    return header_step::chunk;
}

// How a walk ends at a header that does not start a complete chunk.
walk_end walk_end_of(header_step step) {
    if (step == header_step::error) return walk_end::error;
    return step == header_step::zero_chunk ? walk_end::zero_chunk : walk_end::incomplete;
}

// Opens the complete chunks at the front of `bytes` (`size` of them; `available` is
// that plus whatever the call will walk after them) and adds their payloads to
// `output`. `bytes` is never written. Sets *used to the bytes consumed and, on
// incomplete, *need to the bytes the next step needs at the front (a header, or a
// whole chunk once its header has opened).
walk_end walk_chunks(dk_cipher_stream* stream, const uint8_t* bytes, uint64_t size, uint64_t available,
                     open_output& output, uint64_t* used, uint64_t* need) {
    uint64_t pos = 0;
    walk_end end = walk_end::incomplete;
    *need = DK_SEALED_HEADER_SIZE;
    *used = 0;
    evp_cipher_ctx_st* aead = size >= DK_SEALED_HEADER_SIZE ? dk_cipher_stream_context(stream) : nullptr;
    if (size >= DK_SEALED_HEADER_SIZE && aead == nullptr) return walk_end::error;
    while (size - pos >= DK_SEALED_HEADER_SIZE) {
        uint64_t P = 0, N = 0, chunk_size = 0;
        const header_step step = open_header(stream, aead, bytes + pos, size - pos, &P, &N, &chunk_size);
        if (step != header_step::chunk) {
            if (step == header_step::zero_chunk) pos += DK_SEALED_HEADER_SIZE;
            if (step == header_step::incomplete) *need = chunk_size;
            end = walk_end_of(step);
            break;
        }

        if (!output.payload) {
            const uint64_t left = available - pos;
            output.payload.reset(static_cast<uint8_t*>(std::malloc(left)));
            if (!output.payload) return walk_end::error;
            if (output.want_sizes) {
                // Each data chunk takes at least 40 bytes.
                const uint64_t most_chunks = left / (DK_CHUNK_OVERHEAD + 1);
                output.sizes.reset(static_cast<int32_t*>(std::malloc(most_chunks * sizeof(int32_t))));
                if (!output.sizes) return walk_end::error;
            }
        }
        const uint8_t* region = bytes + pos + DK_SEALED_HEADER_SIZE;
        const uint8_t* sealed = region + P;
        const uint64_t L = N + DK_TAG_SIZE;
        uint8_t* plain = output.payload.get() + output.payload_len;
        if (P > 0) {
            // Padding is rare (a stream's first chunk): the sealed payload is put back
            // together where its plaintext goes, and opened in place there.
            std::memcpy(plain, sealed, L);
            for (uint64_t i = 0; i < P && i < L; i += 2) plain[i] = region[i];
            sealed = plain;
        }
        if (dk_aead_open_with(aead, plain, sealed, L, stream->nonce) != 0) {
            end = walk_end::error;
            break;
        }
        dk_cipher_stream_step_nonce(stream);
        if (output.sizes) output.sizes.get()[output.count] = static_cast<int32_t>(N);
        ++output.count;
        output.payload_len += N;
        pos += chunk_size;
    }
    *used = pos;
    return end;
}

// walk_chunks where the bytes lie: each complete chunk at the front of `bytes` is
// opened in place and its payload moved down to `out` + output.payload_len (`out` is
// at or before `bytes`; a payload is always shorter than its chunk, so it never
// reaches a chunk not yet opened), or, with want_offsets, left where it was opened
// and its offset from `out` noted. output.payload stays null.
walk_end walk_in_place(dk_cipher_stream* stream, uint8_t* bytes, uint64_t size, uint8_t* out, open_output& output,
                       uint64_t* used) {
    uint64_t pos = 0;
    walk_end end = walk_end::incomplete;
    *used = 0;
    evp_cipher_ctx_st* aead = size >= DK_SEALED_HEADER_SIZE ? dk_cipher_stream_context(stream) : nullptr;
    if (size >= DK_SEALED_HEADER_SIZE && aead == nullptr) return walk_end::error;
    const uint64_t most_chunks = size / (DK_CHUNK_OVERHEAD + 1) + 1;
    if (output.want_sizes && !output.sizes && size >= DK_SEALED_HEADER_SIZE) {
        output.sizes.reset(static_cast<int32_t*>(std::malloc(most_chunks * sizeof(int32_t))));
        if (!output.sizes) return walk_end::error;
    }
    if (output.want_offsets && !output.offsets && size >= DK_SEALED_HEADER_SIZE) {
        output.offsets.reset(static_cast<int32_t*>(std::malloc(most_chunks * sizeof(int32_t))));
        if (!output.offsets) return walk_end::error;
    }
    while (size - pos >= DK_SEALED_HEADER_SIZE) {
        uint64_t P = 0, N = 0, chunk_size = 0;
        const header_step step = open_header(stream, aead, bytes + pos, size - pos, &P, &N, &chunk_size);
        if (step != header_step::chunk) {
            if (step == header_step::zero_chunk) pos += DK_SEALED_HEADER_SIZE;
            end = walk_end_of(step);
            break;
        }

        const uint8_t* region = bytes + pos + DK_SEALED_HEADER_SIZE;
        uint8_t* sealed = bytes + pos + DK_SEALED_HEADER_SIZE + P;
        const uint64_t L = N + DK_TAG_SIZE;
        // The sealed payload's bytes that were traded into the padding go back first.
        for (uint64_t i = 0; i < P && i < L; i += 2) sealed[i] = region[i];
        if (dk_aead_open_with(aead, sealed, sealed, L, stream->nonce) != 0) {
            end = walk_end::error;
            break;
        }
        dk_cipher_stream_step_nonce(stream);
        if (output.offsets) {
            output.offsets.get()[output.count] = static_cast<int32_t>(sealed - out);
        } else {
            uint8_t* plain = out + output.payload_len;
            if (plain != sealed) std::memmove(plain, sealed, N);
        }
        if (output.sizes) output.sizes.get()[output.count] = static_cast<int32_t>(N);
        ++output.count;
        output.payload_len += N;
        pos += chunk_size;
    }
    *used = pos;
    return end;
}

// Takes the first `n` bytes out of the receive buffer (if there is one).
void consume(dk_cipher_stream* stream, uint64_t n) {
    if (stream->recv_buffer != nullptr) dk_buffer_consume(stream->recv_buffer, n);
}

// Appends to the receive buffer. A new buffer gets room for a whole chunk as peers
// send them, so that a bulk transfer, which leaves part of a chunk behind after
// nearly every read, keeps one buffer instead of resizing it between 256 KiB blocks
// (which scatters the heap and has it grown and trimmed, page faults and all, for
// every read). 0 or -1.
int keep(dk_cipher_stream* stream, const uint8_t* bytes, uint64_t length) {
    if (length == 0) return 0;
    if (stream->recv_buffer == nullptr) {
        stream->recv_buffer = dk_buffer_new(std::max(length, kRecvBufferSlack));
        if (stream->recv_buffer == nullptr) return -1;
    }
    return dk_buffer_append(stream->recv_buffer, bytes, length);
}

// At the end of a call: an emptied buffer is freed, and one with much more room than
// it holds (after a large chunk, or what followed a zero-length chunk) shrinks.
void settle(dk_cipher_stream* stream) {
    dk_buffer* buffer = stream->recv_buffer;
    if (buffer == nullptr) return;
    if (buffer->size == 0) {
        dk_buffer_free(buffer);
        stream->recv_buffer = nullptr;
        return;
    }
    if (buffer->capacity - buffer->size > kRecvBufferSlack) {
        auto* smaller = static_cast<uint8_t*>(std::realloc(buffer->data, buffer->size));
        if (smaller != nullptr) {
            buffer->data = smaller;
            buffer->capacity = buffer->size;
        }
    }
}

}  // namespace

// Bytes are opened where they arrived: the receive buffer only ever gets what cannot
// be opened yet. When it holds the start of a chunk, just enough of `data` is added
// to complete that chunk, and the rest of `data` is walked in place.
int dk_cipher_stream_open(dk_cipher_stream* stream, const uint8_t* data, size_t length, uint8_t** out,
                          size_t* out_length, uint32_t* chunk_count, int32_t** chunk_sizes) {
    *out = nullptr;
    *out_length = 0;
    if (chunk_count != nullptr) *chunk_count = 0;
    if (chunk_sizes != nullptr) *chunk_sizes = nullptr;
    const uint8_t* in = data;
    uint64_t in_len = length;

    if (stream->state == 0 && stream->choose_key != nullptr) {
        // The chooser needs the first sealed header too: until then at most that many
        // bytes are buffered. Afterwards the buffer holds the header, opened below.
        const uint64_t held = stream->recv_buffer != nullptr ? stream->recv_buffer->size : 0;
        const uint64_t take = std::min(in_len, held < kChooseInput ? kChooseInput - held : 0);
        if (keep(stream, in, take) != 0) return DK_ENCRYPT_RESULT_ERROR;
        in += take;
        in_len -= take;
        if (held + take < kChooseInput) return DK_ENCRYPT_RESULT_NEED_MORE;
        if (choose_stream_key(stream, stream->recv_buffer->data) != 0) return DK_ENCRYPT_RESULT_ERROR;
        consume(stream, DK_SALT_SIZE);
    }
    if (stream->state == 0) {
        // The 17th byte, not the 16th, triggers the derivation: only then is there
        // anything to open it for. Until then at most 16 bytes are buffered.
        const uint64_t held = stream->recv_buffer != nullptr ? stream->recv_buffer->size : 0;
        if (held + in_len <= DK_SALT_SIZE) {
            return keep(stream, in, in_len) == 0 ? DK_ENCRYPT_RESULT_NEED_MORE : DK_ENCRYPT_RESULT_ERROR;
        }
        uint8_t salt[DK_SALT_SIZE];
        if (held > 0) std::memcpy(salt, stream->recv_buffer->data, held);
        std::memcpy(salt + held, in, DK_SALT_SIZE - held);
        if (dk_cipher_stream_key(stream, salt) != 0) return DK_ENCRYPT_RESULT_ERROR;
        consume(stream, held);
        in += DK_SALT_SIZE - held;
        in_len -= DK_SALT_SIZE - held;
    }

    open_output output;
    output.want_sizes = chunk_sizes != nullptr;
    walk_end end = walk_end::incomplete;
    uint64_t used = 0;
    uint64_t need = 0;
    // First what the buffer holds, topped up from `data` a chunk at a time; each
    // round either opens the front chunk or learns its size, so three rounds per
    // chunk at most.
    while (stream->recv_buffer != nullptr && stream->recv_buffer->size > 0) {
        dk_buffer* buffer = stream->recv_buffer;
        end = walk_chunks(stream, buffer->data, buffer->size, buffer->size + in_len, output, &used, &need);
        if (end == walk_end::error) return DK_ENCRYPT_RESULT_ERROR;
        consume(stream, used);
        if (end == walk_end::zero_chunk || buffer->size == 0 || in_len == 0) break;
        const uint64_t take = std::min(need - buffer->size, in_len);
        if (keep(stream, in, take) != 0) return DK_ENCRYPT_RESULT_ERROR;
        in += take;
        in_len -= take;
    }
    // Then the rest of `data`, straight from the caller's block.
    if (end != walk_end::zero_chunk && dk_cipher_stream_input_empty(stream) && in_len > 0) {
        end = walk_chunks(stream, in, in_len, in_len, output, &used, &need);
        if (end == walk_end::error) return DK_ENCRYPT_RESULT_ERROR;
        in += used;
        in_len -= used;
    }
    // What is left waits for the next call: the start of a chunk, or everything
    // behind a zero-length chunk.
    if (keep(stream, in, in_len) != 0) return DK_ENCRYPT_RESULT_ERROR;
    settle(stream);

    const bool zero_chunk = end == walk_end::zero_chunk;
    if (output.count > 0) {
        *out = output.payload.release();
        *out_length = output.payload_len;
        if (chunk_count != nullptr) *chunk_count = output.count;
        if (chunk_sizes != nullptr) *chunk_sizes = output.sizes.release();
        return zero_chunk ? DK_ENCRYPT_RESULT_ZERO_CHUNK : DK_ENCRYPT_RESULT_OK;
    }
    return zero_chunk ? DK_ENCRYPT_RESULT_ZERO_CHUNK : DK_ENCRYPT_RESULT_NEED_MORE;
}

int dk_cipher_stream_open_in_place(dk_cipher_stream* stream, uint8_t* data, size_t length, size_t headroom,
                                   uint8_t** out, bool* out_owned, size_t* out_length, uint32_t* chunk_count,
                                   int32_t** chunk_sizes, int32_t** chunk_offsets) {
    if (chunk_offsets != nullptr) *chunk_offsets = nullptr;
    const uint64_t held = stream->recv_buffer != nullptr ? stream->recv_buffer->size : 0;
    *out_owned = held > headroom || data == nullptr;
    if (*out_owned) return dk_cipher_stream_open(stream, data, length, out, out_length, chunk_count, chunk_sizes);
    *out = nullptr;
    *out_length = 0;
    if (chunk_count != nullptr) *chunk_count = 0;
    if (chunk_sizes != nullptr) *chunk_sizes = nullptr;

    // The kept bytes go in front of the new ones; the buffer keeps its room for the
    // tail this call leaves.
    uint8_t* in = data - held;
    if (held > 0) std::memcpy(in, stream->recv_buffer->data, held);
    consume(stream, held);
    uint64_t in_len = held + length;
    uint8_t* const front = in;

    if (stream->state == 0 && stream->choose_key != nullptr) {
        if (in_len < kChooseInput) {
            const int kept = keep(stream, in, in_len);
            settle(stream);
            return kept == 0 ? DK_ENCRYPT_RESULT_NEED_MORE : DK_ENCRYPT_RESULT_ERROR;
        }
        if (choose_stream_key(stream, in) != 0) return DK_ENCRYPT_RESULT_ERROR;
        in += DK_SALT_SIZE;
        in_len -= DK_SALT_SIZE;
    }
    if (stream->state == 0) {
        if (in_len <= DK_SALT_SIZE) {
            const int kept = keep(stream, in, in_len);
            settle(stream);
            return kept == 0 ? DK_ENCRYPT_RESULT_NEED_MORE : DK_ENCRYPT_RESULT_ERROR;
        }
        if (dk_cipher_stream_key(stream, in) != 0) return DK_ENCRYPT_RESULT_ERROR;
        in += DK_SALT_SIZE;
        in_len -= DK_SALT_SIZE;
    }

    open_output output;
    output.want_sizes = chunk_sizes != nullptr;
    output.want_offsets = chunk_offsets != nullptr && chunk_sizes != nullptr;
    uint64_t used = 0;
    const walk_end end = walk_in_place(stream, in, in_len, front, output, &used);
    if (end == walk_end::error) return DK_ENCRYPT_RESULT_ERROR;
    // What is left waits for the next call: the start of a chunk, or everything
    // behind a zero-length chunk.
    if (keep(stream, in + used, in_len - used) != 0) return DK_ENCRYPT_RESULT_ERROR;
    settle(stream);

    const bool zero_chunk = end == walk_end::zero_chunk;
    if (output.count > 0) {
        *out = front;
        *out_length = output.payload_len;
        if (chunk_count != nullptr) *chunk_count = output.count;
        if (chunk_sizes != nullptr) *chunk_sizes = output.sizes.release();
        if (chunk_offsets != nullptr) *chunk_offsets = output.offsets.release();
        return zero_chunk ? DK_ENCRYPT_RESULT_ZERO_CHUNK : DK_ENCRYPT_RESULT_OK;
    }
    return zero_chunk ? DK_ENCRYPT_RESULT_ZERO_CHUNK : DK_ENCRYPT_RESULT_NEED_MORE;
}

size_t dk_cipher_stream_held(const dk_cipher_stream* stream) {
    return stream->recv_buffer != nullptr ? static_cast<size_t>(stream->recv_buffer->size) : 0;
}

bool dk_cipher_stream_input_empty(const dk_cipher_stream* stream) {
    return stream->recv_buffer == nullptr || stream->recv_buffer->size == 0;
}
