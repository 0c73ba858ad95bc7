// The local HTTP/1.1 proxy port: a CONNECT request becomes a session as a SOCKS5
// CONNECT does; an absolute-URI request ("GET http://host/path") is forwarded
// through a tunnel in origin form, one exchange per request, and the application's
// connection stays open for its next request where the response allows it. With
// http_user/http_pass set, Basic credentials in Proxy-Authorization are required.
#pragma once
#include <uv.h>

#include <cstdint>

struct dk_client;

// Binds and listens on a numeric address (port 0: the system picks one; the log
// line "HTTP proxy listening on <address>" shows it). *listener receives the handle.
// 0, or a libuv error after an ERR line.
int dk_http_proxy_listen(dk_client* client, const char* host, uint16_t port, uv_tcp_t** listener);
