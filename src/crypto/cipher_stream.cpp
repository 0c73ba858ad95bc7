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
constexpr uint64_t kRecvBufferCapacity = 8192;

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
    if (stream->state == 0) {
        uint8_t salt[DK_SALT_SIZE];
        if (fixed.salt != nullptr)
            std::memcpy(salt, fixed.salt, DK_SALT_SIZE);
        else
            randombytes_buf(salt, DK_SALT_SIZE);
        if (key_stream(stream, salt) != 0) return 0;
        std::memcpy(at, stream->salt, DK_SALT_SIZE);
        at += DK_SALT_SIZE;
    }
    const auto N = static_cast<uint16_t>(length);
    const uint8_t header[DK_CHUNK_HEADER_SIZE] = {
        kHeaderVersion,
        0, 0,  // reserved
        static_cast<uint8_t>(P >> 8), static_cast<uint8_t>(P & 0xff),
        static_cast<uint8_t>(N >> 8), static_cast<uint8_t>(N & 0xff),
    };
    size_t sealed_len = 0;
    if (dk_aead_seal(at, &sealed_len, header, sizeof header, stream->nonce, stream->key) != 0) return 0;
    step_nonce(stream);
    at += DK_SEALED_HEADER_SIZE;
    if (N == 0) return static_cast<uint64_t>(at - out);  // a zero-length chunk never carries padding

    uint8_t* region = at;
    uint8_t* sealed = at + P;
    if (dk_aead_seal(sealed, &sealed_len, data, length, stream->nonce, stream->key) != 0) return 0;
    step_nonce(stream);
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

int seal_all(dk_cipher_stream* stream, const uint8_t* data, size_t length, uint8_t** out, size_t* out_length,
             const seal_inputs& fixed) {
    *out = nullptr;
    *out_length = 0;
    // Keeps the size arithmetic below far from overflow.
    if (length > SIZE_MAX / 4) return DK_ENCRYPT_RESULT_ERROR;
    const uint64_t pieces = length == 0 ? 1 : (length + DK_MAX_CHUNK_PAYLOAD - 1) / DK_MAX_CHUNK_PAYLOAD;
    uint64_t total = 0;
    if (length == 0) {
        total = chunk_wire_size(stream, 0);
    } else {
        total = length + pieces * kChunkOverhead;
        if (stream->state == 0) total += DK_SALT_SIZE + stream->pad_size;
    }
    malloc_ptr<uint8_t> block{static_cast<uint8_t*>(std::malloc(total))};
    if (!block) return DK_ENCRYPT_RESULT_ERROR;

    uint64_t written = 0;
    size_t offset = 0;
    do {
        const size_t piece = std::min(length - offset, DK_MAX_CHUNK_PAYLOAD);
        const uint64_t n = seal_chunk_into(stream, data + offset, piece, block.get() + written, fixed);
        if (n == 0) return DK_ENCRYPT_RESULT_ERROR;
        written += n;
        offset += piece;
    } while (offset < length);

    *out = block.release();
    *out_length = written;
    return DK_ENCRYPT_RESULT_OK;
}

// Walks the complete chunks at the front of the keyed stream's receive buffer.
int open_buffered(dk_cipher_stream* stream, uint8_t** out, size_t* out_length, uint32_t* chunk_count,
                  int32_t** chunk_sizes) {
    dk_buffer* buffer = stream->recv_buffer;
    uint8_t* const bytes = buffer->data;
    const uint64_t size = buffer->size;
    malloc_ptr<uint8_t> payload;
    malloc_ptr<int32_t> sizes;
    uint64_t payload_len = 0;
    uint32_t count = 0;
    uint64_t pos = 0;
    bool zero_chunk = false;

    while (size - pos >= DK_SEALED_HEADER_SIZE) {
        uint8_t header[DK_CHUNK_HEADER_SIZE];
        size_t header_len = 0;
        if (dk_aead_open(header, &header_len, bytes + pos, DK_SEALED_HEADER_SIZE, stream->nonce, stream->key) != 0)
            return DK_ENCRYPT_RESULT_ERROR;
        if (header[0] != kHeaderVersion) return DK_ENCRYPT_RESULT_ERROR;
        // header[1..2] are reserved and deliberately not looked at.
        const uint64_t P = static_cast<uint64_t>(header[3]) << 8 | header[4];
        const uint64_t N = static_cast<uint64_t>(header[5]) << 8 | header[6];
        if (N == 0) {
            // Whatever P it claims, a zero-length chunk is its header alone.
            step_nonce(stream);
            pos += DK_SEALED_HEADER_SIZE;
            zero_chunk = true;
            break;
        }
        const uint64_t chunk_size = kChunkOverhead + P + N;
        // The header is opened again under the same nonce once the chunk is complete.
        if (size - pos < chunk_size) break;
        step_nonce(stream);

        if (!payload) {
            // Payloads never outnumber the bytes they arrived in, so one block of
            // the remaining size holds every payload of this call.
            payload.reset(static_cast<uint8_t*>(std::malloc(size - pos)));
            if (!payload) return DK_ENCRYPT_RESULT_ERROR;
            if (chunk_sizes != nullptr) {
                // Each data chunk takes at least 40 bytes.
                const uint64_t most_chunks = (size - pos) / (kChunkOverhead + 1);
                sizes.reset(static_cast<int32_t*>(std::malloc(most_chunks * sizeof(int32_t))));
                if (!sizes) return DK_ENCRYPT_RESULT_ERROR;
            }
        }
        uint8_t* region = bytes + pos + DK_SEALED_HEADER_SIZE;
        uint8_t* sealed = region + P;
        if (P > 0) interleave(region, P, sealed, N + DK_TAG_SIZE);
        uint8_t* plain = payload.get() + payload_len;
        size_t opened = 0;
        if (dk_aead_open(plain, &opened, sealed, N + DK_TAG_SIZE, stream->nonce, stream->key) != 0)
            return DK_ENCRYPT_RESULT_ERROR;
        step_nonce(stream);
        if (sizes) sizes.get()[count] = static_cast<int32_t>(N);
        ++count;
        payload_len += N;
        pos += chunk_size;
    }

    dk_buffer_consume(buffer, pos);
    if (count > 0) {
        *out = payload.release();
        *out_length = payload_len;
        if (chunk_count != nullptr) *chunk_count = count;
        if (chunk_sizes != nullptr) *chunk_sizes = sizes.release();
        return zero_chunk ? DK_ENCRYPT_RESULT_ZERO_CHUNK : DK_ENCRYPT_RESULT_OK;
    }
    return zero_chunk ? DK_ENCRYPT_RESULT_ZERO_CHUNK : DK_ENCRYPT_RESULT_NEED_MORE;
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
    stream->pad_size = static_cast<uint16_t>(randombytes_uniform(256) + 256);
    return stream;
}

void dk_cipher_stream_free(dk_cipher_stream* stream) {
    if (stream == nullptr) return;
    dk_buffer_free(stream->recv_buffer);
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

int dk_cipher_stream_open(dk_cipher_stream* stream, const uint8_t* data, size_t length, uint8_t** out,
                          size_t* out_length, uint32_t* chunk_count, int32_t** chunk_sizes) {
    *out = nullptr;
    *out_length = 0;
    if (chunk_count != nullptr) *chunk_count = 0;
    if (chunk_sizes != nullptr) *chunk_sizes = nullptr;

    if (stream->recv_buffer == nullptr) {
        stream->recv_buffer = dk_buffer_new(kRecvBufferCapacity);
        if (stream->recv_buffer == nullptr) return DK_ENCRYPT_RESULT_ERROR;
    }
    if (length > 0 && dk_buffer_append(stream->recv_buffer, data, length) != 0) return DK_ENCRYPT_RESULT_ERROR;

    if (stream->state == 0) {
        // The 17th byte, not the 16th, triggers the derivation: only then is there
        // anything to open it for.
        if (stream->recv_buffer->size <= DK_SALT_SIZE) return DK_ENCRYPT_RESULT_NEED_MORE;
        if (key_stream(stream, stream->recv_buffer->data) != 0) return DK_ENCRYPT_RESULT_ERROR;
        dk_buffer_consume(stream->recv_buffer, DK_SALT_SIZE);
    }
    return open_buffered(stream, out, out_length, chunk_count, chunk_sizes);
}

bool dk_cipher_stream_drained(const dk_cipher_stream* stream) {
    return stream->recv_buffer == nullptr || stream->recv_buffer->size == 0;
}
