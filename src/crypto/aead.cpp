// Key derivation and the AES-128-GCM operations the chunk stream is made of: one-shot
// calls, and a context keyed once per stream with only the nonce changing per message.
#include <openssl/evp.h>
#include <sodium.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>

#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"

namespace {

constexpr unsigned long long kPwhashOpslimit = 3;
constexpr size_t kPwhashMemlimit = 8192;  // the smallest libsodium accepts
constexpr size_t kCipherKeySize = 16;     // AES-128 uses the first half of the derived key

struct cipher_ctx_deleter {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_deleter>;

struct cipher_deleter {
    void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
};

// The cipher is fetched from the default provider once: an implicit fetch inside
// every init costs a provider look-up per AEAD message, which shows on small chunks.
// Falls back to the built-in name if the fetch fails.
const EVP_CIPHER* aes_128_gcm() {
    static const std::unique_ptr<EVP_CIPHER, cipher_deleter> fetched{EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr)};
    return fetched ? fetched.get() : EVP_aes_128_gcm();
}

}  // namespace

namespace {
// Atomic: every worker of the server derives keys, and the client on libuv's
// thread pool too (crypto/key_stock.h).
std::atomic<uint64_t> g_derivations{0};
}  // namespace

uint64_t dk_derive_key_count() { return g_derivations.load(std::memory_order_relaxed); }

int dk_derive_key(const char* psk, const uint8_t* salt, uint8_t* key) {
    g_derivations.fetch_add(1, std::memory_order_relaxed);
    static_assert(DK_SALT_SIZE == crypto_pwhash_SALTBYTES);
    static_assert(kCipherKeySize <= DK_KEY_SIZE);
    const int rc = crypto_pwhash(key, DK_KEY_SIZE, psk, std::strlen(psk), salt, kPwhashOpslimit, kPwhashMemlimit,
                                 crypto_pwhash_ALG_ARGON2ID13);
    return rc == 0 ? 0 : -1;
}

EVP_CIPHER_CTX* dk_aead_context_new(const uint8_t* key) {
    cipher_ctx_ptr ctx{EVP_CIPHER_CTX_new()};
    if (!ctx) return nullptr;
    if (EVP_EncryptInit_ex(ctx.get(), aes_128_gcm(), nullptr, nullptr, nullptr) != 1) return nullptr;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(DK_NONCE_SIZE), nullptr) != 1)
        return nullptr;
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nullptr) != 1) return nullptr;
    return ctx.release();
}

void dk_aead_context_free(EVP_CIPHER_CTX* ctx) { EVP_CIPHER_CTX_free(ctx); }

void dk_crypto_warm_up() {
    const uint8_t key[DK_KEY_SIZE]{};
    dk_aead_context_free(dk_aead_context_new(key));
}

// Both directions use the AES encryption schedule set up once by the key; a new
// message only sets the nonce (and the direction), which also resets the GHASH state.
int dk_aead_seal_with(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* nonce) {
    if (in_len > static_cast<size_t>(INT_MAX)) return -1;  // EVP lengths are int
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1) != 1) return -1;
    int written = 0;
    if (in_len > 0 && EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(in_len)) != 1) return -1;
    int final_len = 0;
    if (EVP_EncryptFinal_ex(ctx, out + written, &final_len) != 1) return -1;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(DK_TAG_SIZE), out + in_len) != 1) return -1;
    return 0;
}

int dk_aead_open_with(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* nonce) {
    if (in_len < DK_TAG_SIZE || in_len - DK_TAG_SIZE > static_cast<size_t>(INT_MAX)) return -1;
    const size_t plain_len = in_len - DK_TAG_SIZE;
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 0) != 1) return -1;
    // The tag is read before the update: `out` may be `in` itself.
    uint8_t tag[DK_TAG_SIZE];
    std::memcpy(tag, in + plain_len, DK_TAG_SIZE);
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(DK_TAG_SIZE), tag) != 1) return -1;
    int written = 0;
    if (plain_len > 0 && EVP_DecryptUpdate(ctx, out, &written, in, static_cast<int>(plain_len)) != 1) return -1;
    int final_len = 0;
    return EVP_DecryptFinal_ex(ctx, out + written, &final_len) >= 1 ? 0 : -1;
}

int dk_aead_seal(uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len, const uint8_t* nonce,
                 const uint8_t* key) {
    cipher_ctx_ptr ctx{dk_aead_context_new(key)};
    if (!ctx || dk_aead_seal_with(ctx.get(), out, in, in_len, nonce) != 0) return -1;
    *out_len = in_len + DK_TAG_SIZE;
    return 0;
}

int dk_aead_open(uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len, const uint8_t* nonce,
                 const uint8_t* key) {
    cipher_ctx_ptr ctx{dk_aead_context_new(key)};
    if (!ctx || dk_aead_open_with(ctx.get(), out, in, in_len, nonce) != 0) return -1;
    *out_len = in_len - DK_TAG_SIZE;
    return 0;
}
