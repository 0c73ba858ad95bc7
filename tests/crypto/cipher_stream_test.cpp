/*
 * Tests the cipher stream that turns bytes into a salted, chunked, padded AEAD wire format and
 * back. As these tests lay it out, the wire starts with a DK_SALT_SIZE salt. Each chunk is a
 * 23-byte sealed header carrying padding length P and payload length N, then the sealed payload,
 * with the first chunk's padding mixed among its sealed bytes; a zero-length chunk is a header
 * alone. Known-answer tests compare against fixture bytes, and peer_writer builds hand-made and
 * hostile streams. Later tests check the in-place open and seal_into against the copying open and
 * the allocating seal.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"
#include "crypto/fixtures/known_answers.h"
#include "crypto/stream_util.h"

namespace ka = known_answers;

namespace {

// Slice [from, to) of a fixture; a fixture's Bounds array holds, from index 1 on, the wire offset
// where each chunk ends.
bytes fixture(const uint8_t* data, size_t from, size_t to) { return bytes(data + from, data + to); }

class CipherStream : public ::testing::Test {
protected:
    void SetUp() override { init_sodium(); }
};

// --- Known answers: our sealer and opener against bytes made by another implementation.

TEST_F(CipherStream, FirstChunkWithGivenPaddingMatchesKnownWire) {
    stream_ptr s = make_stream(ka::kPsk);
    // The pad length equals the given padding, so seal_with uses those exact bytes and, with the
    // fixed salt, the wire is deterministic.
    s->pad_size = sizeof ka::kGivenPadding;
    const bytes first(std::begin(ka::kGivenPaddingFirst), std::end(ka::kGivenPaddingFirst));
    uint8_t* out = nullptr;
    size_t out_length = 0;
    ASSERT_EQ(dk_cipher_stream_seal_with(s.get(), ka::kGivenPaddingSalt, ka::kGivenPadding, first.data(), first.size(),
                                         &out, &out_length),
              DK_ENCRYPT_RESULT_OK);
    const bytes wire(out, out + out_length);
    std::free(out);
    EXPECT_EQ(wire, fixture(ka::kGivenPaddingWire, 0, ka::kGivenPaddingBounds[1]));

    // seal_bytes carries on from the state seal_with left, so the second chunk must match the
    // fixture's next segment.
    const sealed_result second = seal_bytes(s.get(), {'s', 'e', 'c', 'o', 'n', 'd'});
    ASSERT_EQ(second.rc, DK_ENCRYPT_RESULT_OK);
    EXPECT_EQ(second.wire, fixture(ka::kGivenPaddingWire, ka::kGivenPaddingBounds[1], ka::kGivenPaddingBounds[2]));
}

// The server's answer to a ping: salt, header (P 300, N 1), 300 bytes of padding
// whose bits come from the unseeded rand(), the sealed byte, interleaved: 356 bytes.
TEST_F(CipherStream, FirstMessageOfAServerStreamMatchesKnownWire) {
    stream_ptr s = make_stream(ka::kPsk);
    s->pad_size = 300;
    const uint8_t reply = 0x01;
    std::srand(1);  // the state an unseeded process starts in
    uint8_t* out = nullptr;
    size_t out_length = 0;
    ASSERT_EQ(dk_cipher_stream_seal_with(s.get(), ka::kWorkedSalt, nullptr, &reply, 1, &out, &out_length),
              DK_ENCRYPT_RESULT_OK);
    const bytes wire(out, out + out_length);
    std::free(out);
    // 16 salt + 23 header + 300 padding + 1 payload byte + 16 tag = 356.
    ASSERT_EQ(wire.size(), 356u);
    EXPECT_EQ(wire, fixture(ka::kWorkedWire, 0, ka::kWorkedBounds[1]));

    const sealed_result next = seal_bytes(s.get(), {'o', 'k'});
    EXPECT_EQ(next.wire, fixture(ka::kWorkedWire, ka::kWorkedBounds[1], ka::kWorkedBounds[2]));
}

TEST_F(CipherStream, OpensAPeerStreamMadeByAnotherImplementation) {
    stream_ptr s = make_stream(ka::kPsk);
    // The first call stops at the zero-length chunk with ZERO_CHUNK, delivering what came before
    // it and keeping the rest in the stream.
    const opened first = open_bytes(s.get(), ka::kPeerWire, sizeof ka::kPeerWire);
    // Padding in a later chunk, reserved bytes set, a zero-length chunk claiming padding.
    EXPECT_EQ(first.rc, DK_ENCRYPT_RESULT_ZERO_CHUNK);
    EXPECT_EQ(first.payload, bytes(std::begin(ka::kPeerBeforeZero), std::end(ka::kPeerBeforeZero)));
    EXPECT_EQ(first.sizes,
              std::vector<int32_t>(std::begin(ka::kPeerSizesBeforeZero), std::end(ka::kPeerSizesBeforeZero)));
    EXPECT_FALSE(dk_cipher_stream_input_empty(s.get()));

    // No new bytes: this call works through what the stream kept after the zero-length chunk.
    const opened rest = open_bytes(s.get(), nullptr, 0);
    EXPECT_EQ(rest.rc, DK_ENCRYPT_RESULT_OK);
    EXPECT_EQ(rest.payload, bytes(std::begin(ka::kPeerAfterZero), std::end(ka::kPeerAfterZero)));
    EXPECT_TRUE(dk_cipher_stream_input_empty(s.get()));
}

TEST_F(CipherStream, OpensTheKnownServerMessages) {
    struct Case {
        const char* name;
        const uint8_t* wire;
        size_t size;
        bytes payload;
        std::vector<int32_t> sizes;
    };
    const Case cases[] = {
        {"given padding",
         ka::kGivenPaddingWire,
         sizeof ka::kGivenPaddingWire,
         [] {
             bytes p(std::begin(ka::kGivenPaddingFirst), std::end(ka::kGivenPaddingFirst));
             p.insert(p.end(), {'s', 'e', 'c', 'o', 'n', 'd'});
             return p;
         }(),
         {1000, 6}},
        {"ping answer", ka::kWorkedWire, sizeof ka::kWorkedWire, {0x01, 'o', 'k'}, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream_ptr s = make_stream(ka::kPsk);
        const opened r = open_bytes(s.get(), c.wire, c.size);
        EXPECT_EQ(r.rc, DK_ENCRYPT_RESULT_OK);
        EXPECT_EQ(r.payload, c.payload);
        EXPECT_EQ(r.sizes, c.sizes);
        // Each of the two data chunks counts 2 on the nonce, giving 4.
        EXPECT_EQ(nonce_value(s.get()), 4u);
    }
}

// The test peer below writes hostile streams; first make sure it writes the layout right.
TEST_F(CipherStream, TestPeerWritesTheKnownPeerStream) {
    peer_writer peer(ka::kPsk, ka::kPeerSalt);
    const bytes before(std::begin(ka::kPeerBeforeZero), std::end(ka::kPeerBeforeZero));
    const bytes padding1 = pattern(260, 91, 5);
    const bytes padding3 = {0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    // chunk takes the payload, then optionally P, the padding bytes, a header version and two
    // reserved bytes. header(P, N) writes a header with no payload, here a zero-length chunk
    // claiming 7 bytes of padding.
    peer.chunk(bytes(before.begin(), before.begin() + 100), 260, &padding1);
    peer.chunk(bytes(before.begin() + 100, before.begin() + 2100));
    peer.chunk(bytes(before.begin() + 2100, before.end()), 5, &padding3, 4, 0xab, 0xcd);
    peer.header(7, 0);
    peer.chunk(bytes(std::begin(ka::kPeerAfterZero), std::end(ka::kPeerAfterZero)));
    EXPECT_EQ(peer.wire, bytes(std::begin(ka::kPeerWire), std::end(ka::kPeerWire)));
}

// --- Open: hostile and partial input.

// One call of a scenario: feed wire bytes [previous cut, cut) and expect `rc` with
// `chunks` data chunks delivered.
struct step {
    // Wire offset this call reads up to; kAll reads to the end, so a second kAll step feeds no new
    // bytes.
    size_t cut;
    int rc;
    size_t chunks;
};
constexpr size_t kAll = SIZE_MAX;

struct scenario {
    bytes wire;
    std::vector<step> steps;
    bytes payload;  // everything the steps deliver, in order
};

const char* const kPeerPsk = "hostile peer psk";
const uint8_t kPeerSalt[DK_SALT_SIZE] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// A single 50-byte chunk with the top bit of one byte flipped, counted from the end: 1 is the last
// tag byte, DK_TAG_SIZE + 1 the last payload byte.
scenario flipped(size_t from_end) {
    peer_writer p(kPeerPsk, kPeerSalt);
    p.chunk(pattern(50, 1, 0));
    p.wire[p.wire.size() - from_end] ^= 0x80;
    return {p.wire, {{kAll, DK_ENCRYPT_RESULT_ERROR, 0}}, {}};
}

TEST_F(CipherStream, OpenHandlesHostileAndPartialInput) {
    struct Case {
        const char* name;
        std::function<scenario()> make;
    };
    const Case cases[] = {
        {"flipped bit in a header tag",
         [] {
             peer_writer p(kPeerPsk, kPeerSalt);
             p.chunk(pattern(50, 1, 0));
             // The last byte of the sealed header, its tag's last byte.
             p.wire[DK_SALT_SIZE + DK_SEALED_HEADER_SIZE - 1] ^= 0x01;
             return scenario{p.wire, {{kAll, DK_ENCRYPT_RESULT_ERROR, 0}}, {}};
         }},
        {"flipped bit in a payload tag", [] { return flipped(1); }},
        {"flipped bit in a payload byte", [] { return flipped(DK_TAG_SIZE + 1); }},
        {"good chunk, then a bad one in the same call: nothing delivered",
         [] {
             peer_writer p(kPeerPsk, kPeerSalt);
             p.chunk(pattern(50, 1, 0));
             p.chunk(pattern(50, 2, 0));
             // The second chunk's failure also withholds the first chunk's payload from the same
             // call.
             p.wire.back() ^= 0x01;
             return scenario{p.wire, {{kAll, DK_ENCRYPT_RESULT_ERROR, 0}}, {}};
         }},
        {"header version 5",
         [] {
             peer_writer p(kPeerPsk, kPeerSalt);
             p.chunk(pattern(50, 1, 0), 0, nullptr, 5);
             return scenario{p.wire, {{kAll, DK_ENCRYPT_RESULT_ERROR, 0}}, {}};
         }},
        {"header version 5 on a zero-length chunk",
         [] {
             peer_writer p(kPeerPsk, kPeerSalt);
             p.header(0, 0, 5);
             return scenario{p.wire, {{kAll, DK_ENCRYPT_RESULT_ERROR, 0}}, {}};
         }},
        {"chunk under a skipped nonce",
         [] {
             peer_writer p(kPeerPsk, kPeerSalt);
             // The peer spends a nonce the receiver never sees, so the next chunk is sealed under
             // a nonce the receiver does not expect.
             p.skip_nonce();
             p.chunk(pattern(50, 1, 0));
             return scenario{p.wire, {{kAll, DK_ENCRYPT_RESULT_ERROR, 0}}, {}};
         }},
        {"reserved bytes set: accepted",
         [] {
             peer_writer p(kPeerPsk, kPeerSalt);
             // Reserved header bytes are not checked by the receiver.
             p.chunk(pattern(50, 1, 0), 0, nullptr, 4, 0xff, 0x01);
             return scenario{p.wire, {{kAll, DK_ENCRYPT_RESULT_OK, 1}}, pattern(50, 1, 0)};
         }},
        {"later chunk with padding: accepted, padding skipped",
         [] {
             peer_writer p(kPeerPsk, kPeerSalt);
             p.chunk(pattern(30, 1, 0));
             // Padding of 511 in a later chunk is skipped, and the two payloads arrive back to
             // back.
             p.chunk(pattern(300, 3, 1), 511);
             bytes all = pattern(30, 1, 0);
             const bytes second = pattern(300, 3, 1);
             all.insert(all.end(), second.begin(), second.end());
             return scenario{p.wire, {{kAll, DK_ENCRYPT_RESULT_OK, 2}}, all};
         }},
        {"zero-length chunk claiming padding takes 23 bytes",
         [] {
             peer_writer p(kPeerPsk, kPeerSalt);
             // With P 500 and N 0 only the 23 header bytes are consumed; the following data chunk
             // opens on the next call.
             p.header(500, 0);
             p.chunk(pattern(20, 1, 0));
             return scenario{
                 p.wire, {{kAll, DK_ENCRYPT_RESULT_ZERO_CHUNK, 0}, {kAll, DK_ENCRYPT_RESULT_OK, 1}}, pattern(20, 1, 0)};
         }},
        {"data, zero-length chunk, data: the zero chunk ends the call",
         [] {
             peer_writer p(kPeerPsk, kPeerSalt);
             p.chunk(pattern(20, 1, 0));
             p.header(0, 0);
             p.chunk(pattern(20, 1, 0));
             bytes twice = pattern(20, 1, 0);
             twice.insert(twice.end(), twice.begin(), twice.end());
             return scenario{p.wire, {{kAll, DK_ENCRYPT_RESULT_ZERO_CHUNK, 1}, {kAll, DK_ENCRYPT_RESULT_OK, 1}}, twice};
         }},
        {"header alone, then the rest of its chunk",
         [] {
             peer_writer p(kPeerPsk, kPeerSalt);
             // Cut after the header, then one byte short of the end: both calls wait, and the last
             // byte completes the chunk.
             p.chunk(pattern(100, 1, 0), 300);
             return scenario{p.wire,
                             {{DK_SALT_SIZE + DK_SEALED_HEADER_SIZE, DK_ENCRYPT_RESULT_NEED_MORE, 0},
                              {p.wire.size() - 1, DK_ENCRYPT_RESULT_NEED_MORE, 0},
                              {kAll, DK_ENCRYPT_RESULT_OK, 1}},
                             pattern(100, 1, 0)};
         }},
        {"salt plus 22 bytes",
         [] {
             peer_writer p(kPeerPsk, kPeerSalt);
             p.chunk(pattern(5, 1, 0));
             return scenario{p.wire,
                             {{DK_SALT_SIZE + 22, DK_ENCRYPT_RESULT_NEED_MORE, 0}, {kAll, DK_ENCRYPT_RESULT_OK, 1}},
                             pattern(5, 1, 0)};
         }},
        {"largest chunk a peer can describe",
         [] {
             peer_writer p(kPeerPsk, kPeerSalt);
             // A peer may describe up to 65535 bytes of payload and of padding in one chunk,
             // beyond the 16383 a sealer writes.
             p.chunk(pattern(65535, 7, 1), 65535);
             return scenario{p.wire, {{kAll, DK_ENCRYPT_RESULT_OK, 1}}, pattern(65535, 7, 1)};
         }},
        {"huge P and N claimed, little data",
         [] {
             peer_writer p(kPeerPsk, kPeerSalt);
             p.header(65535, 65535);
             // Only 100 of the 65535 + 65535 + tag bytes announced arrive, so the stream waits
             // rather than failing.
             p.wire.resize(p.wire.size() + 100, 0x42);
             return scenario{p.wire, {{kAll, DK_ENCRYPT_RESULT_NEED_MORE, 0}}, {}};
         }},
        {"huge P and N claimed, then filled with junk",
         [] {
             peer_writer p(kPeerPsk, kPeerSalt);
             p.header(65535, 65535);
             const size_t header_end = p.wire.size();
             // The full claimed length in junk: the stream waits up to the final byte, and only
             // then does the check fail.
             p.wire.resize(header_end + 65535 + 65535 + DK_TAG_SIZE, 0x42);
             return scenario{p.wire,
                             {{header_end + 100, DK_ENCRYPT_RESULT_NEED_MORE, 0},
                              {p.wire.size() - 1, DK_ENCRYPT_RESULT_NEED_MORE, 0},
                              {kAll, DK_ENCRYPT_RESULT_ERROR, 0}},
                             {}};
         }},
        {"junk after the salt",
         [] {
             // A salt followed by 184 zero bytes: the header cannot authenticate.
             bytes wire(kPeerSalt, kPeerSalt + DK_SALT_SIZE);
             wire.resize(200, 0x00);
             return scenario{wire, {{kAll, DK_ENCRYPT_RESULT_ERROR, 0}}, {}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const scenario sc = c.make();
        // A fresh receiver for each case, fed the steps in order.
        stream_ptr s = make_stream(kPeerPsk);
        bytes delivered;
        size_t from = 0;
        for (size_t i = 0; i < sc.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const step& st = sc.steps[i];
            // min keeps kAll at the wire's end, and from moves forward, so each step feeds only
            // its own new bytes.
            const size_t to = std::min(st.cut, sc.wire.size());
            const opened r = open_bytes(s.get(), sc.wire.data() + from, to - from);
            from = to;
            EXPECT_EQ(r.rc, st.rc);
            EXPECT_EQ(r.sizes.size(), st.chunks);
            if (st.chunks == 0) {
                // A step that delivers no chunk must also hand back no output.
                EXPECT_TRUE(r.nothing_out);
            }
            delivered.insert(delivered.end(), r.payload.begin(), r.payload.end());
        }
        EXPECT_EQ(delivered, sc.payload);
    }
}

TEST_F(CipherStream, OpenWithWrongPskFails) {
    peer_writer p(kPeerPsk, kPeerSalt);
    p.chunk(pattern(10, 1, 0));
    stream_ptr s = make_stream("another psk");
    EXPECT_EQ(open_bytes(s.get(), p.wire).rc, DK_ENCRYPT_RESULT_ERROR);
}

TEST_F(CipherStream, SaltIsTakenOnlyOnceMoreThanSixteenBytesArrived) {
    peer_writer p(kPeerPsk, kPeerSalt);
    p.chunk(pattern(10, 1, 0));
    stream_ptr s = make_stream(kPeerPsk);
    const uint8_t zero_key[DK_KEY_SIZE] = {};

    // Exactly the salt's 16 bytes: the salt is not taken yet and state stays 0.
    EXPECT_EQ(open_bytes(s.get(), p.wire.data(), DK_SALT_SIZE).rc, DK_ENCRYPT_RESULT_NEED_MORE);
    EXPECT_EQ(s->state, 0u);
    EXPECT_EQ(bytes(s->key, s->key + DK_KEY_SIZE), bytes(zero_key, zero_key + DK_KEY_SIZE));

    // One byte more and the stream takes the salt, moves to state 1 and derives its key.
    EXPECT_EQ(open_bytes(s.get(), p.wire.data() + DK_SALT_SIZE, 1).rc, DK_ENCRYPT_RESULT_NEED_MORE);
    EXPECT_EQ(s->state, 1u);
    EXPECT_EQ(bytes(s->salt, s->salt + DK_SALT_SIZE), bytes(kPeerSalt, kPeerSalt + DK_SALT_SIZE));
    EXPECT_NE(bytes(s->key, s->key + DK_KEY_SIZE), bytes(zero_key, zero_key + DK_KEY_SIZE));

    // Up to 22 bytes of header: still nothing opened, nonce untouched.
    EXPECT_EQ(open_bytes(s.get(), p.wire.data() + DK_SALT_SIZE + 1, 21).rc, DK_ENCRYPT_RESULT_NEED_MORE);
    EXPECT_EQ(nonce_value(s.get()), 0u);
    // A whole header without its payload opens but does not step the nonce.
    EXPECT_EQ(open_bytes(s.get(), p.wire.data() + DK_SALT_SIZE + 22, 1).rc, DK_ENCRYPT_RESULT_NEED_MORE);
    EXPECT_EQ(nonce_value(s.get()), 0u);
}

// Every way a network could cut a two-chunk stream into two reads.
TEST_F(CipherStream, EverySplitPointOfATwoChunkStreamDeliversTheSame) {
    const bytes wire(std::begin(ka::kGivenPaddingWire), std::end(ka::kGivenPaddingWire));
    bytes expected(std::begin(ka::kGivenPaddingFirst), std::end(ka::kGivenPaddingFirst));
    expected.insert(expected.end(), {'s', 'e', 'c', 'o', 'n', 'd'});
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        stream_ptr s = make_stream(ka::kPsk);
        const opened a = open_bytes(s.get(), wire.data(), cut);
        const opened b = open_bytes(s.get(), wire.data() + cut, wire.size() - cut);
        // The first read yields the 1000-byte chunk only if the cut reaches that chunk's end;
        // otherwise everything comes from the second read.
        const int first_rc = cut < ka::kGivenPaddingBounds[1] ? DK_ENCRYPT_RESULT_NEED_MORE : DK_ENCRYPT_RESULT_OK;
        ASSERT_EQ(a.rc, first_rc);
        // When the first read took every byte, the second has nothing and reports NEED_MORE.
        ASSERT_EQ(b.rc, cut == wire.size() ? DK_ENCRYPT_RESULT_NEED_MORE : DK_ENCRYPT_RESULT_OK);
        bytes got = a.payload;
        got.insert(got.end(), b.payload.begin(), b.payload.end());
        std::vector<int32_t> sizes = a.sizes;
        sizes.insert(sizes.end(), b.sizes.begin(), b.sizes.end());
        ASSERT_EQ(got, expected);
        ASSERT_EQ(sizes, (std::vector<int32_t>{1000, 6}));
        ASSERT_TRUE(dk_cipher_stream_input_empty(s.get()));
    }
}

TEST_F(CipherStream, OneByteAtATimeDeliversEachChunkOnItsLastByte) {
    const bytes wire(std::begin(ka::kPeerWire), std::end(ka::kPeerWire));
    stream_ptr s = make_stream(ka::kPsk);
    bytes got;
    std::vector<size_t> ends;
    for (size_t i = 0; i < wire.size(); ++i) {
        const opened r = open_bytes(s.get(), &wire[i], 1);
        ASSERT_NE(r.rc, DK_ENCRYPT_RESULT_ERROR);
        // Any result other than NEED_MORE, ZERO_CHUNK included, marks the byte that finished a
        // chunk.
        if (r.rc != DK_ENCRYPT_RESULT_NEED_MORE) ends.push_back(i + 1);
        got.insert(got.end(), r.payload.begin(), r.payload.end());
    }
    EXPECT_EQ(ends, std::vector<size_t>(std::begin(ka::kPeerBounds) + 1, std::end(ka::kPeerBounds)));
    bytes expected(std::begin(ka::kPeerBeforeZero), std::end(ka::kPeerBeforeZero));
    expected.insert(expected.end(), std::begin(ka::kPeerAfterZero), std::end(ka::kPeerAfterZero));
    EXPECT_EQ(got, expected);
}

// Reads of any size over a long stream: the payload comes out whole and in order, the
// caller's bytes are never written, and between calls the stream keeps at most the
// unfinished chunk (nothing at all when the reads end on a chunk boundary).
TEST_F(CipherStream, ReceiveBufferHoldsOnlyTheUnfinishedChunk) {
    stream_ptr sender = make_stream("tail psk");
    // 200000 bytes make 12 full chunks of 16383 and one of 3404.
    const bytes data = pattern(200000, 13, 7);  // 13 chunks, the first one padded
    const sealed_result sealed = seal_bytes(sender.get(), data);
    ASSERT_EQ(sealed.rc, DK_ENCRYPT_RESULT_OK);
    // The largest unfinished chunk: a full payload, 39 bytes of header and tag, and the largest
    // padding of 511.
    const uint64_t most = DK_MAX_CHUNK_PAYLOAD + 39 + 511;
    // 16422 is exactly one full unpadded chunk (16383 + 39) and 16423 one byte past it; the other
    // sizes cut chunks at varied points.
    const size_t read_sizes[] = {1, 17, 40, 5000, 16422, 16423, 65536, 262144};
    for (size_t read_size : read_sizes) {
        SCOPED_TRACE(read_size);
        stream_ptr s = make_stream("tail psk");
        bytes got;
        for (size_t at = 0; at < sealed.wire.size(); at += read_size) {
            const size_t n = std::min(read_size, sealed.wire.size() - at);
            const bytes read(sealed.wire.begin() + at, sealed.wire.begin() + at + n);
            const bytes before = read;
            uint8_t* out = nullptr;
            size_t out_length = 0;
            const int rc = dk_cipher_stream_open(s.get(), read.data(), n, &out, &out_length, nullptr, nullptr);
            ASSERT_NE(rc, DK_ENCRYPT_RESULT_ERROR);
            ASSERT_EQ(read, before);
            if (out != nullptr) got.insert(got.end(), out, out + out_length);
            std::free(out);
            if (s->recv_buffer != nullptr) {
                ASSERT_GT(s->recv_buffer->size, 0u);
                ASSERT_LE(s->recv_buffer->size, most);
                // At most one whole chunk, padded, besides what it holds.
                ASSERT_LE(s->recv_buffer->capacity, s->recv_buffer->size + DK_MAX_CHUNK_PAYLOAD + 39 + 511);
            }
        }
        EXPECT_EQ(got, data);
        // The reads end on the stream's last byte, so nothing is held and the buffer is gone.
        EXPECT_EQ(s->recv_buffer, nullptr);
        EXPECT_TRUE(dk_cipher_stream_input_empty(s.get()));
    }
}

// Flipping any single byte of a first chunk either breaks it or lands in padding the
// receiver skips; which one tells whether the interleave is undone at the right bytes.
TEST_F(CipherStream, OnlyPaddingBytesMayChangeUnnoticed) {
    // After salt and header come P = 40 padding bytes and L = 26 sealed bytes, mixed together.
    constexpr size_t P = 40, N = 10, L = N + DK_TAG_SIZE;
    peer_writer p(kPeerPsk, kPeerSalt);
    p.chunk(pattern(N, 1, 0), P);
    const size_t region = DK_SALT_SIZE + DK_SEALED_HEADER_SIZE;
    ASSERT_EQ(p.wire.size(), region + P + L);
    for (size_t at = 0; at < p.wire.size(); ++at) {
        SCOPED_TRACE(at);
        bytes bad = p.wire;
        bad[at] ^= 0x10;
        bool padding = false;
        // Worked for P 40 and L 26, counting from the end of the header: offset 0 is sealed, 1
        // padding, 30 padding (past L), 40 padding, 41 sealed. That gives 26 sealed and 40 padding
        // offsets in all.
        if (at >= region && at < region + P) padding = (at - region) % 2 == 1 || at - region >= L;
        if (at >= region + P) padding = (at - region - P) % 2 == 0 && at - region - P < P;
        stream_ptr s = make_stream(kPeerPsk);
        const opened r = open_bytes(s.get(), bad);
        EXPECT_EQ(r.rc, padding ? DK_ENCRYPT_RESULT_OK : DK_ENCRYPT_RESULT_ERROR);
        if (padding) {
            EXPECT_EQ(r.payload, pattern(N, 1, 0));
        }
    }
}

// --- Seal.

TEST_F(CipherStream, SealSizesAndChunking) {
    constexpr uint16_t kPad = 300;
    struct Case {
        const char* name;
        bool keyed_first;
        size_t length;
        size_t wire_size;
        std::vector<int32_t> chunks;
    };
    const Case cases[] = {
        {"nothing, fresh: salt and a zero-length chunk", false, 0, 16 + 23, {}},
        {"nothing, keyed: a zero-length chunk", true, 0, 23, {}},
        {"one byte, fresh", false, 1, 16 + kPad + 1 + 39, {1}},
        {"16383, keyed: one chunk", true, 16383, 16383 + 39, {16383}},
        {"16384, keyed: two chunks", true, 16384, 16383 + 39 + 1 + 39, {16383, 1}},
        {"40000, fresh", false, 40000, 16 + kPad + (16383 + 39) * 2 + (7234 + 39), {16383, 16383, 7234}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream_ptr sender = make_stream("size psk");
        stream_ptr receiver = make_stream("size psk");
        sender->pad_size = kPad;
        // Sealing and opening three bytes first moves salt and padding out of the way and keeps
        // the receiver in step.
        if (c.keyed_first) {
            const sealed_result first = seal_bytes(sender.get(), {1, 2, 3});
            ASSERT_EQ(open_bytes(receiver.get(), first.wire).rc, DK_ENCRYPT_RESULT_OK);
        }
        const bytes data = pattern(c.length, 11, 3);
        const sealed_result r = seal_bytes(sender.get(), data);
        ASSERT_EQ(r.rc, DK_ENCRYPT_RESULT_OK);
        EXPECT_EQ(r.wire.size(), c.wire_size);
        const opened o = open_bytes(receiver.get(), r.wire);
        // An empty seal is a lone zero-length chunk, which the receiver reports as ZERO_CHUNK.
        EXPECT_EQ(o.rc, c.length == 0 ? DK_ENCRYPT_RESULT_ZERO_CHUNK : DK_ENCRYPT_RESULT_OK);
        EXPECT_EQ(o.sizes, c.chunks);
        EXPECT_EQ(o.payload, data);
        EXPECT_TRUE(dk_cipher_stream_input_empty(receiver.get()));
    }
}

TEST_F(CipherStream, SealChunkTakesAtMostOneChunk) {
    stream_ptr s = make_stream("chunk psk");
    const bytes data = pattern(DK_MAX_CHUNK_PAYLOAD + 1, 1, 0);
    // Junk output values show that the refused call resets both outputs.
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    size_t out_length = 5;
    EXPECT_EQ(dk_cipher_stream_seal_chunk(s.get(), data.data(), data.size(), &out, &out_length),
              DK_ENCRYPT_RESULT_ERROR);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_length, 0u);
    // The refused seal leaves the stream unkeyed, in state 0.
    EXPECT_EQ(s->state, 0u);

    ASSERT_EQ(dk_cipher_stream_seal_chunk(s.get(), data.data(), DK_MAX_CHUNK_PAYLOAD, &out, &out_length),
              DK_ENCRYPT_RESULT_OK);
    // A fresh stream's single chunk also carries the salt and the padding.
    EXPECT_EQ(out_length, DK_SALT_SIZE + s->pad_size + DK_MAX_CHUNK_PAYLOAD + 39);
    stream_ptr receiver = make_stream("chunk psk");
    const opened o = open_bytes(receiver.get(), out, out_length);
    std::free(out);
    EXPECT_EQ(o.sizes, std::vector<int32_t>{DK_MAX_CHUNK_PAYLOAD});
}

TEST_F(CipherStream, NonceCountsTwoPerDataChunkAndOnePerZeroChunk) {
    stream_ptr sender = make_stream("nonce psk");
    stream_ptr receiver = make_stream("nonce psk");
    bytes wire;
    for (const bytes& data : {pattern(5, 1, 0), pattern(1, 1, 0), pattern(700, 1, 0), bytes{}}) {
        const sealed_result r = seal_bytes(sender.get(), data);
        wire.insert(wire.end(), r.wire.begin(), r.wire.end());
    }
    // Data chunks of 5, 1 and 700 bytes count 2 each and the empty seal 1: 7 in all.
    EXPECT_EQ(nonce_value(sender.get()), 7u);
    const opened o = open_bytes(receiver.get(), wire);
    EXPECT_EQ(o.rc, DK_ENCRYPT_RESULT_ZERO_CHUNK);
    EXPECT_EQ(o.sizes, (std::vector<int32_t>{5, 1, 700}));
    EXPECT_EQ(nonce_value(receiver.get()), 7u);
}

// Each smallest data chunk is 40 bytes: the list of sizes must hold one per 40 bytes.
TEST_F(CipherStream, ManySmallestChunksInOneCall) {
    stream_ptr sender = make_stream("small psk");
    stream_ptr receiver = make_stream("small psk");
    // One byte is sealed and opened first, so each of the 100 that follow carries no salt or
    // padding and takes 1 + 39 = 40 bytes.
    ASSERT_EQ(open_bytes(receiver.get(), seal_bytes(sender.get(), {0}).wire).rc, DK_ENCRYPT_RESULT_OK);
    bytes wire;
    bytes expected;
    for (int i = 0; i < 100; ++i) {
        const sealed_result r = seal_bytes(sender.get(), {static_cast<uint8_t>(i)});
        wire.insert(wire.end(), r.wire.begin(), r.wire.end());
        expected.push_back(static_cast<uint8_t>(i));
    }
    ASSERT_EQ(wire.size(), 100u * 40);
    const opened o = open_bytes(receiver.get(), wire);
    EXPECT_EQ(o.rc, DK_ENCRYPT_RESULT_OK);
    EXPECT_EQ(o.payload, expected);
    EXPECT_EQ(o.sizes, std::vector<int32_t>(100, 1));
}

TEST_F(CipherStream, EachStreamDrawsItsOwnSaltAndPadSize) {
    stream_ptr a = make_stream("psk");
    stream_ptr b = make_stream("psk");
    const sealed_result wa = seal_bytes(a.get(), {1});
    const sealed_result wb = seal_bytes(b.get(), {1});
    // Two streams on the same psk draw different salts and so derive different keys.
    EXPECT_NE(bytes(wa.wire.begin(), wa.wire.begin() + 16), bytes(wb.wire.begin(), wb.wire.begin() + 16));
    EXPECT_NE(bytes(a->key, a->key + DK_KEY_SIZE), bytes(b->key, b->key + DK_KEY_SIZE));
    for (int i = 0; i < 200; ++i) {
        stream_ptr s = make_stream("psk");
        // Pad sizes fall in 256..511.
        ASSERT_GE(s->pad_size, 256);
        ASSERT_LE(s->pad_size, 511);
    }
}

}  // namespace

// Opening where the bytes lie gives what the copying open gives, for reads of any
// size, with and without room in front of the read, across the salt, the padded first
// chunk and a zero-length chunk with more chunks behind it. Payloads borrowed from the
// block lie inside it, and the read bytes after the payloads are left for the stream.
TEST_F(CipherStream, InPlaceOpeningMatchesTheCopyingOpenForAnyReadSize) {
    stream_ptr sender = make_stream("in place");
    const bytes before = pattern(50000, 7, 3);
    const bytes after = pattern(150001, 13, 1);
    bytes wire = seal_bytes(sender.get(), before).wire;
    const bytes zero = seal_bytes(sender.get(), {}).wire;
    const bytes rest = seal_bytes(sender.get(), after).wire;
    wire.insert(wire.end(), zero.begin(), zero.end());
    wire.insert(wire.end(), rest.begin(), rest.end());

    // Every call's payload and sizes, end-of-stream chunks marked as "|", and what the
    // stream held after it.
    struct trace {
        bytes payload;
        std::vector<int32_t> sizes;
    };
    // ZERO_CHUNK is recorded as -1 among the sizes, so both paths must meet zero-length chunks at
    // the same places.
    const auto record = [](trace& t, int rc, const uint8_t* out, size_t out_length, const int32_t* sizes,
                           uint32_t count) {
        ASSERT_NE(rc, DK_ENCRYPT_RESULT_ERROR);
        if (out_length > 0) t.payload.insert(t.payload.end(), out, out + out_length);
        t.sizes.insert(t.sizes.end(), sizes, sizes + count);
        if (rc == DK_ENCRYPT_RESULT_ZERO_CHUNK) t.sizes.push_back(-1);
    };
    // `scatter`: payloads are left where they opened and put together from their offsets.
    const struct {
        size_t read;
        size_t headroom;
        bool scatter;
    } cases[] = {{1, 64, false},
                 {23, 0, true},
                 {977, 17 * 1024, false},
                 {16422, 17 * 1024, true},
                 {16429, 0, false},
                 {65536, 17 * 1024, true},
                 {262144, 17 * 1024, false},
                 {wire.size(), 17 * 1024, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "read " << c.read << ", headroom " << c.headroom << ", scatter "
                                        << c.scatter);
        // Both receivers see the same reads: the copying open serves as the reference for the
        // in-place one.
        stream_ptr copying = make_stream("in place");
        stream_ptr in_place = make_stream("in place");
        trace want;
        trace got;
        // The block has room in front of each read, and the in-place open is told how many bytes
        // that room holds.
        bytes block(c.headroom + c.read);
        for (size_t at = 0; at < wire.size(); at += c.read) {
            const size_t n = std::min(c.read, wire.size() - at);
            bool more = true;
            // A zero-length chunk ends a call, so empty calls follow while the stream still holds
            // input; 4 bounds the loop.
            for (int call = 0; more && call < 4; ++call) {
                const opened r = open_bytes(copying.get(), call == 0 ? wire.data() + at : nullptr, call == 0 ? n : 0);
                record(want, r.rc, r.payload.data(), r.payload.size(), r.sizes.data(),
                       static_cast<uint32_t>(r.sizes.size()));
                more = r.rc == DK_ENCRYPT_RESULT_ZERO_CHUNK && !dk_cipher_stream_input_empty(copying.get());
            }
            std::memcpy(block.data() + c.headroom, wire.data() + at, n);
            more = true;
            for (int call = 0; more && call < 4; ++call) {
                uint8_t* out = nullptr;
                bool owned = false;
                size_t out_length = 0;
                uint32_t count = 0;
                int32_t* sizes = nullptr;
                int32_t* offsets = nullptr;
                const int rc = dk_cipher_stream_open_in_place(
                    in_place.get(), call == 0 ? block.data() + c.headroom : nullptr, call == 0 ? n : 0, c.headroom,
                    &out, &owned, &out_length, &count, &sizes, c.scatter ? &offsets : nullptr);
                // A payload the caller does not own must lie inside the block, headroom included.
                if (!owned && out != nullptr) {
                    EXPECT_GE(out, block.data());
                    EXPECT_LE(out + out_length, block.data() + c.headroom + n);
                }
                bytes pieces;
                if (offsets != nullptr) {
                    // Scattered payloads are never owned; each offset counts from out, and the
                    // pieces laid end to end must come to out_length.
                    EXPECT_FALSE(owned);
                    for (uint32_t i = 0; i < count; ++i) {
                        ASSERT_LE(out + offsets[i] + sizes[i], block.data() + c.headroom + n);
                        pieces.insert(pieces.end(), out + offsets[i], out + offsets[i] + sizes[i]);
                    }
                    ASSERT_EQ(pieces.size(), out_length);
                }
                record(got, rc, offsets != nullptr ? pieces.data() : out, out_length, sizes, count);
                std::free(offsets);
                if (owned) std::free(out);
                std::free(sizes);
                more = rc == DK_ENCRYPT_RESULT_ZERO_CHUNK && !dk_cipher_stream_input_empty(in_place.get());
            }
            // After every read both streams must hold the same number of bytes.
            ASSERT_EQ(dk_cipher_stream_held(in_place.get()), dk_cipher_stream_held(copying.get()));
        }
        bytes expected = before;
        expected.insert(expected.end(), after.begin(), after.end());
        EXPECT_EQ(want.payload, expected);
        EXPECT_EQ(got.payload, want.payload);
        EXPECT_EQ(got.sizes, want.sizes);
        EXPECT_TRUE(dk_cipher_stream_input_empty(in_place.get()));
    }
}

// Sealing into a caller's block writes what the allocating seal writes, in the room
// dk_cipher_stream_sealed_size announces.
TEST_F(CipherStream, SealIntoMatchesTheAllocatingSeal) {
    // Lengths of 0, 1, one full chunk, one byte over it (two chunks) and a long run.
    for (const size_t n : {size_t{0}, size_t{1}, DK_MAX_CHUNK_PAYLOAD, DK_MAX_CHUNK_PAYLOAD + 1, size_t{262144}}) {
        SCOPED_TRACE(n);
        const uint8_t salt[DK_SALT_SIZE] = {9};
        const bytes padding(511, 0x5a);
        stream_ptr a = make_stream("into");
        stream_ptr b = make_stream("into");
        // Same pad size, salt and padding on both streams, so every chunk after these first seals
        // is identical.
        b->pad_size = a->pad_size;
        const bytes data = pattern(n, 3, 1);
        // Both streams keyed with the same salt, so their chunks can be compared.
        uint8_t* first = nullptr;
        size_t first_length = 0;
        ASSERT_EQ(dk_cipher_stream_seal_with(a.get(), salt, padding.data(), nullptr, 0, &first, &first_length), 0);
        std::free(first);
        ASSERT_EQ(dk_cipher_stream_seal_with(b.get(), salt, padding.data(), nullptr, 0, &first, &first_length), 0);
        std::free(first);
        const bytes want = seal_bytes(a.get(), data).wire;
        // One byte more than sealed_size announces, set to 0xee, to catch any write past the room.
        bytes got(dk_cipher_stream_sealed_size(b.get(), n) + 1, 0xee);
        size_t got_length = 0;
        ASSERT_EQ(dk_cipher_stream_seal_into(b.get(), data.data(), n, got.data(), &got_length), DK_ENCRYPT_RESULT_OK);
        // The written length must equal the announced size exactly.
        EXPECT_EQ(got_length, got.size() - 1);
        EXPECT_EQ(got.back(), 0xee);
        got.resize(got_length);
        EXPECT_EQ(got, want);
    }
}
