/*
 * Keeps only a libsodium generic-hash digest of a listener's configured user and password.
 * dk_client_credentials_set must fill it before use; dk_client_credentials_match then hashes what
 * a client sends the same way and compares the two digests with sodium_memcmp, which takes the
 * same time wherever they differ. An empty pair means no credentials are asked.
 * dk_client_warn_if_open logs when such a listener is bound to an address outside loopback.
 */
#include "client/credentials.h"

#include <netinet/in.h>

#include <cstdint>

#include "client/io.h"
#include "log/log.h"

namespace {

// The user's length goes in first, so that no other split of the same bytes gives
// the same digest.
void digest_of(std::string_view user, std::string_view pass, unsigned char* out) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
    // Example: "ab" with "c" and "a" with "bc" hash the same three bytes but start with lengths 2
    // and 1, so their digests differ. The length is in host byte order, which is enough because
    // digests are compared only within one process.
    const uint64_t length = user.size();
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&length), sizeof length);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(user.data()), user.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(pass.data()), pass.size());
    crypto_generichash_final(&state, out, crypto_generichash_BYTES);
}

bool is_loopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* a4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(a4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr) && a6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace

void dk_client_credentials_set(dk_client_credentials* credentials, std::string_view user, std::string_view pass) {
    *credentials = {};
    // Credentials are asked if either value is set; dk_client_config_check is where a half-set
    // pair is refused.
    credentials->required = !user.empty() || !pass.empty();
    if (credentials->required) digest_of(user, pass, credentials->digest);
}

bool dk_client_credentials_match(const dk_client_credentials* credentials, std::string_view user,
                                 std::string_view pass) {
    if (!credentials->required) return true;
    unsigned char digest[crypto_generichash_BYTES];
    digest_of(user, pass, digest);
    return sodium_memcmp(digest, credentials->digest, sizeof digest) == 0;
}

void dk_client_warn_if_open(const char* what, const sockaddr* bound, const dk_client_credentials* credentials,
                            const char* setting) {
    // Stays silent when credentials are asked or the listener is bound to a loopback address.
    if (credentials->required || is_loopback(bound)) return;
    char text[64];
    dk_log("client_main", DK_LOG_WARN,
           "%s listens on %s without credentials: anyone who can reach it may use it (set %s)", what,
           dk_client_address_text(bound, text), setting);
}
