// A user name and password that a local listener asks its clients for, kept as a
// digest and compared in constant time; and the warning for open listeners.
#pragma once
#include <sodium.h>
#include <sys/socket.h>

#include <string_view>

struct dk_client_credentials {
    bool required;  // false: anyone may connect
    unsigned char digest[crypto_generichash_BYTES];
};

// Requires `user` and `pass` from now on (both empty: nothing is required).
void dk_client_credentials_set(dk_client_credentials* credentials, std::string_view user, std::string_view pass);
// Whether `user` and `pass` are the required ones; the time taken does not depend on
// how much of them is right.
bool dk_client_credentials_match(const dk_client_credentials* credentials, std::string_view user,
                                 std::string_view pass);

// A WARN line when a listener bound to a non-loopback address asks for no
// credentials: anyone who reaches it may use it. `what` names the listener and
// `setting` the keys that would close it.
void dk_client_warn_if_open(const char* what, const struct sockaddr* bound, const dk_client_credentials* credentials,
                            const char* setting);
