// The two ways a tunnel lets go of things: closing its target side (which returns
// it to INIT) and tearing the whole tunnel down. Neither waits for nor cancels an
// operation in flight: requests are detached and handles closed, and their
// completions, arriving later, find a cleared back-pointer and only free their own.

#include "log/log.h"
#include "proxy/proxy_protocol.h"
#include "tunnel/tunnel_internal.h"
#include "users/users.h"
#include "util/heap_trim.h"

void dk_server_tunnel_close_outgoing(dk_server_tunnel* tunnel) {
    dk_server_tunnel_log_verbose(tunnel->id, "Close outgoing connection");
    dk_server_tunnel_set_outgoing_stage(tunnel, DK_OUTGOING_STAGE_CLOSED);
    dk_server_tunnel_set_stage(tunnel, DK_SERVER_TUNNEL_STAGE_INIT);
    dk_server_tunnel_arm_idle(tunnel, DK_OUTGOING_CLOSED_TIMEOUT_MS);
    dk_server_tunnel_request_end(tunnel);

    dk_detach(tunnel->outgoing_write);
    // A connect, shutdown or write still pending on the handle completes as cancelled.
    // A lookup still running stays tracked: its completion lets the next request in.
    dk_close_handle(tunnel->outgoing);
    dk_buffer_free(tunnel->pending_data);
    tunnel->pending_data = nullptr;
}

void dk_server_tunnel_close_all(dk_server_tunnel* tunnel) {
    dk_server_tunnel_log_verbose(tunnel->id, "dk_server_tunnel_close_all");
    if (tunnel->outgoing != nullptr) dk_server_tunnel_close_outgoing(tunnel);
    dk_server_tunnel_log_verbose(tunnel->id, "cleanup");
    dk_server_tunnel_count_closed(tunnel);

    dk_detach(tunnel->dns_request);
    dk_server_keys_detach(tunnel);
    dk_detach(tunnel->incoming_write);
    dk_detach(tunnel->outgoing_write);
    dk_close_handle(tunnel->incoming);

    dk_cipher_stream_free(tunnel->decrypt_stream);
    tunnel->decrypt_stream = nullptr;
    dk_cipher_stream_free(tunnel->encrypt_stream);
    tunnel->encrypt_stream = nullptr;
    dk_obfs_free(tunnel->obfs);
    tunnel->obfs = nullptr;

    if (tunnel->timer != nullptr) uv_timer_stop(tunnel->timer);
    dk_close_handle(tunnel->timer);

    // Still set when the tunnel went down while its lookup ran.
    dk_buffer_free(tunnel->pending_data);
    tunnel->pending_data = nullptr;
    dk_buffer_free(tunnel->probe_input);
    tunnel->probe_input = nullptr;
    dk_buffer_free(tunnel->proxy_input);
    tunnel->proxy_input = nullptr;
    delete tunnel->proxied;
    tunnel->proxied = nullptr;

    if (tunnel->udp != nullptr) tunnel->udp_ops->release(tunnel);
    dk_users_tunnel_closed(tunnel);
    delete tunnel;
    dk_heap_trim_tunnel_closed();
}
