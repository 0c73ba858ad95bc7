// "forward" lines: a local listener whose every connection is relayed through a
// tunnel to one fixed target.
#pragma once
#include <uv.h>

struct dk_client;
struct dk_client_forward;

// Listens on the line's numeric address (port 0: the system picks one; the log
// line "Forward listening on <address> -> <host>:<port>" shows it). `forward` must
// outlive the listener. 0, or a libuv error after an ERR line.
int dk_forward_listen(dk_client* client, const dk_client_forward* forward, uv_tcp_t** listener);
