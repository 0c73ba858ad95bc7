// Shared between the files of the tunnel module (and its tests); not part of the
// module's public face.
#pragma once
#include <cstdlib>
#include <memory>

#include "tunnel/tunnel.h"
#include "util/malloc_ptr.h"


inline constexpr uint64_t DK_HANDSHAKE_TIMEOUT_MS = 10000;
inline constexpr uint64_t DK_IDLE_TIMEOUT_MS = 3600000;
inline constexpr uint64_t DK_OUTGOING_CLOSED_TIMEOUT_MS = 180000;

// The only writers of the two stages. A change the tables in stage.cpp do not list
// is a fault: it asserts in a debug build, and is logged at ERR and applied all the
// same in a release build, so that the tunnel goes on as it would have.
void dk_server_tunnel_set_stage(dk_server_tunnel* tunnel, dk_server_tunnel_stage next);
void dk_server_tunnel_set_outgoing_stage(dk_server_tunnel* tunnel, dk_outgoing_stage next);
// Stage INIT (stage.cpp): whether the tunnel may take its next request now. A lookup left
// running by the previous request must end first (one lookup per tunnel), and the
// bytes queued towards the client must be under DK_CLIENT_WRITE_QUEUE_LIMIT.
bool dk_server_tunnel_ready_for_request(dk_server_tunnel* tunnel);
// Called where a tunnel in INIT may have become ready: reads from the client when
// ready, pauses it otherwise. With `read_buffered`, also reads the requests the client
// sent before the pause, still sealed in the stream; only from a completion, never
// from inside the client's input (asserted). Returns whether the tunnel exists.
[[nodiscard]] bool dk_server_tunnel_next_request(dk_server_tunnel* tunnel, bool read_buffered);

// A write request owning `bytes` (malloc'd), to be handed to uv_write; its req.data is
// still null. Returns null when out of memory, having freed the bytes. Freed by
// dk_record_free (the bytes with it).
dk_write_request* dk_write_request_new(uint8_t* bytes, size_t length);

// Read allocator of the fallback relay, whose read blocks become its writes: four
// times the suggested size, malloc'd. The tunnel's own reads use dk_read_block_alloc.
void dk_server_tunnel_alloc_buffer(uv_handle_t* handle, size_t suggested, uv_buf_t* buf) noexcept;
// Re-arms the one-shot timer with the idle-timeout callback.
void dk_server_tunnel_arm_idle(dk_server_tunnel* tunnel, uint64_t timeout_ms);
// Starts reading from the client unless already reading (tests and sets incoming_reading).
void dk_server_tunnel_read_client(dk_server_tunnel* tunnel);
// Stops reading from the client and clears incoming_reading.
void dk_server_tunnel_pause_client(dk_server_tunnel* tunnel);
// The client's address as text, or "unknown" when there is none. Valid until the next call.
const char* dk_server_tunnel_peer_text(dk_server_tunnel* tunnel);
// The client's address (the PROXY header's source when one gave it, else the
// connection's peer) and the address it connected to (likewise) into `source` and
// `destination` (either may be null). False when the connection has none.
bool dk_server_tunnel_client_addresses(const dk_server_tunnel* tunnel, struct sockaddr_storage* source,
                                       struct sockaddr_storage* destination);
// While tunnel->proxy_pending: reads the PROXY header from the `*length` bytes at
// `block` (a read block). Once the header is whole, the bytes after it are moved
// to the front of the block and *length says how many; until then *length is 0.
// A malformed header ends the tunnel (WARN). Returns whether the tunnel still exists.
[[nodiscard]] bool dk_server_tunnel_read_proxy_header(dk_server_tunnel* tunnel, uint8_t* block, size_t* length);

// Client input (read callback, decrypt, replay check, request). Takes ownership of
// bytes (malloc'd, may be null). Returns whether the tunnel still exists.
void dk_server_tunnel_on_client_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept;
[[nodiscard]] bool dk_server_tunnel_on_client_data(dk_server_tunnel* tunnel, uint8_t* bytes, size_t length);

// `key_threads` (keys_ahead.cpp). With the client's first bytes (`length` of them at
// `bytes`, copied) holding a whole salt and more: derives the receiving key on the
// thread pool, pausing reading, and hands the bytes to dk_server_tunnel_on_client_data
// when it is done. False, with nothing changed, where the bytes are to be read now.
[[nodiscard]] bool dk_server_keys_defer(dk_server_tunnel* tunnel, const uint8_t* bytes, size_t length, bool watched);
// Lets go of a derivation in flight (teardown).
void dk_server_keys_detach(dk_server_tunnel* tunnel);

// Final replies: the tunnel closes once the reply is written. Both return whether
// the tunnel still exists: false only when the reply could not be sent, in which
// case it has already been torn down. Callers that return at once may ignore it.
bool abort_connection_with_data(dk_server_tunnel* tunnel, const uint8_t* bytes, size_t length);
// text may be null ("Unknown error" is sent, "N/A" logged).
bool abort_connection_with_network_error(dk_server_tunnel* tunnel, uint8_t code, const char* text);

// Outgoing connection: starts the lookup, whose completion always comes later
// (a name c-ares fails at once is answered inside the call). Returns whether the
// tunnel still exists.
[[nodiscard]] bool dk_server_tunnel_resolve(dk_server_tunnel* tunnel);

// ---- To the target (to_target.cpp) ----
// What the target takes at once and the completion of the tracked write lead to the
// same step: the idle timer re-armed and the client read again.

// Writes `bytes` (taken over) to the target: what it takes at once, the rest queued
// and tracked in outgoing_write. False, after logging, when the write could not be
// issued; the tunnel then still exists.
bool dk_server_tunnel_write_outgoing(dk_server_tunnel* tunnel, uint8_t* bytes, size_t length);
// Client payload by stage. Copies what it keeps of the batch; the caller keeps the batch.
void dk_server_tunnel_dispatch_payload(dk_server_tunnel* tunnel, const uint8_t* batch, size_t length);
// The most payloads dk_server_tunnel_dispatch_pieces takes: a whole read of full chunks.
inline constexpr uint32_t DK_MOST_PIECES = 64;
// Stage CONNECTED only: `count` (at most DK_MOST_PIECES) payloads that lie at base +
// offsets[i], sizes[i] bytes each, written to the target as dispatch writes a batch.
void dk_server_tunnel_dispatch_pieces(dk_server_tunnel* tunnel, uint8_t* base, const int32_t* offsets,
                                      const int32_t* sizes, uint32_t count);
// The client's end-of-stream chunk. Returns whether the tunnel still exists.
[[nodiscard]] bool dk_server_tunnel_on_client_eof(dk_server_tunnel* tunnel);
void dk_server_tunnel_shutdown_outgoing(dk_server_tunnel* tunnel);

// ---- To the client (to_client.cpp; dk_server_tunnel_send_to_client in tunnel.h) ----
// What the client takes at once and the completion of the tracked write lead to the
// same step: the idle timer re-armed, the target read again, and in INIT the next request.

// Starts reading from the target (read allocator, target-read callback).
void dk_server_tunnel_read_outgoing(dk_server_tunnel* tunnel);
void dk_server_tunnel_on_outgoing_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept;

// ---- Metrics, the auth line and the access line (report.cpp) ----

// Failures of the auth line are limited per client address: at most
// DK_AUTH_LOG_PER_ADDRESS lines per DK_AUTH_LOG_WINDOW_MS, counted in a table of
// DK_AUTH_LOG_SLOTS addresses looked up over DK_AUTH_LOG_PROBE neighbours; when
// they are all taken, the one with the oldest window gives way.
inline constexpr uint32_t DK_AUTH_LOG_PER_ADDRESS = 10;
inline constexpr uint64_t DK_AUTH_LOG_WINDOW_MS = 60000;
inline constexpr size_t DK_AUTH_LOG_SLOTS = 4096;
inline constexpr size_t DK_AUTH_LOG_PROBE = 8;

// Counts a tunnel accepted (dk_server_tunnel_start), and gone (close_all): its
// open request ends there, and it leaves its user's open tunnels.
void dk_server_tunnel_count_open(dk_server_tunnel* tunnel);
void dk_server_tunnel_count_closed(dk_server_tunnel* tunnel);
// The client authenticated: its user's record from here on.
void dk_server_tunnel_authenticated(dk_server_tunnel* tunnel);
// A failed authentication, before the probe reaction: counted and, with
// auth_log, written as "Auth failed: address=<client> reason=<reason>".
void dk_server_tunnel_auth_failed(dk_server_tunnel* tunnel, dk_auth_failure reason);
// A request was read. A ping ends at once; the others end through request_end.
void dk_server_tunnel_request_begin(dk_server_tunnel* tunnel, dk_metrics_command command);
// Why the open request ends, if it does not end well; the first cause stays.
void dk_server_tunnel_request_result(dk_server_tunnel* tunnel, dk_request_outcome result);
// A request refused for its user's limits: counted (and its access line written) at once
// with `result` (QUOTA or LIMIT).
void dk_server_tunnel_request_refused(dk_server_tunnel* tunnel, dk_metrics_command command,
                                      dk_request_outcome result);
// The open request ended (nothing when none is open): counted and, with
// access_log, written as its access line.
void dk_server_tunnel_request_end(dk_server_tunnel* tunnel);
// Forgets every address of the auth line's limit (tests).
void dk_server_tunnel_reset_auth_limit();
