// The local SOCKS5 listener (RFC 1928; with socks_user/socks_pass set, RFC 1929
// username/password is required): CONNECT requests become sessions, UDP ASSOCIATE
// requests become UDP associations.
#pragma once
#include <uv.h>

#include <cstdint>

struct dk_client;

// Binds and listens on a numeric address (port 0: the system picks one; the log
// line "SOCKS5 listening on <address>" shows it). *listener receives the handle.
// 0, or a libuv error after an ERR line.
int dk_socks5_listen(dk_client* client, const char* host, uint16_t port, uv_tcp_t** listener);
