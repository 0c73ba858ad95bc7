// The client side of one encrypted connection to drelk-server: the TCP connection,
// the salt and chunk stream in both directions and the HTTP disguise (request head
// out, "101" head stripped in). What travels inside is in protocol/protocol.h.
//
// A tunnel has one holder at a time (a session, the idle pool, a UDP association,
// the ping). The holder gets the tunnel's events through a table of callbacks and
// may close the tunnel, or hand it to another holder, from inside any of them.
#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>

struct dk_client_tunnel;
struct dk_key_stock;

enum dk_client_tunnel_error : int {
    DK_CLIENT_TUNNEL_CONNECT_FAILED = 1,  // the TCP connection to the server failed
    DK_CLIENT_TUNNEL_SERVER_CLOSED,       // the server ended the TCP connection
    DK_CLIENT_TUNNEL_READ_FAILED,         // a read error (reset, ...)
    DK_CLIENT_TUNNEL_WRITE_FAILED,
    DK_CLIENT_TUNNEL_DECRYPT_FAILED,  // the server's bytes do not open with our PSK
    DK_CLIENT_TUNNEL_OBFS_FAILED,     // no HTTP head where one was expected
};
const char* dk_client_tunnel_error_text(dk_client_tunnel_error error);

struct dk_client_tunnel_events {
    // Plaintext of `count` chunks back to back (sizes[i] bytes each). `data` is
    // malloc'd and passes to the callee; `sizes` is valid during the call only.
    void (*on_data)(void* holder, dk_client_tunnel* tunnel, uint8_t* data, size_t length, const int32_t* sizes,
                    uint32_t count);
    // The server's end-of-stream chunk.
    void (*on_eof)(void* holder, dk_client_tunnel* tunnel);
    // Every write issued so far has completed.
    void (*on_writes_done)(void* holder, dk_client_tunnel* tunnel);
    // The tunnel failed; it is closed as soon as this returns (the holder may close
    // it itself too). `status` is the libuv error, if any.
    void (*on_closed)(void* holder, dk_client_tunnel* tunnel, dk_client_tunnel_error error, int status);
};

struct dk_client_tunnel_settings {
    const struct sockaddr* server;  // numeric address to connect to
    const char* server_host;        // as configured, for the disguise's Host line
    const char* psk;
    bool http_obfs;
    // Sending keys made ahead for `psk`, or null: the first seal then derives its own.
    dk_key_stock* keys = nullptr;
};

// Starts connecting. Returns null (after an ERR line) when the connect cannot even
// be issued. Data may be sent at once: libuv writes it when the connection is up.
dk_client_tunnel* dk_client_tunnel_open(uv_loop_t* loop, const dk_client_tunnel_settings* settings);
void dk_client_tunnel_set_holder(dk_client_tunnel* tunnel, const dk_client_tunnel_events* events, void* holder);
// Seals `length` bytes (0: the end-of-stream chunk) into chunks of at most 16383
// bytes and writes them. 0, or a negative value when nothing could be sealed or
// written (close the tunnel then). Later write failures arrive through on_closed.
int dk_client_tunnel_send(dk_client_tunnel* tunnel, const uint8_t* data, size_t length);
// Exactly one chunk (a UDP frame): at most 16383 bytes.
int dk_client_tunnel_send_chunk(dk_client_tunnel* tunnel, const uint8_t* data, size_t length);
// Stops / restarts reading from the server (flow control).
void dk_client_tunnel_pause(dk_client_tunnel* tunnel);
void dk_client_tunnel_resume(dk_client_tunnel* tunnel);
// Closes the connection; the holder must not touch the tunnel afterwards.
void dk_client_tunnel_close(dk_client_tunnel* tunnel);

// For an idle tunnel, which the server sends nothing on: whether its connection is
// still open, asked of the socket itself, so that an end of stream or a reset that
// has arrived but not yet been read through the loop counts too. Any byte waiting
// (out of protocol on an idle tunnel) counts as not open; a tunnel still connecting
// counts as open.
bool dk_client_tunnel_idle_open(const dk_client_tunnel* tunnel);

uint64_t dk_client_tunnel_id(const dk_client_tunnel* tunnel);
const char* dk_client_tunnel_tag(const dk_client_tunnel* tunnel);
// Bytes queued for the server and not yet written.
size_t dk_client_tunnel_queued(const dk_client_tunnel* tunnel);
