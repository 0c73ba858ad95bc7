// The SOCKS5 wire formats, for socks5.cpp and its tests.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

enum dk_socks5_parse_result : int {
    DK_SOCKS5_NEED_MORE = 0,
    DK_SOCKS5_OK = 1,
    DK_SOCKS5_BAD = -1,          // not SOCKS version 5, or malformed
    DK_SOCKS5_BAD_ADDRESS = -2,  // unknown address type (reply 8)
};

inline constexpr uint8_t DK_SOCKS5_CMD_CONNECT = 1;
inline constexpr uint8_t DK_SOCKS5_CMD_UDP_ASSOCIATE = 3;
inline constexpr uint8_t DK_SOCKS5_REP_SUCCEEDED = 0;
inline constexpr uint8_t DK_SOCKS5_REP_FAILURE = 1;
inline constexpr uint8_t DK_SOCKS5_REP_NOT_ALLOWED = 2;  // connection not allowed by ruleset
inline constexpr uint8_t DK_SOCKS5_REP_COMMAND_NOT_SUPPORTED = 7;
inline constexpr uint8_t DK_SOCKS5_REP_ADDRESS_NOT_SUPPORTED = 8;

// 5, N, N methods. *no_auth: whether method 0 is among them.
dk_socks5_parse_result dk_socks5_parse_greeting(const uint8_t* data, size_t length, size_t* consumed, bool* no_auth);

inline constexpr uint8_t DK_SOCKS5_METHOD_NONE = 0;
inline constexpr uint8_t DK_SOCKS5_METHOD_PASSWORD = 2;  // RFC 1929
inline constexpr uint8_t DK_SOCKS5_METHOD_UNACCEPTABLE = 0xff;

// RFC 1929: 1, ULEN, user, PLEN, password. The views point into `data`.
struct dk_socks5_password {
    const char* user;
    size_t user_length;
    const char* pass;
    size_t pass_length;
};
dk_socks5_parse_result dk_socks5_parse_password(const uint8_t* data, size_t length, size_t* consumed,
                                                dk_socks5_password* out);

struct dk_socks5_request {
    uint8_t command;
    uint8_t address_type;  // 1 IPv4, 3 name, 4 IPv6
    char host[256];        // the name, or the address as text
    uint16_t port;
};
// 5, command, 0, address type, address, port.
dk_socks5_parse_result dk_socks5_parse_request(const uint8_t* data, size_t length, size_t* consumed,
                                               dk_socks5_request* out);
// 5, rep, 0, then `bound` (IPv4 or IPv6; 0.0.0.0:0 when null). `out` holds 22
// bytes; returns the length.
size_t dk_socks5_build_reply(uint8_t rep, const struct sockaddr* bound, uint8_t* out);
