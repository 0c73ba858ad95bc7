// The two stage fields of a tunnel and the changes each may go through. Every
// change is made here, against a table of the legal ones; and what a tunnel back in
// INIT does to take its next request.
#include <cassert>

#include "log/log.h"
#include "tunnel/tunnel_internal.h"

namespace {

constexpr uint32_t bit(uint32_t stage) { return 1u << stage; }

// The stages each stage may move to, by the stage it moves from.
constexpr uint32_t kTunnelNext[] = {
    // INIT: a request header is read.
    bit(DK_SERVER_TUNNEL_STAGE_CONNECTING),
    // CONNECTING: a UDP command, the target connected, or the request let go
    // (end of stream while connecting, a failed connect) back to INIT.
    bit(DK_SERVER_TUNNEL_STAGE_UDP) | bit(DK_SERVER_TUNNEL_STAGE_CONNECTED) | bit(DK_SERVER_TUNNEL_STAGE_INIT),
    // CONNECTED: the target side closes.
    bit(DK_SERVER_TUNNEL_STAGE_INIT),
    // UDP: for the rest of the tunnel's life.
    0,
};

constexpr uint32_t kOutgoingNext[] = {
    // NONE: the first connect request, or a request that never got to a lookup (a
    // ping, a refused lookup) let go by the client's end of stream.
    bit(DK_OUTGOING_STAGE_RESOLVING) | bit(DK_OUTGOING_STAGE_CLOSED),
    // RESOLVING: the lookup refused at the cap, the connect issued, or the target side closed.
    bit(DK_OUTGOING_STAGE_NONE) | bit(DK_OUTGOING_STAGE_CONNECTING) | bit(DK_OUTGOING_STAGE_CLOSED),
    // CONNECTING
    bit(DK_OUTGOING_STAGE_CONNECTED) | bit(DK_OUTGOING_STAGE_CLOSED),
    // CONNECTED: one direction ends, or the whole target side closes.
    bit(DK_OUTGOING_STAGE_WRITE_CLOSED) | bit(DK_OUTGOING_STAGE_READ_CLOSED) | bit(DK_OUTGOING_STAGE_CLOSED),
    // WRITE_CLOSED
    bit(DK_OUTGOING_STAGE_CLOSED),
    // READ_CLOSED
    bit(DK_OUTGOING_STAGE_CLOSED),
    // CLOSED: the next request of a reuse tunnel; closing a closed target side
    // again (an end of stream behind a request already let go) changes nothing.
    bit(DK_OUTGOING_STAGE_RESOLVING) | bit(DK_OUTGOING_STAGE_CLOSED),
};

template <size_t N>
bool legal(const uint32_t (&table)[N], uint32_t from, uint32_t to) {
    return from < N && (table[from] & bit(to)) != 0;
}

}  // namespace

void dk_server_tunnel_set_stage(dk_server_tunnel* tunnel, dk_server_tunnel_stage next) {
    if (!legal(kTunnelNext, tunnel->stage, next)) {
        dk_server_tunnel_log(tunnel->id, DK_LOG_ERR, "Illegal tunnel stage change: %u -> %u",
                             static_cast<unsigned>(tunnel->stage), static_cast<unsigned>(next));
        assert(!"illegal tunnel stage change");
    }
    tunnel->stage = next;
}

void dk_server_tunnel_set_outgoing_stage(dk_server_tunnel* tunnel, dk_outgoing_stage next) {
    if (!legal(kOutgoingNext, tunnel->outgoing_stage, next)) {
        dk_server_tunnel_log(tunnel->id, DK_LOG_ERR, "Illegal outgoing stage change: %u -> %u",
                             static_cast<unsigned>(tunnel->outgoing_stage), static_cast<unsigned>(next));
        assert(!"illegal outgoing stage change");
    }
    tunnel->outgoing_stage = next;
}

bool dk_server_tunnel_ready_for_request(dk_server_tunnel* tunnel) {
    if (tunnel->dns_request != nullptr) return false;
    return tunnel->incoming == nullptr ||
           uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(tunnel->incoming)) <=
               DK_CLIENT_WRITE_QUEUE_LIMIT;
}

bool dk_server_tunnel_next_request(dk_server_tunnel* tunnel, bool read_buffered) {
    // Input still sealed in the stream is read from a completion only: inside the
    // client's input it would be read twice, or out of order.
    assert(!read_buffered || !tunnel->in_client_input);
    if (tunnel->stage != DK_SERVER_TUNNEL_STAGE_INIT) return true;
    if (!dk_server_tunnel_ready_for_request(tunnel)) {
        dk_server_tunnel_pause_client(tunnel);
        return true;
    }
    if (!tunnel->incoming_reading) {
        dk_server_tunnel_log_verbose(tunnel->id,
                                     "outgoing socket fully closed but incoming socket isn't reading, start now");
        dk_server_tunnel_read_client(tunnel);
    }
    if (!read_buffered || tunnel->decrypt_stream == nullptr || dk_cipher_stream_input_empty(tunnel->decrypt_stream)) {
        return true;
    }
    return dk_server_tunnel_on_client_data(tunnel, nullptr, 0);
}
