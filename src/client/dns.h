// The local DNS forwarder ("dns = host:port"): queries taken on UDP and TCP at one
// address, each sent through a tunnel to dns_upstream (or, for a name a direct rule
// matches, straight to dns_direct), and the upstream's answer handed back to the
// asker with the asker's id.
//
// How a query travels:
//   - asked over UDP: as a datagram of the forwarder's one UDP association through
//     the tunnel (command 6), opened at the first such query and again after a loss;
//     a truncated answer (TC) reaches the asker as it came, so that the asker asks
//     again over TCP;
//   - asked over TCP: on a tunnel of its own connected to dns_upstream (command 1),
//     the query and answer with their two-byte length, the tunnel closed after the
//     answer;
//   - a direct name: the same over the client's own UDP socket or a TCP connection
//     of its own to dns_direct.
// Bounds: dns_max_queries queries in flight (past it a query is answered SERVFAIL at
// once), dns_timeout per query (then SERVFAIL), DK_CLIENT_DNS_CACHE_ENTRIES cached
// answers, DK_CLIENT_DNS_MAX_CONNECTIONS TCP askers.
#pragma once
#include <uv.h>

#include <cstddef>

struct dk_client;

inline constexpr size_t DK_CLIENT_DNS_CACHE_ENTRIES = 1024;
inline constexpr size_t DK_CLIENT_DNS_MAX_CONNECTIONS = 128;

// Whether a name (lower case, no final dot) goes to dns_direct rather than through
// the tunnel.
using dk_client_dns_is_direct = bool (*)(void* arg, const char* name);

// Starts the forwarder on client->config.dns_host:dns_port (port 0: one the system
// picks, the same for UDP and TCP; logged). 0, or a libuv error after an ERR line.
int dk_client_dns_start(dk_client* client, dk_client_dns_is_direct is_direct, void* arg);
