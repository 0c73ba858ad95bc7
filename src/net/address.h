// Which target addresses an operator lets clients reach.
#pragma once
#include <sys/socket.h>
#include <uv.h>

// True for addresses that belong to the server's own host or network rather than
// to the internet: unspecified, loopback, link-local, private (10/8, 172.16/12,
// 192.168/16), shared address space 100.64/10, multicast (224/4, ff00::/8), the
// reserved 240/4 with the limited broadcast 255.255.255.255, unique-local
// fc00::/7, site-local fec0::/10 and the whole of the local-use NAT64 prefix
// 64:ff9b:1::/48. An IPv4 address carried in IPv6 (mapped ::ffff:0:0/96,
// translated ::ffff:0:0:0/96, the old compatible ::/96, and the NAT64 well-known
// prefix 64:ff9b::/96) is judged as that IPv4 address. Any family other than
// AF_INET and AF_INET6 counts as private (it can reach nothing public).
bool dk_address_is_private(const struct sockaddr* address);

// True when `address` (in any of the forms above) is one of the server's own
// interface addresses as last read by the watcher; false while it is not running.
bool dk_address_is_own(const struct sockaddr* address);

// True when the settings forbid connecting or sending to `address`
// (block_private on and the address private or the server's own).
bool dk_target_blocked(const struct sockaddr* address);

// True when the settings forbid keeping the connected `handle`: block_private is
// on and the connection's local address is its peer's (the server reached
// itself), or either address cannot be read.
bool dk_connection_blocked(const uv_tcp_t* handle);

// Reads the addresses of the host's interfaces and keeps them current: a netlink
// socket on `loop` announces every address added or removed, and the whole list
// is read again then. The watcher never keeps the loop alive. 0, or a negative
// libuv error code when the socket or the first read failed (nothing is left
// running then). Once per process, or again after dk_own_addresses_stop.
int dk_own_addresses_start(uv_loop_t* loop);
// Closes the watcher (its memory goes in the close callback) and empties the table.
void dk_own_addresses_stop();

// "a.b.c.d:port" or "[v6]:port" into `text` (at least 64 bytes); "unknown" for
// other families.
void dk_address_text(const struct sockaddr* address, char* text, unsigned long size);
