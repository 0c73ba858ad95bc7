// The server's own-address table, for tests.
#pragma once
#include <sys/socket.h>

#include <cstddef>

// Addresses kept from one reading of the interfaces; the rest of a longer list
// is left out (and logged), and only the connected-socket check covers them.
inline constexpr size_t DK_OWN_ADDRESSES_MAX = 4096;

// Replaces the table with the AF_INET and AF_INET6 entries of `addresses`
// (others are skipped), at most DK_OWN_ADDRESSES_MAX of them. Returns how many
// are kept. The watcher calls this on every reading.
size_t dk_own_addresses_replace(const struct sockaddr* const* addresses, size_t count);

// Readings of the interface list made so far.
unsigned long dk_own_addresses_readings();
