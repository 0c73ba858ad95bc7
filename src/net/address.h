// Which target addresses an operator lets clients reach.
#pragma once
#include <sys/socket.h>

// True for addresses that belong to the server's own host or network rather than
// to the internet: unspecified, loopback, link-local, private (10/8, 172.16/12,
// 192.168/16), shared address space 100.64/10, unique-local fc00::/7, and the
// IPv4-mapped and IPv4-compatible IPv6 forms of the IPv4 ranges. Any family other
// than AF_INET and AF_INET6 counts as private (it can reach nothing public).
bool dk_address_is_private(const struct sockaddr* address);

// True when the settings forbid connecting or sending to `address`
// (block_private on and the address private).
bool dk_target_blocked(const struct sockaddr* address);

// "a.b.c.d:port" or "[v6]:port" into `text` (at least 64 bytes); "unknown" for
// other families.
void dk_address_text(const struct sockaddr* address, char* text, unsigned long size);
