// The process-wide c-ares channel, driven by the libuv loop.
#pragma once
#include <ares.h>
#include <uv.h>

// Creates the channel, adding the socket-state callback to `options` and
// ARES_OPT_SOCK_STATE_CB to `optmask`. Returns the c-ares status.
int dk_resolver_init(uv_loop_t* loop, struct ares_options* options, int optmask);

// The channel, or null when none could be created.
ares_channel dk_resolver_channel();

// The hints for a lookup through the channel, whose service is always a port written
// in decimal: `family` (AF_INET or AF_UNSPEC), and ARES_AI_NUMERICSERV, so that c-ares
// takes the number as it is instead of reading /etc/services for every lookup. The
// answers are the same as without the flag (port 0 is refused either way).
ares_addrinfo_hints dk_resolver_hints(int family);
