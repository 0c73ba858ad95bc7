// Idle tunnels kept for later requests: a tunnel whose connect-with-reuse request
// ended in both directions is back at the server's first stage and can carry the
// next request without a new TCP connection, salt or key derivation.
#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>

struct dk_client_tunnel;
struct dk_client_pool;

inline constexpr size_t DK_CLIENT_POOL_MAX_IDLE = 64;
// How long a parked tunnel is kept once the client has gone quiet.
inline constexpr uint64_t DK_CLIENT_POOL_IDLE_MS = 60000;
// How long it is kept at most while the client is busy (the pool lent or took back
// a tunnel within the last DK_CLIENT_POOL_IDLE_MS): the next burst of requests
// finds its tunnels ready. Half a minute under the three minutes after which the
// server drops an idle reuse tunnel, so that a request written to the oldest one
// never crosses the server's close.
inline constexpr uint64_t DK_CLIENT_POOL_BUSY_IDLE_MS = 150000;

// A parked tunnel goes `idle_ms` after it was parked, or, while the pool is in use,
// up to `busy_idle_ms` after (0: `idle_ms` always).
dk_client_pool* dk_client_pool_new(uv_loop_t* loop, size_t max_idle, uint64_t idle_ms, uint64_t busy_idle_ms = 0);
// Closes every idle tunnel and the pool's timer, and frees the pool.
void dk_client_pool_free(dk_client_pool* pool);
// The most recently parked tunnel whose connection is still open (those found
// closed are dropped on the way), or null. The caller becomes its holder.
dk_client_tunnel* dk_client_pool_take(dk_client_pool* pool);
// Parks `tunnel` (the pool becomes its holder); closes it when the pool is full.
void dk_client_pool_put(dk_client_pool* pool, dk_client_tunnel* tunnel);
size_t dk_client_pool_size(const dk_client_pool* pool);
