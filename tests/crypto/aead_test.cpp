/*
 * Checks the AEAD layer against known answers from fixtures. dk_derive_key turns a psk and salt
 * into a key, and dk_aead_seal and dk_aead_open seal and open one message under a key and nonce. A
 * sealed message is the plaintext length plus DK_TAG_SIZE. Opening returns -1 on any change to the
 * bytes, nonce, key or length. Every test starts libsodium in SetUp through init_sodium.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/crypto.h"
#include "crypto/fixtures/known_answers.h"
#include "crypto/stream_util.h"

namespace ka = known_answers;

namespace {

class Aead : public ::testing::Test {
protected:
    void SetUp() override { init_sodium(); }
};

TEST_F(Aead, DerivedKeysMatchArgon2idFromAnotherImplementation) {
    struct Case {
        const char* name;
        const char* psk;
        const uint8_t* salt;
        const uint8_t* key;
    };
    const Case cases[] = {
        {"ascii psk", ka::kPsk, ka::kSaltA, ka::kKeyPskSaltA},
        {"same psk, other salt", ka::kPsk, ka::kSaltB, ka::kKeyPskSaltB},
        {"psk with bytes outside ascii, 0xff included", ka::kPskNonAscii, ka::kSaltA, ka::kKeyNonAsciiSaltA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t key[DK_KEY_SIZE];
        // Filled with 0xee first, so a derive that leaves the key unwritten cannot pass the
        // compare.
        std::memset(key, 0xee, sizeof key);
        ASSERT_EQ(dk_derive_key(c.psk, c.salt, key), 0);
        EXPECT_EQ(bytes(key, key + DK_KEY_SIZE), bytes(c.key, c.key + DK_KEY_SIZE));
    }
}

TEST_F(Aead, SealMatchesAesGcmFromAnotherImplementation) {
    bytes out(sizeof ka::kAeadPlain + DK_TAG_SIZE);
    size_t out_len = 0;
    ASSERT_EQ(
        dk_aead_seal(out.data(), &out_len, ka::kAeadPlain, sizeof ka::kAeadPlain, ka::kAeadNonce, ka::kKeyPskSaltA), 0);
    EXPECT_EQ(out_len, sizeof ka::kAeadSealed);
    EXPECT_EQ(out, bytes(std::begin(ka::kAeadSealed), std::end(ka::kAeadSealed)));
}

TEST_F(Aead, OnlyTheFirstSixteenKeyBytesMatter) {
    uint8_t key[DK_KEY_SIZE];
    std::memcpy(key, ka::kKeyPskSaltA, sizeof key);
    // Bytes 16 onward are flipped and the seal still matches the fixture, so only the first 16 key
    // bytes reach the cipher.
    for (size_t i = 16; i < DK_KEY_SIZE; ++i) key[i] ^= 0x5a;
    bytes out(sizeof ka::kAeadSealed);
    size_t out_len = 0;
    ASSERT_EQ(dk_aead_seal(out.data(), &out_len, ka::kAeadPlain, sizeof ka::kAeadPlain, ka::kAeadNonce, key), 0);
    EXPECT_EQ(out, bytes(std::begin(ka::kAeadSealed), std::end(ka::kAeadSealed)));
}

TEST_F(Aead, OpenRecoversTheKnownPlaintext) {
    bytes out(sizeof ka::kAeadPlain, 0);
    size_t out_len = 0;
    ASSERT_EQ(
        dk_aead_open(out.data(), &out_len, ka::kAeadSealed, sizeof ka::kAeadSealed, ka::kAeadNonce, ka::kKeyPskSaltA),
        0);
    EXPECT_EQ(out_len, sizeof ka::kAeadPlain);
    EXPECT_EQ(out, bytes(std::begin(ka::kAeadPlain), std::end(ka::kAeadPlain)));
}

TEST_F(Aead, OpenFailsOnAnyFlippedBitAndOnWrongInputs) {
    const bytes good(std::begin(ka::kAeadSealed), std::end(ka::kAeadSealed));
    bytes out(good.size());
    size_t out_len = 0;
    // Each single-bit change anywhere in the ciphertext or tag must be rejected.
    for (size_t bit = 0; bit < 8 * good.size(); ++bit) {
        SCOPED_TRACE(bit);
        bytes bad = good;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_EQ(dk_aead_open(out.data(), &out_len, bad.data(), bad.size(), ka::kAeadNonce, ka::kKeyPskSaltA), -1);
    }

    uint8_t next_nonce[DK_NONCE_SIZE];
    std::memcpy(next_nonce, ka::kAeadNonce, sizeof next_nonce);
    // The nonce one past the fixture's, by sodium_increment's little-endian count.
    sodium_increment(next_nonce, sizeof next_nonce);
    EXPECT_EQ(dk_aead_open(out.data(), &out_len, good.data(), good.size(), next_nonce, ka::kKeyPskSaltA), -1);
    EXPECT_EQ(dk_aead_open(out.data(), &out_len, good.data(), good.size(), ka::kAeadNonce, ka::kKeyPskSaltB), -1);
    // A length one short of a tag cannot hold any message.
    EXPECT_EQ(dk_aead_open(out.data(), &out_len, good.data(), DK_TAG_SIZE - 1, ka::kAeadNonce, ka::kKeyPskSaltA), -1);
}

TEST_F(Aead, EmptyMessageIsATagAlone) {
    uint8_t sealed[DK_TAG_SIZE];
    // Starts at 99 so the seal must overwrite it with the tag length.
    size_t len = 99;
    ASSERT_EQ(dk_aead_seal(sealed, &len, nullptr, 0, ka::kAeadNonce, ka::kKeyPskSaltA), 0);
    EXPECT_EQ(len, DK_TAG_SIZE);
    uint8_t unused[1];
    // Opening a lone tag gives a length of zero; flipping one of its bits then makes it fail.
    ASSERT_EQ(dk_aead_open(unused, &len, sealed, sizeof sealed, ka::kAeadNonce, ka::kKeyPskSaltA), 0);
    EXPECT_EQ(len, 0u);
    sealed[0] ^= 1;
    EXPECT_EQ(dk_aead_open(unused, &len, sealed, sizeof sealed, ka::kAeadNonce, ka::kKeyPskSaltA), -1);
}

}  // namespace
