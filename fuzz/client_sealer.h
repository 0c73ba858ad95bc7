// The client's side of the chunk stream, as the seeds and the tunnel targets need it:
// a fixed salt and fixed first-chunk padding, so that the same plaintext always
// gives the same wire bytes.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"
#include "fuzz_util.h"

namespace dk_fuzz {

class client_sealer {
public:
    static constexpr uint16_t kPadSize = 300;

    explicit client_sealer(uint8_t salt_byte = 0x5a) : stream_(dk_cipher_stream_new(kPsk)) {
        DK_FUZZ_CHECK(stream_ != nullptr);
        stream_->pad_size = kPadSize;
        for (size_t i = 0; i < DK_SALT_SIZE; ++i) salt_[i] = static_cast<uint8_t>(salt_byte + i);
        for (size_t i = 0; i < kPadSize; ++i) padding_[i] = static_cast<uint8_t>(i * 13);
    }
    ~client_sealer() { dk_cipher_stream_free(stream_); }
    client_sealer(const client_sealer&) = delete;
    client_sealer& operator=(const client_sealer&) = delete;

    // Seals `plain` (empty: the end-of-stream chunk) and appends the wire bytes to
    // `wire`; up to 16383 bytes make exactly one chunk.
    void seal(const std::vector<uint8_t>& plain, std::vector<uint8_t>& wire) {
        uint8_t* out = nullptr;
        size_t out_length = 0;
        const int rc =
            dk_cipher_stream_seal_with(stream_, salt_, padding_, plain.data(), plain.size(), &out, &out_length);
        DK_FUZZ_CHECK(rc == DK_ENCRYPT_RESULT_OK);
        wire.insert(wire.end(), out, out + out_length);
        std::free(out);
    }

    const uint8_t* salt() const { return salt_; }

private:
    dk_cipher_stream* stream_;
    uint8_t salt_[DK_SALT_SIZE];
    uint8_t padding_[kPadSize];
};

// A whole stream: each plaintext sealed in turn by one fresh sealer.
inline std::vector<uint8_t> seal_stream(const std::vector<std::vector<uint8_t>>& plains) {
    client_sealer sealer;
    std::vector<uint8_t> wire;
    for (const auto& plain : plains) sealer.seal(plain, wire);
    return wire;
}

}  // namespace dk_fuzz
