// A real tunnel on the default loop for the request and UDP targets, and the
// loopback world it may talk to.
//
// Nothing a fuzz input says may reach beyond this machine's loopback interface:
// - the c-ares channel asks only a dead name server at 127.0.0.1:9, so a name that is
//   not in /etc/hosts fails quickly and no query leaves the host;
// - every host a connect request names is one of loopback_name()'s (the harness
//   writes the request header itself) and every port one of the harness's own;
// - every UDP frame goes through sanitize_frame(), which points addresses at
//   127.0.0.1 / ::1, names at loopback_name()'s and ports at the harness's sockets;
// - loopback_guard.cpp stops the process at any connect or datagram elsewhere.
#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "client_sealer.h"
#include "crypto/crypto.h"
#include "tunnel/tunnel_internal.h"

namespace dk_fuzz {

// Sets up, once per process: sodium, the quiet log, the resolver aimed at the dead
// server, the harness's TCP targets and UDP sockets on the default loop.
void harness_setup();

// A host a request or frame may name: a loopback address or name, or one that
// never resolves (the lookup fails). `with_empty` admits the empty name too.
const char* loopback_name(uint8_t selector, bool with_empty);
// The harness's TCP ports: an echoing target, one that closes at once, and one
// where nothing listens (connects are refused).
uint16_t tcp_target_port(uint8_t selector);

// A client UDP frame rewritten so that it can only reach the harness's own sockets:
// frames whose command is not 1, or too short to name anything, stay as they are;
// a name becomes a loopback_name(), an IPv4 address 127.0.0.1, an IPv6 address ::1,
// every port one of the harness's UDP sockets. The frame's shape (too short for its
// own header, or not) is kept.
std::vector<uint8_t> sanitize_frame(const std::vector<uint8_t>& frame);

// One tunnel, built as the accept step builds it, its client end a socket pair whose
// other end this object reads (and decrypts, checking what the server sends).
class tunnel_session {
public:
    explicit tunnel_session(bool salt_already_seen);
    // Tears the tunnel down if it still lives, then runs the loop until every handle
    // of this session has closed (a handle that does not is a fault).
    ~tunnel_session();
    tunnel_session(const tunnel_session&) = delete;
    tunnel_session& operator=(const tunnel_session&) = delete;

    // Whether the tunnel still exists (it frees itself).
    bool alive() const;
    // Only while alive.
    dk_server_tunnel* tunnel() const { return tunnel_; }
    // Alive, and every byte sent so far has been read and decrypted: the tunnel's
    // stage is the one its next input will be read in.
    bool settled() const;

    // Hands the bytes to dk_server_tunnel_on_client_data, as a read would, while
    // the tunnel is reading from its client; otherwise they go through the socket.
    void deliver(const uint8_t* bytes, size_t length);
    // Writes the bytes to the client end; the tunnel reads them when it reads.
    void deliver_through_socket(const uint8_t* bytes, size_t length);
    // A bounded number of non-blocking loop turns, reading the client end after each.
    void run(int turns);
    // The client closes its end: the tunnel reads the end of its input.
    void close_client_end();

    client_sealer& sealer() { return sealer_; }

private:
    bool socket_empty() const;
    void read_client_end();
    void check_reply(const uint8_t* bytes, size_t length);

    int client_fd_ = -1;
    uv_tcp_t* incoming_ = nullptr;
    dk_server_tunnel* tunnel_ = nullptr;
    client_sealer sealer_;
    dk_cipher_stream* replies_ = nullptr;  // server-to-client stream, opened here
    bool first_reply_seen_ = false;
    std::vector<uint8_t> unsent_;  // socket bytes not yet taken by the kernel
};

}  // namespace dk_fuzz
