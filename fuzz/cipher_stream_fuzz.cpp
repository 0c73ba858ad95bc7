// The receiving side of the chunk stream (dk_cipher_stream_open), fed in pieces of
// any size. Input: a mode byte, a split plan (fuzz_util.h), then by mode:
//   0 wire:   the rest is the wire bytes as they stand (seeds: streams of our sealer);
//   1 built:  a salt and chunk records, sealed here with the fixed PSK's key so that
//             any header (version, reserved bytes, P, N) and any corruption gets past
//             or fails authentication exactly where intended;
//   2 sealed: plaintext pieces sealed by dk_cipher_stream_seal / _seal_chunk.
// Modes 1 and 2 know what must come out and compare it chunk by chunk. Every input
// also goes through dk_cipher_stream_open_in_place, with the room in front of each
// piece that the mode byte's next digit picks, which must deliver the same.
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/crypto.h"
#include "fuzz_util.h"

using dk_fuzz::reader;
using dk_fuzz::split_plan;

namespace {

constexpr const char* kPsk = dk_fuzz::kPsk;
// Keeps one input's work bounded: the receive buffer grows to exactly what it holds,
// so every small piece copies the whole backlog once more.
constexpr size_t kMaxWire = 48 * 1024;

// One thing the receiver reports: a data chunk's payload, or a zero-length chunk.
struct event {
    bool zero;
    std::vector<uint8_t> payload;
    bool operator==(const event& other) const { return zero == other.zero && payload == other.payload; }
};

struct expectation {
    std::vector<event> events;
    bool error = false;  // the stream must fail once it reaches the bad chunk
};

struct stream_deleter {
    void operator()(dk_cipher_stream* stream) const { dk_cipher_stream_free(stream); }
};

// Feeds one stream, checks every call's outputs and records what it delivered.
class receiver {
public:
    // `in_place`: every piece is opened where it lies, with `headroom` bytes in front of it.
    receiver(bool in_place, size_t headroom)
        : stream_(dk_cipher_stream_new(kPsk)), in_place_(in_place), headroom_(headroom) {
        DK_FUZZ_CHECK(stream_ != nullptr);
    }

    // One call with these bytes, then, after a zero-length chunk, calls with no bytes
    // while bytes remain buffered and chunks keep coming. False once the stream failed.
    bool feed(const uint8_t* data, size_t length) {
        int rc = open_once(data, length);
        // Each round consumes a 23-byte header at least, so this bounds the rounds.
        size_t rounds = stream_->recv_buffer != nullptr ? stream_->recv_buffer->size / 23 + 2 : 2;
        while (rc == DK_ENCRYPT_RESULT_ZERO_CHUNK && !dk_cipher_stream_input_empty(stream_.get()) && rounds-- > 0) {
            rc = open_once(nullptr, 0);
        }
        return !failed_;
    }

    bool failed() const { return failed_; }
    const std::vector<event>& events() const { return events_; }

private:
    int open_once(const uint8_t* data, size_t length) {
        // Poisoned outputs: the call must set every one of them.
        uint8_t* out = reinterpret_cast<uint8_t*>(1);
        size_t out_length = 12345;
        uint32_t count = 12345;
        int32_t* sizes = reinterpret_cast<int32_t*>(1);
        // The stream may not keep the caller's bytes: give it a copy that dies at once
        // (when opened in place, once the payloads in it have been read).
        std::vector<uint8_t> copy(headroom_ + length);
        if (length > 0) std::memcpy(copy.data() + headroom_, data, length);
        bool owned = true;
        uint8_t* piece = length > 0 ? copy.data() + headroom_ : nullptr;
        const int rc = in_place_
                           ? dk_cipher_stream_open_in_place(stream_.get(), piece, length, headroom_, &out, &owned,
                                                            &out_length, &count, &sizes)
                           : dk_cipher_stream_open(stream_.get(), piece, length, &out, &out_length, &count, &sizes);
        if (!owned && out != nullptr)
            DK_FUZZ_CHECK(out >= copy.data() && out + out_length <= copy.data() + copy.size());
        if (!in_place_) {
            copy.clear();
            copy.shrink_to_fit();
        }

        DK_FUZZ_CHECK(rc == DK_ENCRYPT_RESULT_OK || rc == DK_ENCRYPT_RESULT_NEED_MORE ||
                      rc == DK_ENCRYPT_RESULT_ERROR || rc == DK_ENCRYPT_RESULT_ZERO_CHUNK);
        DK_FUZZ_CHECK(out != reinterpret_cast<uint8_t*>(1));
        DK_FUZZ_CHECK(sizes != reinterpret_cast<int32_t*>(1));
        if (rc == DK_ENCRYPT_RESULT_ERROR || rc == DK_ENCRYPT_RESULT_NEED_MORE || count == 0) {
            // Nothing delivered: no payload, no sizes (not even a partial batch on ERROR).
            DK_FUZZ_CHECK(out == nullptr && out_length == 0 && count == 0 && sizes == nullptr);
        }
        if (rc == DK_ENCRYPT_RESULT_OK) DK_FUZZ_CHECK(count > 0);
        if (count > 0) {
            DK_FUZZ_CHECK(out != nullptr && sizes != nullptr);
            uint64_t sum = 0;
            const uint8_t* at = out;
            for (uint32_t i = 0; i < count; ++i) {
                // A data chunk carries 1 to 65535 bytes (0 would be a zero-length chunk).
                DK_FUZZ_CHECK(sizes[i] > 0 && sizes[i] <= 65535);
                sum += static_cast<uint64_t>(sizes[i]);
                DK_FUZZ_CHECK(sum <= out_length);
                events_.push_back(event{false, std::vector<uint8_t>(at, at + sizes[i])});
                at += sizes[i];
            }
            DK_FUZZ_CHECK(sum == out_length);
        }
        if (rc == DK_ENCRYPT_RESULT_ZERO_CHUNK) events_.push_back(event{true, {}});
        if (rc == DK_ENCRYPT_RESULT_ERROR) failed_ = true;
        if (owned) std::free(out);
        std::free(sizes);
        return rc;
    }

    std::unique_ptr<dk_cipher_stream, stream_deleter> stream_;
    bool in_place_;
    size_t headroom_;
    std::vector<event> events_;
    bool failed_ = false;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed);
    return out;
}

// Trades bytes 0, 2, 4, ... of the padding region with those of the sealed payload.
void interleave(uint8_t* region, size_t P, uint8_t* sealed, size_t L) {
    for (size_t i = 0; i < P && i < L; i += 2) std::swap(region[i], sealed[i]);
}

// Mode 1. Each record: a control byte, then the fields it asks for:
//   0x01 version byte (else 4)      0x02 two reserved bytes (else 0, 0)
//   0x04 P as 16 bits (else 0)      0x08 N as 16 bits (else one byte)
//   0x10 corrupt: 16-bit position and the bit (high 3 bits of control) to flip in the
//        sealed header or sealed payload
//   0x20 truncate: a 16-bit cut; the record ends the stream there
//   0x40 payload bytes from the input (else a pattern)
expectation build(reader& in, std::vector<uint8_t>& wire) {
    expectation expected;
    std::vector<uint8_t> salt = in.take(DK_SALT_SIZE);
    salt.resize(DK_SALT_SIZE, 0);
    uint8_t key[DK_KEY_SIZE];
    DK_FUZZ_CHECK(dk_derive_key(kPsk, salt.data(), key) == 0);
    uint8_t nonce[DK_NONCE_SIZE] = {};
    wire = salt;

    bool stopped = false;  // the receiver never gets past an earlier record
    while (!in.empty() && wire.size() < kMaxWire) {
        const uint8_t control = in.u8();
        const uint8_t version = (control & 0x01) ? in.u8() : 4;
        uint8_t reserved[2] = {0, 0};
        if (control & 0x02) {
            reserved[0] = in.u8();
            reserved[1] = in.u8();
        }
        const uint16_t P = (control & 0x04) ? in.u16() : 0;
        const uint16_t N = (control & 0x08) ? in.u16() : in.u8();
        const uint16_t corrupt_at = (control & 0x10) ? in.u16() : 0;
        const uint8_t corrupt_bit = static_cast<uint8_t>(1u << (control >> 5));
        const uint16_t cut = (control & 0x20) ? in.u16() : 0;
        std::vector<uint8_t> payload = (control & 0x40) ? in.take(N) : std::vector<uint8_t>{};
        if (payload.size() < N) {
            const std::vector<uint8_t> fill = pattern(N - payload.size(), static_cast<uint8_t>(wire.size()));
            payload.insert(payload.end(), fill.begin(), fill.end());
        }

        const uint8_t header[DK_CHUNK_HEADER_SIZE] = {version,    reserved[0],     reserved[1], uint8_t(P >> 8),
                                                      uint8_t(P), uint8_t(N >> 8), uint8_t(N)};
        std::vector<uint8_t> chunk(DK_SEALED_HEADER_SIZE);
        size_t n = 0;
        DK_FUZZ_CHECK(dk_aead_seal(chunk.data(), &n, header, sizeof header, nonce, key) == 0);
        sodium_increment(nonce, DK_NONCE_SIZE);
        const size_t L = N > 0 ? N + DK_TAG_SIZE : 0;
        if (N > 0) {
            // The receiver ignores P in a zero-length chunk, so only data chunks carry it.
            std::vector<uint8_t> region = pattern(P, 0x5a);
            std::vector<uint8_t> sealed(L);
            DK_FUZZ_CHECK(dk_aead_seal(sealed.data(), &n, payload.data(), N, nonce, key) == 0);
            sodium_increment(nonce, DK_NONCE_SIZE);
            interleave(region.data(), P, sealed.data(), L);
            chunk.insert(chunk.end(), region.begin(), region.end());
            chunk.insert(chunk.end(), sealed.begin(), sealed.end());
        }

        bool header_bad = version != 4;
        bool payload_bad = false;
        if (control & 0x10) {
            // Only bytes that authentication covers: header bytes, or sealed payload
            // bytes wherever the interleave put them.
            const size_t k = corrupt_at % (DK_SEALED_HEADER_SIZE + L);
            size_t at = k;
            if (k >= DK_SEALED_HEADER_SIZE) {
                const size_t j = k - DK_SEALED_HEADER_SIZE;
                at = DK_SEALED_HEADER_SIZE + ((j % 2 == 0 && j < P) ? j : P + j);
                payload_bad = true;
            } else {
                header_bad = true;
            }
            chunk[at] ^= corrupt_bit;
        }

        size_t present = chunk.size();
        if (control & 0x20) present = cut % chunk.size();
        wire.insert(wire.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(present));

        if (!stopped) {
            if (present < DK_SEALED_HEADER_SIZE) {
                stopped = true;  // waits for the rest of the header
            } else if (header_bad) {
                expected.error = true;
                stopped = true;
            } else if (N == 0) {
                expected.events.push_back(event{true, {}});
            } else if (present < chunk.size()) {
                stopped = true;  // the header is opened again once the chunk is complete
            } else if (payload_bad) {
                expected.error = true;
                stopped = true;
            } else {
                expected.events.push_back(event{false, payload});
            }
        }
        if (control & 0x20) break;
    }
    sodium_memzero(key, sizeof key);
    return expected;
}

// Mode 2. Pieces: a flag byte (bit 0: seal_chunk instead of seal), a 16-bit length
// (at most 20000, past one chunk's 16383), and the bytes (from the input, filled up with a pattern).
expectation seal_pieces(reader& in, std::vector<uint8_t>& wire) {
    expectation expected;
    std::unique_ptr<dk_cipher_stream, stream_deleter> sender(dk_cipher_stream_new(kPsk));
    DK_FUZZ_CHECK(sender != nullptr);
    while (!in.empty() && wire.size() < kMaxWire) {
        const uint8_t flags = in.u8();
        const size_t length = in.u16() % 20001;
        std::vector<uint8_t> data = in.take(length);
        const std::vector<uint8_t> fill = pattern(length - data.size(), flags);
        data.insert(data.end(), fill.begin(), fill.end());

        const bool fresh = sender->state == 0;
        uint8_t* out = reinterpret_cast<uint8_t*>(1);
        size_t out_length = 12345;
        const bool one_chunk = (flags & 1) != 0;
        const int rc = one_chunk ? dk_cipher_stream_seal_chunk(sender.get(), data.data(), length, &out, &out_length)
                                 : dk_cipher_stream_seal(sender.get(), data.data(), length, &out, &out_length);
        if (one_chunk && length > DK_MAX_CHUNK_PAYLOAD) {
            DK_FUZZ_CHECK(rc == DK_ENCRYPT_RESULT_ERROR && out == nullptr && out_length == 0);
            continue;
        }
        DK_FUZZ_CHECK(rc == DK_ENCRYPT_RESULT_OK && out != nullptr);

        // The size the wire format fixes: every piece of up to 16383 bytes costs 39
        // (a zero-length chunk 23), the first chunk adds the salt and, with data, the padding.
        size_t want = 0;
        if (length == 0) {
            want = DK_SEALED_HEADER_SIZE;
            expected.events.push_back(event{true, {}});
        }
        for (size_t at = 0; at < length; at += DK_MAX_CHUNK_PAYLOAD) {
            const size_t n = std::min(DK_MAX_CHUNK_PAYLOAD, length - at);
            want += n + DK_SEALED_HEADER_SIZE + DK_TAG_SIZE;
            expected.events.push_back(event{false, std::vector<uint8_t>(data.begin() + at, data.begin() + at + n)});
        }
        if (fresh) want += DK_SALT_SIZE + (length > 0 ? sender->pad_size : 0);
        DK_FUZZ_CHECK(out_length == want);
        wire.insert(wire.end(), out, out + out_length);
        std::free(out);
    }
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (sodium_init() < 0) std::abort();
    dk_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader in(data, size);
    const uint8_t mode_byte = in.u8();
    const uint8_t mode = mode_byte % 3;
    constexpr size_t kHeadrooms[] = {0, 64, 17 * 1024};
    const size_t headroom = kHeadrooms[mode_byte / 3 % 3];
    const split_plan plan(in);

    std::vector<uint8_t> wire;
    expectation expected;
    const bool checked = mode != 0;
    if (mode == 0) {
        wire = in.rest();
    } else if (mode == 1) {
        expected = build(in, wire);
    } else {
        expected = seal_pieces(in, wire);
    }

    receiver stream(false, 0);
    plan.run(wire.data(), wire.size(), [&](const uint8_t* piece, size_t n) { return stream.feed(piece, n); });
    receiver placed(true, headroom);
    plan.run(wire.data(), wire.size(), [&](const uint8_t* piece, size_t n) { return placed.feed(piece, n); });
    DK_FUZZ_CHECK(placed.failed() == stream.failed());
    DK_FUZZ_CHECK(placed.events() == stream.events());
    if (!checked) return 0;

    // Payload of the chunks opened in the failing call is never delivered, so a
    // failed stream shows a prefix of what came before the bad chunk.
    const auto& got = stream.events();
    DK_FUZZ_CHECK(got.size() <= expected.events.size());
    DK_FUZZ_CHECK(std::equal(got.begin(), got.end(), expected.events.begin()));
    if (stream.failed()) {
        DK_FUZZ_CHECK(expected.error);
    } else {
        DK_FUZZ_CHECK(!expected.error);
        DK_FUZZ_CHECK(got.size() == expected.events.size());
    }
    return 0;
}
