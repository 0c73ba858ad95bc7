// The listening socket and the accept step.
#pragma once
#include <uv.h>

// Opens the listener on g_config's address (parse, bind, replay filter, listen,
// TCP Fast Open). Logs and returns 1 on failure, which start-up turns into exit 1.
int dk_listener_start(uv_loop_t* loop);

// Opens the listener of a user's own `listen` line ("host:port"): connections there
// try only the key of `user` (kept for the life of the process). Logs and returns 1
// on failure, which start-up turns into exit 1.
int dk_listener_start_user(uv_loop_t* loop, const char* listen, const char* user);

// uv_listen's connection callback.
void dk_on_new_connection(uv_stream_t* server, int status) noexcept;

// 0 when TCP Fast Open was switched on, non-zero otherwise.
int dk_enable_fast_open(int fd);
