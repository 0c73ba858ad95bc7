// SOCKS5 UDP ASSOCIATE: a local UDP socket for the SOCKS client and one tunnel that
// carries a UDP association (command 6), for as long as the control connection lives.
#pragma once
#include <uv.h>

struct dk_client;

// `control` is the SOCKS TCP connection, heap-allocated, owned from now on. Sends
// the SOCKS reply naming the UDP socket, or a failure reply.
void dk_udp_associate_start(dk_client* client, uv_tcp_t* control);
