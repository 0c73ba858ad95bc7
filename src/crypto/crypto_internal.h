// What the chunk stream's own files share and what tests need to pin its output down.
// Not part of the module's public face.
#pragma once
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "crypto/crypto.h"
#include "util/malloc_ptr.h"

// The largest padding region dk_spread_bits can place bits in (4096 flags).
inline constexpr size_t DK_MAX_SPREAD_PADDING = 512;

// Fills the P-byte padding `region` of a first chunk so that the share of one bits
// over region and sealed payload (`sealed`, L = N + 16 bytes) moves away from one
// half; falls back to random bytes when the payload is already lopsided, when the
// bits would not fit, or when P exceeds DK_MAX_SPREAD_PADDING. Draws from the
// unseeded rand() only on the spreading path.
void dk_fill_padding(uint8_t* region, size_t P, const uint8_t* sealed, size_t L);

// Writes exactly B one bits (0 <= B <= 8 * P, P <= DK_MAX_SPREAD_PADDING) to the P
// bytes of `region`, their places shuffled with rand().
void dk_spread_bits(uint8_t* region, size_t P, int B);

// dk_cipher_stream_seal with fixed inputs for a fresh stream's first chunk: `salt`
// (16 bytes) replaces the random salt and, when `padding` is not null, its
// `stream->pad_size` bytes replace the output of dk_fill_padding. On a keyed stream
// both are ignored.
int dk_cipher_stream_seal_with(dk_cipher_stream* stream, const uint8_t* salt, const uint8_t* padding,
                               const uint8_t* data, size_t length, uint8_t** out, size_t* out_length);

// An AES-128-GCM context keyed with the first 16 bytes of `key`, for any number of
// messages in either direction; null on failure. Freed (and wiped) by dk_aead_context_free.
evp_cipher_ctx_st* dk_aead_context_new(const uint8_t* key);
void dk_aead_context_free(evp_cipher_ctx_st* ctx);
// One message under `nonce` with a context from dk_aead_context_new: seal writes in_len
// bytes and the tag to `out`; open checks the tag at the end of `in` and writes
// in_len - 16 bytes (`out` may equal `in`). 0 on success, -1 on failure.
int dk_aead_seal_with(evp_cipher_ctx_st* ctx, uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* nonce);
int dk_aead_open_with(evp_cipher_ctx_st* ctx, uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* nonce);

// Releases both Bloom filters; the filter is unready afterwards.
void dk_replay_filter_release();

// --- shared by the chunk stream's sending side (cipher_stream.cpp) and receiving side
// (cipher_open.cpp) ---

// The version byte of every chunk header; a header with another is refused.
inline constexpr uint8_t DK_CHUNK_VERSION = 4;
// What a data chunk adds to its payload: the sealed header and the payload's tag.
inline constexpr uint64_t DK_CHUNK_OVERHEAD = DK_SEALED_HEADER_SIZE + DK_TAG_SIZE;  // 39


// Takes `salt` as the stream's salt and derives its key. -1 (key wiped, stream still
// fresh) when the derivation fails.
int dk_cipher_stream_key(dk_cipher_stream* stream, const uint8_t* salt);

// After each message sealed or opened.
inline void dk_cipher_stream_step_nonce(dk_cipher_stream* stream) { sodium_increment(stream->nonce, DK_NONCE_SIZE); }

// The keyed stream's AES-GCM context, set up with `key` at its first use; every
// message after that only sets its nonce. Null when it cannot be created.
inline evp_cipher_ctx_st* dk_cipher_stream_context(dk_cipher_stream* stream) {
    if (stream->aead == nullptr) stream->aead = dk_aead_context_new(stream->key);
    return stream->aead;
}
