// The process-wide c-ares channel, driven by the libuv loop.
#pragma once
#include <ares.h>
#include <uv.h>

// Creates the channel, adding the socket-state callback to `options` and
// ARES_OPT_SOCK_STATE_CB to `optmask`. Returns the c-ares status.
int dk_resolver_init(uv_loop_t* loop, struct ares_options* options, int optmask);

// The channel, or null when none could be created.
ares_channel dk_resolver_channel();

// Lookups in flight in the whole process, detached ones included, are capped so
// that clients cycling requests cannot pile queries onto the resolver.
inline constexpr unsigned DK_RESOLVER_MAX_LOOKUPS = 1024;
// Takes one place for a lookup; false when the cap is reached.
bool dk_resolver_lookup_reserve();
// Gives the place back; called exactly once per successful reserve.
void dk_resolver_lookup_release();
// Lookups holding a place now.
unsigned dk_resolver_lookups_in_flight();

// The hints for a lookup through the channel, whose service is always a port written
// in decimal: `family` (AF_INET or AF_UNSPEC), and ARES_AI_NUMERICSERV, so that c-ares
// takes the number as it is instead of reading /etc/services for every lookup. The
// answers are the same as without the flag (port 0 is refused either way).
ares_addrinfo_hints dk_resolver_hints(int family);
