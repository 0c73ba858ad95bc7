// The c-ares channel of this thread's loop (one per worker), and the one way the
// rest of the server looks a name up.
#pragma once
#include <ares.h>
#include <sys/socket.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>

// Creates this thread's channel on `loop`, adding the socket-state callback to `options` and
// ARES_OPT_SOCK_STATE_CB to `optmask`. Returns the c-ares status.
int dk_resolver_init(uv_loop_t* loop, struct ares_options* options, int optmask);

// This thread's channel, or null when none could be created.
ares_channel dk_resolver_channel();

// Lookups of names in flight in the whole process, detached ones included, are
// capped so that clients cycling requests cannot pile queries onto the resolver.
// Numeric hosts never reach a DNS server and hold no place: a burst of new tunnels
// to addresses is bounded by the tunnels themselves (one lookup each at a time).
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

// Which lookup answered: the c-ares channel, or libuv's thread pool when there is no channel.
enum dk_lookup_backend : uint8_t {
    DK_LOOKUP_ARES = 0,
    DK_LOOKUP_THREAD_POOL = 1,
};

// What a completed lookup hands its owner; valid during the callback only.
struct dk_lookup_result {
    dk_lookup_backend backend;
    // As the backend gave it: an ARES_ status (c-ares), or 0 or a negative libuv
    // error (thread pool).
    int status;
    const sockaddr* address;  // the first address found; null when none
    size_t address_length;
    int family;  // ai_family of the first address
};
// Runs on the loop, never inside dk_resolver_lookup, and only for a lookup whose
// owner has not detached. The record is already freed (its place given back).
using dk_lookup_callback = void (*)(void* owner, const dk_lookup_result& result) noexcept;

// A host-name lookup in flight. req.data is the back-pointer to the owner, who
// never cancels but detaches (dk_detach, src/util/lifetime.h); a detached lookup
// frees itself when it ends. Every record of a name holds one of the process-wide
// lookup places until it is freed. The other members belong to this module.
struct dk_resolve_request {
    uv_getaddrinfo_t req;
    dk_lookup_callback callback;
    dk_lookup_backend backend;
    bool starting;     // inside ares_getaddrinfo: a completion now is deferred or, failed, reported there
    bool holds_place;  // set at the start for a name (not a numeric host); the place goes with the record
    int deferred_status;
    ares_addrinfo* deferred_result;  // owned while deferred
    dk_resolve_request* next_deferred;
};
void dk_record_free(dk_resolve_request* record) noexcept;

struct dk_lookup_query {
    const char* host;
    uint16_t port;    // host byte order; the service is its decimal text
    int family;       // AF_INET or AF_UNSPEC; c-ares hints are zero but for this
    bool pool_hints;  // the thread pool gets hints of `family` (true) or none (false)
};

// Starts a lookup whose completion calls `callback` with `owner`, always from a
// later turn of the loop: c-ares answers found inside the call (numeric hosts,
// hosts-file names) wait for one. `loop` runs thread-pool lookups; c-ares ones run
// on the loop of dk_resolver_init. Returns the record, or null with *error set and
// no completion to come: a negative libuv error (UV_EBUSY when the lookup cap is
// reached, UV_ENOMEM, the thread pool's refusal), or a positive ARES_E* status when
// c-ares failed the name at once (one it cannot query, say), which the caller
// treats as that lookup's failure.
dk_resolve_request* dk_resolver_lookup(uv_loop_t* loop, const dk_lookup_query& query, dk_lookup_callback callback,
                                       void* owner, int* error);

// True when the lookup gave an address to use.
bool dk_lookup_succeeded(const dk_lookup_result& result);
// For a failure worth a warning, writes its text (the c-ares status in decimal, or
// the libuv error name) and returns true; false for a success and for failures
// that are answers (no such name, no address of the family asked for) or cancelled.
bool dk_lookup_error_text(const dk_lookup_result& result, char* text, size_t size);
