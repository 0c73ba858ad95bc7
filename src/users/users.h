// Several users on one server: whose key opens a tunnel, what each user used, and
// the limits on it (quota, rate, tunnels, addresses). Off unless the configuration
// has a [user NAME] section or `state`; then the key of [drelk-server] is the user
// "default".
#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "config/users.h"

struct dk_server_tunnel;
struct dk_user;

enum dk_user_direction : uint8_t {
    DK_USER_UP = 0,    // client to target
    DK_USER_DOWN = 1,  // target to client
};

// The error reply code of a request refused for its user's limits.
inline constexpr uint8_t DK_REPLY_USER_LIMIT = 255;

// Whether the users' machinery is in service (set by dk_users_start).
bool dk_users_active();

// Puts the users of `list` (checked with dk_user_list_check) and `main_psk` (the user
// "default", when not empty) in service on `loop`, with the counts of the state file
// at `state_path` (empty: none). Called once, at start-up.
void dk_users_start(uv_loop_t* loop, const dk_user_list& list, const char* main_psk, const char* state_path);

// A reload: users added, changed, disabled or removed take effect for new tunnels;
// the tunnels of removed or disabled users and of users whose key changed end. The
// state file is written.
void dk_users_apply(const dk_user_list& list, const char* main_psk);

// The decrypt stream's key chooser (dk_cipher_stream::choose_key) for a tunnel of
// the listener; `tunnel` is the dk_server_tunnel.
int dk_users_choose_key(void* tunnel, const uint8_t* salt, const uint8_t* sealed_header, uint8_t* key);

// Why the tunnel's requests are refused ("quota exceeded", "too many tunnels", ...),
// or null. Counts the request under its user either way.
const char* dk_users_check_request(dk_server_tunnel* tunnel, uint8_t command);

// `bytes` moved for the tunnel in `direction`. Returns true when that side must stop
// reading: the tunnel waits for its user's rate, and dk_server_tunnel_rate_resume
// is called once the user's bucket has refilled.
bool dk_users_take(dk_server_tunnel* tunnel, dk_user_direction direction, size_t bytes);

// A datagram of `bytes` for the tunnel in `direction`: true when it may go (and is
// counted like dk_users_take), false when its user's rate has no room for it now.
bool dk_users_take_datagram(dk_server_tunnel* tunnel, dk_user_direction direction, size_t bytes);

// Teardown: the tunnel no longer counts for its user.
void dk_users_tunnel_closed(dk_server_tunnel* tunnel);

// Writes the state file now (when one is configured). 0, or -1 after an ERR line.
int dk_users_save_state();
