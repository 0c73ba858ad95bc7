// One direction of the encrypted chunk stream: the salt, then chunks made of a sealed
// 7-byte header, padding (first chunk only) interleaved with the sealed payload. This
// file has the stream's life and keying and the sending side (sealing); the receiving
// side (opening) is in cipher_open.cpp.
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"

namespace {

// Fixed salt and padding for a test's first chunk; both null in normal use.
struct seal_inputs {
    const uint8_t* salt;
    const uint8_t* padding;
};

// Trades bytes 0, 2, 4, ... of the padding region with the same bytes of the sealed
// payload; its own inverse, so the receiver undoes it with the same call.
void interleave(uint8_t* region, uint64_t P, uint8_t* sealed, uint64_t L) {
    for (uint64_t i = 0; i < P && i < L; i += 2) std::swap(region[i], sealed[i]);
}

// Bytes that sealing `length` bytes (at most one chunk's worth) appends.
uint64_t chunk_wire_size(const dk_cipher_stream* stream, uint64_t length) {
    const bool fresh = stream->state == 0;
    if (length == 0) return DK_SEALED_HEADER_SIZE + (fresh ? DK_SALT_SIZE : 0);
    return length + DK_CHUNK_OVERHEAD + (fresh ? DK_SALT_SIZE + stream->pad_size : 0);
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
        if (dk_cipher_stream_key(stream, salt) != 0) return 0;
        std::memcpy(at, stream->salt, DK_SALT_SIZE);
        at += DK_SALT_SIZE;
    }
    evp_cipher_ctx_st* aead = dk_cipher_stream_context(stream);
    if (aead == nullptr) return 0;
    const auto N = static_cast<uint16_t>(length);
    const uint8_t header[DK_CHUNK_HEADER_SIZE] = {
        DK_CHUNK_VERSION,
        0,
        0,  // reserved
        static_cast<uint8_t>(P >> 8),
        static_cast<uint8_t>(P & 0xff),
        static_cast<uint8_t>(N >> 8),
        static_cast<uint8_t>(N & 0xff),
    };
    if (dk_aead_seal_with(aead, at, header, sizeof header, stream->nonce) != 0) return 0;
    dk_cipher_stream_step_nonce(stream);
    at += DK_SEALED_HEADER_SIZE;
    if (N == 0) return static_cast<uint64_t>(at - out);  // a zero-length chunk never carries padding

    uint8_t* region = at;
    uint8_t* sealed = at + P;
    if (dk_aead_seal_with(aead, sealed, data, length, stream->nonce) != 0) return 0;
    dk_cipher_stream_step_nonce(stream);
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
    uint64_t total = length + pieces * DK_CHUNK_OVERHEAD;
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
    dk_malloc_ptr<uint8_t> block{static_cast<uint8_t*>(std::malloc(total))};
    if (!block) return DK_ENCRYPT_RESULT_ERROR;
    const uint64_t written = seal_all_into(stream, data, length, block.get(), fixed);
    if (written == 0) return DK_ENCRYPT_RESULT_ERROR;
    *out = block.release();
    *out_length = written;
    return DK_ENCRYPT_RESULT_OK;
}

}  // namespace

int dk_cipher_stream_key(dk_cipher_stream* stream, const uint8_t* salt) {
    std::memcpy(stream->salt, salt, DK_SALT_SIZE);
    if (dk_derive_key(stream->psk, stream->salt, stream->key) != 0) {
        sodium_memzero(stream->key, DK_KEY_SIZE);
        return -1;
    }
    sodium_memzero(stream->nonce, DK_NONCE_SIZE);
    stream->state = 1;
    return 0;
}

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
        header[0] == DK_CHUNK_VERSION) {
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
    dk_malloc_ptr<uint8_t> block{static_cast<uint8_t*>(std::malloc(chunk_wire_size(stream, length)))};
    if (!block) return DK_ENCRYPT_RESULT_ERROR;
    const uint64_t n = seal_chunk_into(stream, data, length, block.get(), seal_inputs{nullptr, nullptr});
    if (n == 0) return DK_ENCRYPT_RESULT_ERROR;
    *out = block.release();
    *out_length = n;
    return DK_ENCRYPT_RESULT_OK;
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
