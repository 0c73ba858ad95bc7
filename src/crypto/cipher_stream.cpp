// One direction of the encrypted chunk stream: the salt, then chunks made of a sealed
// 7-byte header, padding (first chunk only) interleaved with the sealed payload.
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"

namespace {

constexpr uint8_t kHeaderVersion = 4;
constexpr uint64_t kChunkOverhead = DK_SEALED_HEADER_SIZE + DK_TAG_SIZE;  // 39
// Room beyond its bytes that the receive buffer may keep between calls: one chunk as
// peers send them (the largest payload, with the most padding a first chunk has).
constexpr uint64_t kRecvBufferSlack = DK_MAX_CHUNK_PAYLOAD + kChunkOverhead + DK_MAX_PADDING;

struct free_deleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using malloc_ptr = std::unique_ptr<T, free_deleter>;

// Fixed salt and padding for a test's first chunk; both null in normal use.
struct seal_inputs {
    const uint8_t* salt;
    const uint8_t* padding;
};

void step_nonce(dk_cipher_stream* stream) { sodium_increment(stream->nonce, DK_NONCE_SIZE); }

// Takes `salt` as the stream's salt and derives its key. -1 (key wiped, stream still
// fresh) when the derivation fails.
int key_stream(dk_cipher_stream* stream, const uint8_t* salt) {
    std::memcpy(stream->salt, salt, DK_SALT_SIZE);
    if (dk_derive_key(stream->psk, stream->salt, stream->key) != 0) {
        sodium_memzero(stream->key, DK_KEY_SIZE);
        return -1;
    }
    sodium_memzero(stream->nonce, DK_NONCE_SIZE);
    stream->state = 1;
    return 0;
}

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

// The keyed stream's AES-GCM context, set up with `key` at its first use; every
// message after that only sets its nonce. Null when it cannot be created.
evp_cipher_ctx_st* context_of(dk_cipher_stream* stream) {
    if (stream->aead == nullptr) stream->aead = dk_aead_context_new(stream->key);
    return stream->aead;
}

// Trades bytes 0, 2, 4, ... of the padding region with the same bytes of the sealed
// payload; its own inverse, so the receiver undoes it with the same call.
void interleave(uint8_t* region, uint64_t P, uint8_t* sealed, uint64_t L) {
    for (uint64_t i = 0; i < P && i < L; i += 2) std::swap(region[i], sealed[i]);
}

// Bytes that sealing `length` bytes (at most one chunk's worth) appends.
uint64_t chunk_wire_size(const dk_cipher_stream* stream, uint64_t length) {
    const bool fresh = stream->state == 0;
    if (length == 0) return DK_SEALED_HEADER_SIZE + (fresh ? DK_SALT_SIZE : 0);
    return length + kChunkOverhead + (fresh ? DK_SALT_SIZE + stream->pad_size : 0);
}

// Seals one chunk of at most DK_MAX_CHUNK_PAYLOAD bytes at `out`, which has room for
// chunk_wire_size bytes. Returns the bytes written, or 0 on failure.
uint64_t seal_chunk_into(dk_cipher_stream* stream, const uint8_t* data, size_t length, uint8_t* out,
                         const seal_inputs& fixed) {
    uint8_t* at = out;
    const uint16_t P = stream->state == 0 ? stream->pad_size : 0;
    if (stream->state == 0 && stream->send_key_ready && fixed.salt == nullptr) {
        // Salt and key were made ahead: only the nonce and the state remain.
        stream->send_key_ready = false;
        sodium_memzero(stream->nonce, DK_NONCE_SIZE);
        stream->state = 1;
        std::memcpy(at, stream->salt, DK_SALT_SIZE);
        at += DK_SALT_SIZE;
    } else if (stream->state == 0) {
        uint8_t salt[DK_SALT_SIZE];
        if (fixed.salt != nullptr)
            std::memcpy(salt, fixed.salt, DK_SALT_SIZE);
        else
            randombytes_buf(salt, DK_SALT_SIZE);
        if (key_stream(stream, salt) != 0) return 0;
        std::memcpy(at, stream->salt, DK_SALT_SIZE);
        at += DK_SALT_SIZE;
    }
    evp_cipher_ctx_st* aead = context_of(stream);
    if (aead == nullptr) return 0;
    const auto N = static_cast<uint16_t>(length);
    const uint8_t header[DK_CHUNK_HEADER_SIZE] = {
        kHeaderVersion,
        0,
        0,  // reserved
        static_cast<uint8_t>(P >> 8),
        static_cast<uint8_t>(P & 0xff),
        static_cast<uint8_t>(N >> 8),
        static_cast<uint8_t>(N & 0xff),
    };
    if (dk_aead_seal_with(aead, at, header, sizeof header, stream->nonce) != 0) return 0;
    step_nonce(stream);
    at += DK_SEALED_HEADER_SIZE;
    if (N == 0) return static_cast<uint64_t>(at - out);  // a zero-length chunk never carries padding

    uint8_t* region = at;
    uint8_t* sealed = at + P;
    if (dk_aead_seal_with(aead, sealed, data, length, stream->nonce) != 0) return 0;
    step_nonce(stream);
    const size_t sealed_len = length + DK_TAG_SIZE;
    if (P > 0) {
        // The padding is chosen from the sealed bytes, so it is filled only now.
        if (fixed.padding != nullptr)
            std::memcpy(region, fixed.padding, P);
        else
            dk_fill_padding(region, P, sealed, sealed_len);
        interleave(region, P, sealed, sealed_len);
    }
    return static_cast<uint64_t>(sealed + sealed_len - out);
}

// Bytes sealing `length` bytes (any number) appends, or 0 when that is too many.
uint64_t sealed_size(const dk_cipher_stream* stream, size_t length) {
    // Keeps the size arithmetic below far from overflow.
    if (length > SIZE_MAX / 4) return 0;
    if (length == 0) return chunk_wire_size(stream, 0);
    const uint64_t pieces = (length + DK_MAX_CHUNK_PAYLOAD - 1) / DK_MAX_CHUNK_PAYLOAD;
    uint64_t total = length + pieces * kChunkOverhead;
    if (stream->state == 0) total += DK_SALT_SIZE + stream->pad_size;
    return total;
}

// Seals `length` bytes into whole chunks at `out`, which has room for sealed_size
// bytes. Returns the bytes written, or 0 on failure.
uint64_t seal_all_into(dk_cipher_stream* stream, const uint8_t* data, size_t length, uint8_t* out,
                       const seal_inputs& fixed) {
    uint64_t written = 0;
    size_t offset = 0;
    do {
        const size_t piece = std::min(length - offset, DK_MAX_CHUNK_PAYLOAD);
        const uint64_t n = seal_chunk_into(stream, data + offset, piece, out + written, fixed);
        if (n == 0) return 0;
        written += n;
        offset += piece;
    } while (offset < length);
    return written;
}

int seal_all(dk_cipher_stream* stream, const uint8_t* data, size_t length, uint8_t** out, size_t* out_length,
             const seal_inputs& fixed) {
    *out = nullptr;
    *out_length = 0;
    const uint64_t total = sealed_size(stream, length);
    if (total == 0) return DK_ENCRYPT_RESULT_ERROR;
    malloc_ptr<uint8_t> block{static_cast<uint8_t*>(std::malloc(total))};
    if (!block) return DK_ENCRYPT_RESULT_ERROR;
    const uint64_t written = seal_all_into(stream, data, length, block.get(), fixed);
    if (written == 0) return DK_ENCRYPT_RESULT_ERROR;
    *out = block.release();
    *out_length = written;
    return DK_ENCRYPT_RESULT_OK;
}

// What one open call has delivered so far. The payload block is allocated at the
// first complete chunk, sized to every byte still to walk in the call: a chunk's
// payload is always 39 or more bytes shorter than the chunk, so the payloads fit,
// and so does the sealed payload of the chunk being opened when it is staged there.
struct open_output {
    malloc_ptr<uint8_t> payload;
    malloc_ptr<int32_t> sizes;
    malloc_ptr<int32_t> offsets;  // in place, not moved together: where each payload was opened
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
    if (dk_aead_open_with(aead, header, at, DK_SEALED_HEADER_SIZE, stream->nonce) != 0 || header[0] != kHeaderVersion) {
        return header_step::error;
    }
    // header[1..2] are reserved and deliberately not looked at.
    *P = static_cast<uint64_t>(header[3]) << 8 | header[4];
    *N = static_cast<uint64_t>(header[5]) << 8 | header[6];
    if (*N == 0) {
        // Whatever P it claims, a zero-length chunk is its header alone.
        step_nonce(stream);
        return header_step::zero_chunk;
    }
    *chunk_size = kChunkOverhead + *P + *N;
    if (left < *chunk_size) return header_step::incomplete;
    step_nonce(stream);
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
    evp_cipher_ctx_st* aead = size >= DK_SEALED_HEADER_SIZE ? context_of(stream) : nullptr;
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
                const uint64_t most_chunks = left / (kChunkOverhead + 1);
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
        step_nonce(stream);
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
    evp_cipher_ctx_st* aead = size >= DK_SEALED_HEADER_SIZE ? context_of(stream) : nullptr;
    if (size >= DK_SEALED_HEADER_SIZE && aead == nullptr) return walk_end::error;
    const uint64_t most_chunks = size / (kChunkOverhead + 1) + 1;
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
        step_nonce(stream);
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

dk_cipher_stream* dk_cipher_stream_new(const char* psk) {
    auto* stream = static_cast<dk_cipher_stream*>(std::calloc(1, sizeof(dk_cipher_stream)));
    if (stream == nullptr) return nullptr;
    const size_t psk_len = std::strlen(psk);
    stream->psk = static_cast<char*>(std::malloc(psk_len + 1));
    if (stream->psk == nullptr) {
        std::free(stream);
        return nullptr;
    }
    std::memcpy(stream->psk, psk, psk_len + 1);
    static_assert(DK_MAX_PADDING == 255 + 256);
    stream->pad_size = static_cast<uint16_t>(randombytes_uniform(256) + 256);
    return stream;
}

int dk_cipher_stream_set_psk(dk_cipher_stream* stream, const char* psk) {
    const size_t psk_len = std::strlen(psk);
    auto* copy = static_cast<char*>(std::malloc(psk_len + 1));
    if (copy == nullptr) return -1;
    std::memcpy(copy, psk, psk_len + 1);
    sodium_memzero(stream->psk, std::strlen(stream->psk));
    std::free(stream->psk);
    stream->psk = copy;
    return 0;
}

int dk_cipher_stream_prepare_send_key(dk_cipher_stream* stream, const uint8_t* salt, const uint8_t* key) {
    if (stream->state != 0) return -1;
    std::memcpy(stream->salt, salt, DK_SALT_SIZE);
    std::memcpy(stream->key, key, DK_KEY_SIZE);
    stream->send_key_ready = true;
    return 0;
}

int dk_cipher_stream_set_peer_key(dk_cipher_stream* stream, const uint8_t* salt, const uint8_t* key) {
    if (stream->state != 0 || !dk_cipher_stream_input_empty(stream)) return -1;
    std::memcpy(stream->salt, salt, DK_SALT_SIZE);
    std::memcpy(stream->key, key, DK_KEY_SIZE);
    sodium_memzero(stream->nonce, DK_NONCE_SIZE);
    stream->state = 1;
    return 0;
}

int dk_key_opens_header(const char* psk, const uint8_t* salt, const uint8_t* sealed_header, uint8_t* key) {
    if (dk_derive_key(psk, salt, key) != 0) return -1;
    static constexpr uint8_t kFirstNonce[DK_NONCE_SIZE] = {};
    uint8_t header[DK_CHUNK_HEADER_SIZE];
    size_t header_length = 0;
    if (dk_aead_open(header, &header_length, sealed_header, DK_SEALED_HEADER_SIZE, kFirstNonce, key) == 0 &&
        header[0] == kHeaderVersion) {
        return 0;
    }
    sodium_memzero(key, DK_KEY_SIZE);
    return -1;
}

void dk_cipher_stream_free(dk_cipher_stream* stream) {
    if (stream == nullptr) return;
    dk_buffer_free(stream->recv_buffer);
    dk_aead_context_free(stream->aead);
    if (stream->psk != nullptr) {
        sodium_memzero(stream->psk, std::strlen(stream->psk));
        std::free(stream->psk);
    }
    sodium_memzero(stream, sizeof *stream);
    std::free(stream);
}

int dk_cipher_stream_seal(dk_cipher_stream* stream, const uint8_t* data, size_t length, uint8_t** out,
                          size_t* out_length) {
    return seal_all(stream, data, length, out, out_length, seal_inputs{nullptr, nullptr});
}

int dk_cipher_stream_seal_with(dk_cipher_stream* stream, const uint8_t* salt, const uint8_t* padding,
                               const uint8_t* data, size_t length, uint8_t** out, size_t* out_length) {
    return seal_all(stream, data, length, out, out_length, seal_inputs{salt, padding});
}

int dk_cipher_stream_seal_chunk(dk_cipher_stream* stream, const uint8_t* data, size_t length, uint8_t** out,
                                size_t* out_length) {
    *out = nullptr;
    *out_length = 0;
    if (length > DK_MAX_CHUNK_PAYLOAD) return DK_ENCRYPT_RESULT_ERROR;
    malloc_ptr<uint8_t> block{static_cast<uint8_t*>(std::malloc(chunk_wire_size(stream, length)))};
    if (!block) return DK_ENCRYPT_RESULT_ERROR;
    const uint64_t n = seal_chunk_into(stream, data, length, block.get(), seal_inputs{nullptr, nullptr});
    if (n == 0) return DK_ENCRYPT_RESULT_ERROR;
    *out = block.release();
    *out_length = n;
    return DK_ENCRYPT_RESULT_OK;
}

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
        if (key_stream(stream, salt) != 0) return DK_ENCRYPT_RESULT_ERROR;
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

size_t dk_cipher_stream_sealed_size(const dk_cipher_stream* stream, size_t length) {
    return static_cast<size_t>(sealed_size(stream, length));
}

int dk_cipher_stream_seal_into(dk_cipher_stream* stream, const uint8_t* data, size_t length, uint8_t* out,
                               size_t* out_length) {
    *out_length = 0;
    if (sealed_size(stream, length) == 0) return DK_ENCRYPT_RESULT_ERROR;
    const uint64_t written = seal_all_into(stream, data, length, out, seal_inputs{nullptr, nullptr});
    if (written == 0) return DK_ENCRYPT_RESULT_ERROR;
    *out_length = written;
    return DK_ENCRYPT_RESULT_OK;
}

int dk_cipher_stream_seal_chunk_into(dk_cipher_stream* stream, const uint8_t* data, size_t length, uint8_t* out,
                                     size_t* out_length) {
    *out_length = 0;
    if (length > DK_MAX_CHUNK_PAYLOAD) return DK_ENCRYPT_RESULT_ERROR;
    const uint64_t n = seal_chunk_into(stream, data, length, out, seal_inputs{nullptr, nullptr});
    if (n == 0) return DK_ENCRYPT_RESULT_ERROR;
    *out_length = n;
    return DK_ENCRYPT_RESULT_OK;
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
        if (key_stream(stream, in) != 0) return DK_ENCRYPT_RESULT_ERROR;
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
