// The secure channel: key derivation, AEAD, the encrypted chunk stream and the
// process-wide replay filter.
#pragma once
#include <cstddef>
#include <cstdint>

#include "util/buffer.h"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

inline constexpr size_t DK_SALT_SIZE = 16;
inline constexpr size_t DK_KEY_SIZE = 32;
inline constexpr size_t DK_NONCE_SIZE = 12;
inline constexpr size_t DK_TAG_SIZE = 16;
inline constexpr size_t DK_CHUNK_HEADER_SIZE = 7;
inline constexpr size_t DK_SEALED_HEADER_SIZE = DK_CHUNK_HEADER_SIZE + DK_TAG_SIZE;  // 23
inline constexpr size_t DK_MAX_CHUNK_PAYLOAD = 16383;
// A stream's first chunk carries 256 to this many bytes of padding.
inline constexpr size_t DK_MAX_PADDING = 511;
// The largest chunk on the wire: a first chunk (salt and the most padding) with the
// largest payload, header and payload each sealed.
inline constexpr size_t DK_MAX_WIRE_CHUNK =
    DK_SALT_SIZE + DK_MAX_PADDING + DK_SEALED_HEADER_SIZE + DK_MAX_CHUNK_PAYLOAD + DK_TAG_SIZE;

// Argon2id (opslimit 3, memlimit 8192) of the PSK text and a 16-byte salt into a
// 32-byte key. 0 on success, -1 on failure.
int dk_derive_key(const char* psk, const uint8_t* salt, uint8_t* key);
// AES-128-GCM under the first 16 bytes of `key`; `out` gets in_len + 16 bytes
// (ciphertext, then tag). 0 on success, -1 on failure.
int dk_aead_seal(uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len, const uint8_t* nonce,
                 const uint8_t* key);
// `in` is ciphertext + tag (in_len >= 16); writes in_len - 16 bytes. 0 when the tag
// verifies, -1 otherwise (then `out` must not be used).
int dk_aead_open(uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len, const uint8_t* nonce,
                 const uint8_t* key);

enum dk_encrypt_result : int {
    DK_ENCRYPT_RESULT_OK = 0,
    DK_ENCRYPT_RESULT_NEED_MORE = -1,
    DK_ENCRYPT_RESULT_ERROR = -2,
    DK_ENCRYPT_RESULT_ZERO_CHUNK = -3,
};

// One direction of the chunk stream. A tunnel seals only its encrypt stream and
// opens only its decrypt stream.
struct dk_cipher_stream {
    uint32_t state;  // 0 fresh (no salt yet), 1 keyed
    uint8_t salt[DK_SALT_SIZE];
    uint8_t key[DK_KEY_SIZE];
    uint8_t nonce[DK_NONCE_SIZE];  // little-endian counter
    char* psk;                     // owned copy
    dk_buffer* recv_buffer;        // owned; holds at most the bytes of one chunk not yet complete (or
                                   // what follows a zero-length chunk); null when all is taken
    uint16_t pad_size;             // 256..511, padding of this stream's first chunk
    evp_cipher_ctx_st* aead;       // owned, private: AES-128-GCM keyed with `key` once the stream is keyed
    // Set by the owner of a decrypt stream whose peer may hold one of several keys
    // (src/users); null: the key is derived from `psk`. Called once, when the salt and
    // the first sealed header have arrived, instead of the derivation: returns 0 with
    // `key` set, or -1 when no key opens the header (the open fails as a wrong key does).
    int (*choose_key)(void* context, const uint8_t* salt, const uint8_t* sealed_header, uint8_t* key);
    void* choose_context;
    // Set by dk_cipher_stream_prepare_send_key on a stream that has not sealed yet:
    // `salt` and `key` hold what its first seal uses instead of drawing and deriving.
    bool send_key_ready;
};

// Derives the key for `psk` and `salt` and tries it on a stream's first sealed header
// (DK_SEALED_HEADER_SIZE bytes, opened under the zero nonce). 0 with `key` set when it
// opens, -1 otherwise (`key` wiped).
int dk_key_opens_header(const char* psk, const uint8_t* salt, const uint8_t* sealed_header, uint8_t* key);
// Key derivations made by this process so far (how many keys a connection cost).
uint64_t dk_derive_key_count();
// Replaces the PSK of a stream that has not sealed or opened anything yet. -1 when
// out of memory (the old PSK stays).
int dk_cipher_stream_set_psk(dk_cipher_stream* stream, const char* psk);

// Gives a stream that is only ever sealed, and has sealed nothing yet, the salt its
// first seal sends and the key derived from its PSK and that salt (made ahead, see
// crypto/key_stock.h). The caller vouches for the key and must never hand the same
// salt to a second stream. -1 (nothing changes) on a stream that has sealed already.
int dk_cipher_stream_prepare_send_key(dk_cipher_stream* stream, const uint8_t* salt, const uint8_t* key);

// Keys a stream that is only ever opened, and has been given nothing yet, with the
// peer's salt (which the caller has taken off the input: the next open starts at the
// first chunk) and the key derived from its PSK and that salt. -1 (nothing changes)
// when the stream has keyed or holds received bytes already.
int dk_cipher_stream_set_peer_key(dk_cipher_stream* stream, const uint8_t* salt, const uint8_t* key);

// Sets up the cipher once (the library reads its configuration and finds the
// implementation on first use), so that the first tunnel does not pay for it.
void dk_crypto_warm_up();

// Returns null when out of memory.
dk_cipher_stream* dk_cipher_stream_new(const char* psk);
// Wipes the key material and frees everything. Accepts null.
void dk_cipher_stream_free(dk_cipher_stream* stream);
// Seals any number of bytes (0 included) into whole chunks of at most 16383 bytes.
// On OK, *out is a malloc'd block the caller frees (salt first on the stream's first
// seal). On ERROR nothing is returned.
int dk_cipher_stream_seal(dk_cipher_stream* stream, const uint8_t* data, size_t length, uint8_t** out,
                          size_t* out_length);
// The same for at most 16383 bytes: always exactly one chunk.
int dk_cipher_stream_seal_chunk(dk_cipher_stream* stream, const uint8_t* data, size_t length, uint8_t** out,
                                size_t* out_length);
// Bytes that sealing `length` bytes writes now (dk_cipher_stream_seal_into needs that room).
size_t dk_cipher_stream_sealed_size(const dk_cipher_stream* stream, size_t length);
// dk_cipher_stream_seal into `out`, which has room for dk_cipher_stream_sealed_size bytes.
int dk_cipher_stream_seal_into(dk_cipher_stream* stream, const uint8_t* data, size_t length, uint8_t* out,
                               size_t* out_length);
// dk_cipher_stream_seal_chunk into `out`, with the same room.
int dk_cipher_stream_seal_chunk_into(dk_cipher_stream* stream, const uint8_t* data, size_t length, uint8_t* out,
                                     size_t* out_length);
// Opens every complete chunk of what was kept from earlier calls followed by `data`
// (length may be 0), reading `data` where it lies; only an unfinished chunk (or what
// follows a zero-length chunk) is kept for the next call.
// *out (malloc'd, caller frees) holds the payloads back to back, or is null with
// *out_length 0. chunk_count / chunk_sizes may be null; *chunk_sizes is a malloc'd
// array of *chunk_count lengths (null when there are none). Nothing is delivered
// from a call that returns ERROR.
int dk_cipher_stream_open(dk_cipher_stream* stream, const uint8_t* data, size_t length, uint8_t** out,
                          size_t* out_length, uint32_t* chunk_count, int32_t** chunk_sizes);
// dk_cipher_stream_open where the bytes lie: `data` is writable and has `headroom`
// writable bytes in front of it. What the stream kept from earlier calls is moved
// into the headroom, every complete chunk is opened in place, and the payloads are
// moved down to lie back to back from the front of that combined input: *out
// points into it (*out_owned false) and stays valid as long as the caller's block
// does. When the kept bytes do not fit the headroom (what followed a zero-length
// chunk), this is dk_cipher_stream_open (a malloc'd *out, *out_owned true).
// With chunk_offsets (and chunk_sizes), payloads opened in place stay where they were
// opened instead: *chunk_offsets is a malloc'd array of where each lies from *out
// (null when the call fell back to copying, which moves them together as always).
int dk_cipher_stream_open_in_place(dk_cipher_stream* stream, uint8_t* data, size_t length, size_t headroom,
                                   uint8_t** out, bool* out_owned, size_t* out_length, uint32_t* chunk_count,
                                   int32_t** chunk_sizes, int32_t** chunk_offsets = nullptr);
// Received bytes the stream keeps for its next open call.
size_t dk_cipher_stream_held(const dk_cipher_stream* stream);
// True when no received bytes are waiting (a never-opened stream has none).
bool dk_cipher_stream_input_empty(const dk_cipher_stream* stream);

// Replay filter: two Bloom filters used in turn.
void dk_replay_filter_init(int entries, double error_rate);
// 1 when seen (or a false positive), 0 when certainly new, -1 when unready.
int dk_replay_filter_check(const void* data, int length);
// 0 on success, -1 when unready.
int dk_replay_filter_add(const void* data, int length);
// Check and add as one step for every thread of the process: 1 when seen (nothing
// added), 0 when new (now added), -1 when unready.
int dk_replay_filter_check_and_add(const void* data, int length);
