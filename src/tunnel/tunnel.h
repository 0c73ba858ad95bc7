// One tunnel per accepted client connection: the record, its stages, and the
// operations other modules call.
#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"
#include "obfs/obfs.h"
#include "protocol/protocol.h"
#include "util/buffer.h"
#include "util/lifetime.h"

// What the client stream is expected to carry next.
enum dk_server_tunnel_stage : uint32_t {
    DK_SERVER_TUNNEL_STAGE_INIT = 0,        // waiting for a request header; left by a batch of >= 3 bytes
    DK_SERVER_TUNNEL_STAGE_CONNECTING = 1,  // request read; target being looked up / connected
    DK_SERVER_TUNNEL_STAGE_CONNECTED = 2,   // relaying both ways; left when the target side closes (reuse)
    DK_SERVER_TUNNEL_STAGE_UDP = 3,         // a UDP association for the rest of the tunnel's life
};

// Where the target connection stands.
enum dk_outgoing_stage : uint32_t {
    DK_OUTGOING_STAGE_NONE = 0,
    DK_OUTGOING_STAGE_RESOLVING = 1,
    DK_OUTGOING_STAGE_CONNECTING = 2,
    DK_OUTGOING_STAGE_CONNECTED = 3,
    DK_OUTGOING_STAGE_WRITE_CLOSED = 4,  // write side towards the target shut down
    DK_OUTGOING_STAGE_READ_CLOSED = 5,   // target sent end of stream (reuse tunnels only)
    DK_OUTGOING_STAGE_CLOSED = 6,
};

// Bytes queued towards one client that it has not taken yet. Over it, the tunnel
// takes no new request, target reads stay paused and UDP datagrams are dropped.
inline constexpr size_t DK_CLIENT_WRITE_QUEUE_LIMIT = 1 << 20;
// Client payload kept for a target that is still being looked up or connected:
// at this size the client is paused until the connect completes.
inline constexpr size_t DK_PENDING_DATA_LIMIT = 1 << 20;

// A write to the client or the target; owns buf.base (malloc'd). req.data is the
// back-pointer to the tunnel.
struct dk_write_request {
    uv_write_t req;
    uv_buf_t buf;
};
// A host-name lookup. req.data is the back-pointer to the tunnel; the same record
// is the argument of a c-ares lookup. Every record holds one of the resolver's
// process-wide lookup places from dk_resolve_request_new until it is freed.
struct dk_resolve_request {
    uv_getaddrinfo_t req;
};
// A lookup record whose req.data is `owner`; null when the process-wide lookup cap
// is reached or memory is short.
dk_resolve_request* dk_resolve_request_new(void* owner);
// A shutdown of the target's write side; carries the tunnel id only, never a pointer.
struct dk_shutdown_request {
    uv_shutdown_t req;
    uint64_t id;
};
void dk_record_free(dk_write_request* record) noexcept;
void dk_record_free(dk_resolve_request* record) noexcept;
void dk_record_free(dk_shutdown_request* record) noexcept;

struct dk_udp_association;

// Allocated zero-filled by the accept step, which sets id, incoming, the two
// streams and obfs. Everything else starts zero. Owned by the tunnel code until
// dk_server_tunnel_close_all.
struct dk_server_tunnel {
    uint64_t id;
    uint32_t stage;  // dk_server_tunnel_stage
    uv_tcp_t* incoming;
    uv_timer_t* timer;
    dk_cipher_stream* encrypt_stream;
    dk_cipher_stream* decrypt_stream;
    char host[256];
    uint16_t port;  // host byte order
    char user[256];
    uint32_t outgoing_stage;  // dk_outgoing_stage
    uv_tcp_t* outgoing;
    // The tunnel's one lookup in flight, not owned. It stays set after the request
    // that started it is let go (stage back to INIT), so that no new request starts
    // before it ends; teardown detaches it.
    dk_resolve_request* dns_request;
    dk_buffer* pending_data;
    dk_obfs* obfs;
    dk_write_request* outgoing_write;  // not owned
    dk_write_request* incoming_write;  // not owned
    bool aborted;
    bool reused_enabled;
    bool salt_checked;
    bool incoming_reading;
    bool reply_sent;
    bool client_eof_received_before_outgoing_connected;
    dk_udp_association* udp;  // UDP stage only: socket, name cache (src/udp)
    // Raw client bytes kept until the client authenticates, when a probe reaction
    // other than close is configured (src/tunnel/probe.cpp); owned.
    dk_buffer* probe_input;
};

void dk_server_tunnel_log(uint64_t id, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void dk_server_tunnel_log_verbose(uint64_t id, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Starts the handshake timer and reading from the client.
void dk_server_tunnel_start(dk_server_tunnel* tunnel);

// Seals (bytes may be null: the end-of-stream chunk), obfuscates and writes to the
// client. The caller keeps its bytes. Returns the new tracked write request (when
// the client took every byte at once: the one still tracked, or a shared record the
// caller must not touch), or null when the bytes could not be sealed or written: the
// tunnel has then been torn down and the caller must not touch it again.
dk_write_request* dk_server_tunnel_send_to_client(dk_server_tunnel* tunnel, const uint8_t* bytes, size_t length);

// Tears the tunnel down; it no longer exists afterwards.
void dk_server_tunnel_close_all(dk_server_tunnel* tunnel);
// Closes the target side and returns the tunnel to INIT.
void dk_server_tunnel_close_outgoing(dk_server_tunnel* tunnel);
