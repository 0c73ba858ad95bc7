// One tunnel per accepted client connection: the record, its stages, and the
// operations other modules call.
#pragma once
#include <sys/socket.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"
#include "metrics/metrics.h"
#include "obfs/obfs.h"
#include "protocol/protocol.h"
#include "resolver/resolver.h"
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

// A write to the client or the target; owns buf.base (malloc'd), or, when `block` is
// set, the write block (util/relay_block.h) that buf lies in. req.data is the
// back-pointer to the tunnel.
struct dk_write_request {
    uv_write_t req;
    uv_buf_t buf;
    uint8_t* block;
    size_t capacity;  // the block's, for dk_write_block_put
};
// A shutdown of the target's write side; carries the tunnel id only, never a pointer.
struct dk_shutdown_request {
    uv_shutdown_t req;
    uint64_t id;
};
void dk_record_free(dk_write_request* record) noexcept;
void dk_record_free(dk_shutdown_request* record) noexcept;

struct dk_server_tunnel;
struct dk_udp_association;
struct dk_user;

// The request a tunnel serves now, for its counters and its access line
// (tunnel/report.cpp). Opened when a request is read, closed when it ends.
struct dk_request_record {
    uint64_t started_ms;  // loop time when it was read
    uint64_t up;          // payload bytes client to target
    uint64_t down;        // payload bytes target to client
    dk_metrics_command command;
    dk_request_outcome result;  // the first cause recorded; ok unless one was
    bool open;
    bool result_set;
};

// What a tunnel asks of its UDP association. src/udp provides the table and the
// accept step hands it to each tunnel, as it does the obfuscator, so that the
// tunnel code knows the association only through it.
struct dk_tunnel_udp_ops {
    // Opens the association and sets tunnel->udp; without a socket it stays null,
    // and every frame is then refused with the send-error line.
    void (*start)(dk_server_tunnel* tunnel);
    // Handles `count` frames lying back to back in `data`. The caller keeps data and
    // sizes. Returns whether the tunnel still exists.
    bool (*handle_frames)(dk_server_tunnel* tunnel, const uint8_t* data, uint32_t count, const int32_t* sizes);
    // Lets go of the association (teardown) and clears tunnel->udp.
    void (*release)(dk_server_tunnel* tunnel);
};

// Allocated zero-filled by the accept step, which sets id, incoming, the two
// streams, obfs and udp_ops. Everything else starts zero. Owned by the tunnel code until
// dk_server_tunnel_close_all.
struct dk_server_tunnel {
    uint64_t id;
    dk_server_tunnel_stage stage;  // changed only by dk_server_tunnel_set_stage
    uv_tcp_t* incoming;
    uv_timer_t* timer;
    dk_cipher_stream* encrypt_stream;
    dk_cipher_stream* decrypt_stream;
    char host[256];
    uint16_t port;  // host byte order
    char user[256];
    dk_outgoing_stage outgoing_stage;  // changed only by dk_server_tunnel_set_outgoing_stage
    uv_tcp_t* outgoing;
    // The tunnel's one lookup in flight, not owned. It stays set after the request
    // that started it is let go (stage back to INIT), so that no new request starts
    // before it ends; teardown detaches it.
    dk_resolve_request* dns_request;
    dk_buffer* pending_data;
    dk_obfs* obfs;
    dk_write_request* outgoing_write;  // not owned
    dk_write_request* incoming_write;  // not owned
    // Set by a final reply (client_input.cpp); never cleared: that reply's write completion ends the tunnel.
    bool aborted;
    // Set by a CONNECT_REUSE request (client_input.cpp); never cleared.
    bool reused_enabled;
    // Set by the first chunk that opens (client_input.cpp), before the replay check; never cleared.
    bool salt_checked;
    // Set by dk_server_tunnel_read_client; cleared by dk_server_tunnel_pause_client and the probe hand-over.
    bool incoming_reading;
    // Set while the client's input is being read (client_input.cpp), for the check
    // that nothing reads it again from inside.
    bool in_client_input;
    // Set by the UDP command and the first target bytes relayed (send_target_bytes_to_client in to_client.cpp); cleared by each connect request.
    bool reply_sent;
    // Set by a connect request ending in an EOF chunk or an EOF while connecting; cleared by on_connect.
    bool client_eof_received_before_outgoing_connected;
    dk_udp_association* udp;           // UDP stage only: socket, name cache (src/udp), set and cleared through udp_ops
    const dk_tunnel_udp_ops* udp_ops;  // set by the accept step, with obfs; not owned
    // Raw client bytes kept until the client authenticates, when a probe reaction
    // other than close is configured (src/tunnel/probe.cpp); owned.
    dk_buffer* probe_input;

    // PROXY protocol on the listener (src/tunnel/proxy_header.cpp).
    // Set by the accept step when a header must come first; cleared once it is read.
    bool proxy_pending;
    // The start of a header that has not arrived whole yet; owned.
    dk_buffer* proxy_input;
    // The client's connection as the header gave it, when it gave addresses; owned.
    // From then on its source is the client's address in every log line and hand-over.
    struct dk_proxy_header* proxied;
    // Metrics and the access line (tunnel/report.cpp).
    dk_metrics_user* metrics_user;  // set when the tunnel authenticates; whose per-user counters it moves
    bool counted_open;              // counted in tunnels_open by dk_server_tunnel_start
    dk_request_record request;
    // Several users (src/users); all zero when the server has one key. The user whose
    // key opened the tunnel and that counts it (null: none, or refused), its place in
    // that user's list of open tunnels, why every request is refused (null: none), and
    // the sides (by dk_user_direction) that stopped reading until the user's rate allows.
    dk_user* key_user;
    dk_server_tunnel* user_prev;
    dk_server_tunnel* user_next;
    const char* refusal;
    bool rate_wait[2];
    // The user whose own `listen` port accepted the tunnel (null: the main port): only
    // that user's key is tried. Set by the accept step; the text lives as long as the process.
    const char* port_user;
    // The metrics record of the user whose key opened the tunnel (null: the main key's),
    // set with the key, before any limit is applied: refusals count under that user too.
    dk_metrics_user* key_metrics;
    // `key_threads`: the derivation of the receiving key on the thread pool, with the
    // client's first bytes, while reading waits (tunnel/keys_ahead.cpp); not owned.
    struct dk_server_key_job* key_job;
};

void dk_server_tunnel_log(uint64_t id, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void dk_server_tunnel_log_verbose(uint64_t id, const char* format, ...) __attribute__((format(printf, 2, 3)));

// `key_threads` (tunnel/keys_ahead.cpp). Gives the calling thread's loop its stock
// of sending keys, made ahead on the thread pool; nothing without the setting.
void dk_server_keys_start(uv_loop_t* loop);
// Gives a new tunnel's sending stream a key from that stock, when one is ready.
void dk_server_keys_supply(dk_server_tunnel* tunnel);

// Starts the handshake timer and reading from the client.
void dk_server_tunnel_start(dk_server_tunnel* tunnel);

// Seals (bytes may be null: the end-of-stream chunk), obfuscates and writes to the
// client. The caller keeps its bytes. Returns the new tracked write request (when
// the client took every byte at once: the one still tracked, or a shared record the
// caller must not touch), or null when the bytes could not be sealed or written: the
// tunnel has then been torn down and the caller must not touch it again.
dk_write_request* dk_server_tunnel_send_to_client(dk_server_tunnel* tunnel, const uint8_t* bytes, size_t length);

// The client's address: the one place it is taken from. 0, or a libuv error code.
int dk_server_tunnel_peer_address(const dk_server_tunnel* tunnel, sockaddr_storage* address);

// The user's bucket has refilled: the side `direction` (a dk_user_direction) reads
// again if nothing else holds it. May tear the tunnel down.
void dk_server_tunnel_rate_resume(dk_server_tunnel* tunnel, int direction);

// Tears the tunnel down; it no longer exists afterwards.
void dk_server_tunnel_close_all(dk_server_tunnel* tunnel);
// Closes the target side and returns the tunnel to INIT.
void dk_server_tunnel_close_outgoing(dk_server_tunnel* tunnel);

// Payload relayed for the tunnel's user and its request (the UDP relay's datagrams included).
void dk_server_tunnel_count_bytes(dk_server_tunnel* tunnel, dk_metrics_direction direction, uint64_t bytes);
