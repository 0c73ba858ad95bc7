// Connections that have not yet said what they want: a SOCKS5 client before its
// request, a client of the HTTP port before its request head (between keep-alive
// requests too). Each holds a descriptor and costs its sender nothing, so anyone who
// reaches a listener could hold them by the thousand and leave no descriptor for the
// next application connection. The set bounds them in total and per source address
// and, at a bound, closes the OLDEST one: a flood ages out instead of locking a later
// client out. It does the same when the descriptors run short.
//
// Forwards have no handshake (a connection becomes a session at once) and are not
// entered here.
#pragma once
#include <uv.h>

#include <cstddef>

// The defaults of max_unfinished_handshakes and max_unfinished_per_source.
inline constexpr size_t DK_CLIENT_MAX_UNFINISHED = 512;
inline constexpr size_t DK_CLIENT_MAX_UNFINISHED_PER_SOURCE = 64;

struct dk_client_handshakes;
struct dk_client_handshake_source;

// Called when the set closes an unfinished connection: the owner tears it down. Its
// entry has already left the set.
using dk_client_handshake_evict_cb = void (*)(void* owner) noexcept;

// Embedded in a connection's record; zero-initialised it is in no set. Every field is
// the set's.
struct dk_client_handshake {
    dk_client_handshakes* set;  // null while not in a set
    dk_client_handshake* older;
    dk_client_handshake* newer;
    dk_client_handshake_source* source;  // null when its address could not be counted
    dk_client_handshake* source_older;
    dk_client_handshake* source_newer;
    dk_client_handshake_evict_cb evict;
    void* owner;
};

// A set with these bounds (0 counts as 1). The soft open-file limit is read now:
// create it after raising that limit.
dk_client_handshakes* dk_client_handshakes_new(size_t max_total, size_t max_per_source);
// Only an empty set.
void dk_client_handshakes_free(dk_client_handshakes* set);
size_t dk_client_handshakes_count(const dk_client_handshakes* set);

// Enters the accepted connection `tcp` as the newest unfinished one. Past a bound, or
// when `tcp`'s descriptor is close to the open-file limit, the oldest other unfinished
// connection (of the same source when that source is past its bound) leaves the set
// and its `evict` is called, after a WARN line. An entry already in the set becomes
// the newest.
void dk_client_handshake_begin(dk_client_handshakes* set, dk_client_handshake* entry, uv_tcp_t* tcp,
                               dk_client_handshake_evict_cb evict, void* owner);
// Takes the entry out: its handshake has finished or its connection closes. No effect
// on an entry in no set.
void dk_client_handshake_end(dk_client_handshake* entry);
