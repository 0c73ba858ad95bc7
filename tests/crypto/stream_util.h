// Helpers for the chunk-stream tests: owning wrappers around the C-style results and
// a peer that writes wire bytes field by field, including what our sealer never does.
#pragma once
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/crypto.h"

using bytes = std::vector<uint8_t>;

inline void init_sodium() { ASSERT_GE(sodium_init(), 0); }

struct stream_deleter {
    void operator()(dk_cipher_stream* s) const { dk_cipher_stream_free(s); }
};
using stream_ptr = std::unique_ptr<dk_cipher_stream, stream_deleter>;

inline stream_ptr make_stream(const char* psk) { return stream_ptr{dk_cipher_stream_new(psk)}; }

inline bytes pattern(size_t n, unsigned mul, unsigned add) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * mul + add);
    return b;
}

// Seals through the public call and takes ownership of the block.
struct sealed_result {
    int rc;
    bytes wire;
};
inline sealed_result seal_bytes(dk_cipher_stream* s, const bytes& data) {
    uint8_t* out = nullptr;
    size_t out_length = 0;
    sealed_result r{dk_cipher_stream_seal(s, data.data(), data.size(), &out, &out_length), {}};
    if (out != nullptr) r.wire.assign(out, out + out_length);
    std::free(out);
    return r;
}

// One open call, its outputs copied and freed. `nothing_out` says that out was null,
// out_length 0, chunk_count 0 and chunk_sizes null.
struct opened {
    int rc;
    bytes payload;
    std::vector<int32_t> sizes;
    bool nothing_out;
};
inline opened open_bytes(dk_cipher_stream* s, const uint8_t* data, size_t length) {
    // Poisoned outputs: the call must set every one of them.
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    size_t out_length = 777;
    uint32_t count = 777;
    int32_t* sizes = reinterpret_cast<int32_t*>(1);
    // The call may not keep `data`: hand it a copy that dies right after.
    bytes copy(data, data + length);
    opened r{dk_cipher_stream_open(s, copy.data(), copy.size(), &out, &out_length, &count, &sizes), {}, {}, false};
    copy.clear();
    copy.shrink_to_fit();
    r.nothing_out = out == nullptr && out_length == 0 && count == 0 && sizes == nullptr;
    if (out != nullptr && out_length > 0) r.payload.assign(out, out + out_length);
    if (sizes != nullptr && count > 0) r.sizes.assign(sizes, sizes + count);
    if (out != reinterpret_cast<uint8_t*>(1)) std::free(out);
    if (sizes != reinterpret_cast<int32_t*>(1)) std::free(sizes);
    return r;
}
inline opened open_bytes(dk_cipher_stream* s, const bytes& data) { return open_bytes(s, data.data(), data.size()); }

inline uint64_t nonce_value(const dk_cipher_stream* s) {
    uint64_t v = 0;
    for (size_t i = DK_NONCE_SIZE; i-- > 0;) v = v << 8 | s->nonce[i];
    return v;
}

// A sending peer written from the wire layout, independent of the stream's sealer.
// Its output is checked against the script-made fixture before the tests rely on it.
class peer_writer {
public:
    peer_writer(const char* psk, const uint8_t* salt) {
        EXPECT_EQ(dk_derive_key(psk, salt, key_), 0);
        wire.assign(salt, salt + DK_SALT_SIZE);
    }
    // Appends the sealed header 4|reserved|P|N (or another version).
    void header(uint16_t P, uint16_t N, uint8_t version = 4, uint8_t r0 = 0, uint8_t r1 = 0) {
        const uint8_t h[7] = {version, r0, r1, uint8_t(P >> 8), uint8_t(P), uint8_t(N >> 8), uint8_t(N)};
        append_sealed(h, sizeof h);
    }
    // A whole chunk; `padding` (P bytes) defaults to a pattern.
    void chunk(const bytes& payload, uint16_t P = 0, const bytes* padding = nullptr, uint8_t version = 4,
               uint8_t r0 = 0, uint8_t r1 = 0) {
        header(P, static_cast<uint16_t>(payload.size()), version, r0, r1);
        if (payload.empty()) return;
        bytes region = padding != nullptr ? *padding : pattern(P, 91, 5);
        bytes sealed(payload.size() + DK_TAG_SIZE);
        size_t n = 0;
        EXPECT_EQ(dk_aead_seal(sealed.data(), &n, payload.data(), payload.size(), nonce_, key_), 0);
        sodium_increment(nonce_, DK_NONCE_SIZE);
        for (size_t i = 0; i < region.size() && i < sealed.size(); i += 2) std::swap(region[i], sealed[i]);
        wire.insert(wire.end(), region.begin(), region.end());
        wire.insert(wire.end(), sealed.begin(), sealed.end());
    }
    void skip_nonce() { sodium_increment(nonce_, DK_NONCE_SIZE); }

    bytes wire;

private:
    void append_sealed(const uint8_t* plain, size_t n) {
        bytes sealed(n + DK_TAG_SIZE);
        size_t len = 0;
        EXPECT_EQ(dk_aead_seal(sealed.data(), &len, plain, n, nonce_, key_), 0);
        sodium_increment(nonce_, DK_NONCE_SIZE);
        wire.insert(wire.end(), sealed.begin(), sealed.end());
    }

    uint8_t key_[DK_KEY_SIZE]{};
    uint8_t nonce_[DK_NONCE_SIZE]{};
};
