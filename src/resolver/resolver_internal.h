// What the resolver's tests look at and drive; not part of the module's public face.
#pragma once
#include <cstddef>

#include "resolver/resolver.h"

// The socket-state callback as handed to c-ares (data is the loop).
void dk_resolver_sock_state(void* data, ares_socket_t fd, int readable, int writable) noexcept;

// Number of descriptors being watched.
size_t dk_resolver_watched_count();
// True when `fd` has an entry.
bool dk_resolver_is_watched(ares_socket_t fd);
// The events the entry of `fd` asked for (UV_READABLE / UV_WRITABLE), 0 when none.
int dk_resolver_watched_events(ares_socket_t fd);
// The process-wide timer (initialised by dk_resolver_init).
uv_timer_t* dk_resolver_timer();
// The process-wide idle handle that delivers completions c-ares found inside a start call.
uv_idle_t* dk_resolver_deferral();

// Orderly teardown, which the server never needs: destroys the channel (c-ares
// then reports every socket closed and completes every pending lookup with
// ARES_EDESTRUCTION), stops and closes the timer. The loop must then be run so
// that the close callbacks free the entries and the timer.
void dk_resolver_destroy();
