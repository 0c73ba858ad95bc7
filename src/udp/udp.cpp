// The UDP association of a tunnel: one unconnected socket, client frames out to
// their destinations, every datagram that arrives back to the client as a frame
// naming its source. Names are resolved by udp_names.cpp.
#include "udp/udp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log/log.h"
#include "net/address.h"
#include "udp/udp_internal.h"
#include "users/users.h"

namespace {

// recvmmsg fills up to four 64 KiB slots of one buffer, one datagram per slot.
constexpr size_t kRecvmmsgBufferSize = 262144;
constexpr size_t kRecvBufferSize = 65536;

// The outcome of one client frame.
enum class frame_result {
    next,       // go on with the next frame
    drop_rest,  // the frame was refused: the rest of the batch is dropped, the tunnel stays
    closed,     // the tunnel has been torn down
};

uint8_t* copy_bytes(const uint8_t* bytes, size_t length) {
    // malloc(0) may legally return null; keep a real block for the empty datagram.
    auto* copy = static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1));
    if (copy != nullptr && length > 0) std::memcpy(copy, bytes, length);
    return copy;
}

void log_send_error(int error) { dk_log(nullptr, DK_LOG_WARN, "UDP socket send error: %s", uv_strerror(error)); }

// The association's socket is closed: the record goes with it, and with it a
// receive buffer that libuv never handed back.
void on_association_closed(uv_handle_t* handle) noexcept {
    auto* association = static_cast<dk_udp_association*>(handle->data);
    std::free(association->receive_block);
    delete association;
}

void close_association(dk_udp_association* association) {
    auto* handle = reinterpret_cast<uv_handle_t*>(&association->handle);
    if (!uv_is_closing(handle)) uv_close(handle, on_association_closed);
}

// Associations use one dual-stack IPv6 socket bound to [::]:0, so that IPv6
// peers are relayed too. Returns the new association, or null when this host
// cannot make one (the caller then falls back to an IPv4 socket).
dk_udp_association* open_dual_stack(uv_loop_t* loop) {
    auto* association = new (std::nothrow) dk_udp_association{};
    if (association == nullptr) return nullptr;
    uv_udp_t* udp = &association->handle;
    int error = uv_udp_init_ex(loop, udp, UV_UDP_RECVMMSG | AF_INET6);
    if (error != 0) {
        // The socket could not be created, so libuv never registered the handle.
        delete association;
        return nullptr;
    }
    udp->data = association;
    // Dual-stack must not depend on the host's net.ipv6.bindv6only default.
    uv_os_fd_t fd;
    int off = 0;
    error = uv_fileno(reinterpret_cast<uv_handle_t*>(udp), &fd);
    if (error == 0 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        error = uv_translate_sys_error(errno);
    }
    if (error == 0) {
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        error = uv_udp_bind(udp, reinterpret_cast<const sockaddr*>(&any), 0);
    }
    if (error != 0) {
        close_association(association);
        return nullptr;
    }
    association->dual_stack = true;
    return association;
}

// No address family yet: uv_udp_recv_start creates the socket and binds it to
// 0.0.0.0 on a port the system picks.
dk_udp_association* open_ipv4(uv_loop_t* loop) {
    auto* association = new (std::nothrow) dk_udp_association{};
    if (association == nullptr) return nullptr;
    // Cannot fail without an address family: no socket is made here.
    uv_udp_init_ex(loop, &association->handle, UV_UDP_RECVMMSG | AF_UNSPEC);
    association->handle.data = association;
    return association;
}

// Handles one client frame of `size` bytes (the only bytes it may read).
frame_result handle_frame(dk_server_tunnel* tunnel, const uint8_t* frame, int32_t size) {
    dk_udp_frame parsed;
    // A negative size is refused like a short frame.
    switch (dk_udp_frame_parse(frame, size > 0 ? static_cast<size_t>(size) : 0, &parsed)) {
        case DK_UDP_FRAME_OK: break;
        case DK_UDP_FRAME_BAD_COMMAND:
            dk_log(nullptr, DK_LOG_WARN, "Unsupport UDP command");
            dk_server_tunnel_close_all(tunnel);
            return frame_result::closed;
        case DK_UDP_FRAME_SHORT:
            dk_log(nullptr, DK_LOG_WARN, "Invalid request");
            ++g_server_metrics.udp_datagrams[DK_METRICS_UP][DK_UDP_RESULT_DROPPED_SIZE];
            return frame_result::drop_rest;
    }

    if (parsed.host_length > 0) {
        char host[256];
        std::memcpy(host, parsed.host, parsed.host_length);
        host[parsed.host_length] = '\0';
        uint8_t* payload = copy_bytes(parsed.payload, parsed.payload_length);
        if (payload == nullptr) {
            log_send_error(UV_ENOMEM);
            return frame_result::next;
        }
        return dk_udp_send_to_name(tunnel, host, htons(parsed.port), payload, parsed.payload_length)
                   ? frame_result::next
                   : frame_result::closed;
    }

    sockaddr_storage destination{};
    switch (parsed.type) {
        case DK_UDP_ADDRESS_IPV4: {
            auto* address = reinterpret_cast<sockaddr_in*>(&destination);
            address->sin_family = AF_INET;
            address->sin_port = htons(parsed.port);
            std::memcpy(&address->sin_addr, parsed.address, 4);
            break;
        }
        case DK_UDP_ADDRESS_IPV6: {
            auto* address = reinterpret_cast<sockaddr_in6*>(&destination);
            address->sin6_family = AF_INET6;
            address->sin6_port = htons(parsed.port);
            std::memcpy(&address->sin6_addr, parsed.address, 16);
            break;
        }
        default:
            // No family: uv_udp_send refuses the address, and the datagram is
            // dropped with the send-error line.
            break;
    }
    // The address text only when the line is written: this runs once per datagram.
    if (destination.ss_family != AF_UNSPEC && dk_log_enabled(DK_LOG_TRACE)) {
        char text[INET6_ADDRSTRLEN];
        uv_inet_ntop(destination.ss_family, parsed.address, text, sizeof text);
        dk_log(nullptr, DK_LOG_TRACE, "Forward UDP packet to %s:%d", text, parsed.port);
    }
    uint8_t* payload = copy_bytes(parsed.payload, parsed.payload_length);
    if (payload == nullptr) {
        log_send_error(UV_ENOMEM);
        return frame_result::next;
    }
    dk_udp_send(tunnel, payload, parsed.payload_length, reinterpret_cast<const sockaddr*>(&destination));
    return frame_result::next;
}

void on_send(uv_udp_send_t* req, int) noexcept {
    // The request only owns its payload; nothing else waits for the outcome.
    auto record = dk_adopt<dk_server_tunnel, dk_udp_send_request>(req).first;
}

// One buffer per read, kept in the association until libuv hands it back.
void on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf) noexcept {
    auto* association = static_cast<dk_udp_association*>(handle->data);
    const size_t size =
        uv_udp_using_recvmmsg(reinterpret_cast<const uv_udp_t*>(handle)) != 0 ? kRecvmmsgBufferSize : kRecvBufferSize;
    // libuv hands every buffer back before asking for the next; one still held
    // here would be reused rather than lost.
    if (association->receive_block == nullptr) association->receive_block = static_cast<char*>(std::malloc(size));
    // A null base makes libuv report UV_ENOBUFS to on_receive, which logs it.
    char* base = association->receive_block;
    *buf = uv_buf_init(base, base != nullptr ? static_cast<unsigned int>(size) : 0);
}

// The one place a receive buffer is freed while its association lives.
void release_block(dk_udp_association* association) {
    std::free(association->receive_block);
    association->receive_block = nullptr;
}

// Builds the frame for one datagram from `source`: type, address and port as
// they stand, then the payload. Returns the malloc'd frame and its length, or
// null for a source of neither family. An IPv4 peer seen by the dual-stack
// socket as ::ffff:a.b.c.d is reported as the IPv4 address it is.
uint8_t* make_reply(const sockaddr* source, const char* payload, size_t length, size_t* frame_length) {
    uint8_t header[DK_UDP_REPLY_IPV6_HEADER];
    const size_t header_length = dk_udp_reply_header(source, header);
    if (header_length == 0) return nullptr;
    auto* frame = static_cast<uint8_t*>(std::malloc(header_length + length));
    if (frame == nullptr) return nullptr;
    std::memcpy(frame, header, header_length);
    std::memcpy(frame + header_length, payload, length);
    if (dk_log_enabled(DK_LOG_TRACE)) {
        char text[INET6_ADDRSTRLEN];
        uv_inet_ntop(header[0] == DK_UDP_ADDRESS_IPV4 ? AF_INET : AF_INET6, header + 1, text, sizeof text);
        dk_log(nullptr, DK_LOG_TRACE, "Receive UDP packet from: %s", text);
    }
    *frame_length = header_length + length;
    return frame;
}

// Relays one received datagram to the client unless the client already has too
// much waiting. May tear the tunnel down (a failed write to the client).
void send_datagram_to_client(dk_udp_association* association, const char* payload, size_t length, const sockaddr* source) {
    dk_server_tunnel* tunnel = association->tunnel;
    const size_t queued = tunnel->incoming != nullptr
                              ? uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(tunnel->incoming))
                              : 0;
    if (queued >= DK_CLIENT_WRITE_QUEUE_LIMIT) {
        ++association->counters.client_backlog_drops;
        ++g_server_metrics.udp_datagrams[DK_METRICS_DOWN][DK_UDP_RESULT_DROPPED_QUEUE];
        dk_log(nullptr, DK_LOG_VERBOSE, "UDP packet dropped, client has %zu bytes queued", queued);
        return;
    }
    // Over its user's rate a datagram is dropped, not held: a late datagram is worth
    // less than a lost one to what runs over UDP, and its sender slows down on loss.
    if (!dk_users_take_datagram(tunnel, DK_USER_DOWN, length)) {
        ++association->counters.rate_drops;
        ++g_server_metrics.udp_datagrams[DK_METRICS_DOWN][DK_UDP_RESULT_DROPPED_QUEUE];
        dk_log(nullptr, DK_LOG_VERBOSE, "UDP packet dropped, over its user's rate");
        return;
    }
    size_t frame_length = 0;
    uint8_t* frame = make_reply(source, payload, length, &frame_length);
    if (frame == nullptr) return;
    ++g_server_metrics.udp_datagrams[DK_METRICS_DOWN][DK_UDP_RESULT_SENT];
    dk_server_tunnel_count_bytes(tunnel, DK_METRICS_DOWN, length);
    (void)dk_server_tunnel_send_to_client(tunnel, frame, frame_length);
    std::free(frame);
}

// Every call without UV_UDP_MMSG_CHUNK hands the whole buffer back: a plain read,
// a read that found nothing or failed, and libuv's final UV_UDP_MMSG_FREE call
// after the slots of a recvmmsg batch. A slot is never freed by itself. Once the
// tunnel has let go (perhaps in an earlier slot of this very batch: closing the
// socket does not stop the batch), calls only give the buffer back.
void on_receive(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* source, unsigned flags) noexcept {
    auto* association = static_cast<dk_udp_association*>(handle->data);
    if (association->tunnel != nullptr) {
        dk_log(nullptr, DK_LOG_TRACE, "UDP socket read: %d", static_cast<int>(nread));
        if (nread < 0) {
            dk_log(nullptr, DK_LOG_WARN, "UDP socket read error: %s", uv_strerror(static_cast<int>(nread)));
        } else if (nread > 0 && source != nullptr) {
            // Zero covers an empty datagram (not relayed), a read that found
            // nothing, and the final UV_UDP_MMSG_FREE call.
            send_datagram_to_client(association, buf->base, static_cast<size_t>(nread), source);
        }
    }
    if ((flags & UV_UDP_MMSG_CHUNK) == 0) release_block(association);
}

}  // namespace

const dk_tunnel_udp_ops dk_udp_tunnel_ops = {dk_udp_start, dk_udp_handle_frames, dk_udp_release};

void dk_record_free(dk_udp_send_request* record) noexcept {
    std::free(record->buf.base);
    delete record;
}

void dk_udp_start(dk_server_tunnel* tunnel) {
    // The client connection's loop: the default loop in the server, a private one in tests.
    uv_loop_t* loop = tunnel->incoming->loop;
    dk_udp_association* association = open_dual_stack(loop);
    if (association == nullptr) association = open_ipv4(loop);
    if (association == nullptr) {
        // No socket: every frame is refused with the send-error line.
        dk_log(nullptr, DK_LOG_ERR, "UDP association: %s", uv_strerror(UV_ENOMEM));
        return;
    }
    association->tunnel = tunnel;
    tunnel->udp = association;
    uv_udp_recv_start(&association->handle, on_alloc, on_receive);
}

// `sizes` must describe `data` exactly (the caller's decrypted batch); each frame
// is read only within its own size, and a negative size is refused like a short frame.
bool dk_udp_handle_frames(dk_server_tunnel* tunnel, const uint8_t* data, uint32_t count, const int32_t* sizes) {
    const uint8_t* frame = data;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t size = sizes[i];
        dk_log(nullptr, DK_LOG_TRACE, "Frame size: %d", size);
        switch (handle_frame(tunnel, frame, size)) {
            case frame_result::next: break;
            case frame_result::drop_rest: return true;
            case frame_result::closed: return false;
        }
        frame += size;
    }
    return true;
}

void dk_udp_release(dk_server_tunnel* tunnel) {
    dk_udp_association* association = tunnel->udp;
    if (association == nullptr) return;
    tunnel->udp = nullptr;
    association->tunnel = nullptr;
    dk_udp_names_release(association);
    // Pending sends complete as cancelled and free themselves in on_send.
    close_association(association);
}

void dk_udp_send(dk_server_tunnel* tunnel, uint8_t* payload, size_t length, const struct sockaddr* destination) {
    // Checked on the address itself, so that a name resolving to a private
    // address is refused as surely as the address.
    if ((destination->sa_family == AF_INET || destination->sa_family == AF_INET6) && dk_target_blocked(destination)) {
        char text[64];
        dk_address_text(destination, text, sizeof text);
        dk_log(nullptr, DK_LOG_WARN, "Blocked target: %s", text);
        ++g_server_metrics.udp_datagrams[DK_METRICS_UP][DK_UDP_RESULT_DROPPED_BLOCKED];
        std::free(payload);
        return;
    }
    auto* request = new (std::nothrow) dk_udp_send_request{};
    if (request == nullptr) {
        std::free(payload);
        log_send_error(UV_ENOMEM);
        return;
    }
    request->buf = uv_buf_init(reinterpret_cast<char*>(payload), static_cast<unsigned int>(length));
    dk_log(nullptr, DK_LOG_TRACE, "Send UDP packet, length: %d", static_cast<int>(length));

    dk_udp_association* association = tunnel->udp;
    // The dual-stack socket reaches IPv4 peers through their v4-mapped address;
    // the IPv4 fallback socket takes them as they are.
    sockaddr_in6 mapped{};
    if (destination->sa_family == AF_INET && association != nullptr && association->dual_stack) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(destination);
        mapped.sin6_family = AF_INET6;
        mapped.sin6_port = in->sin_port;
        mapped.sin6_addr.s6_addr[10] = 0xff;
        mapped.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(mapped.sin6_addr.s6_addr + 12, &in->sin_addr, 4);
        destination = reinterpret_cast<const sockaddr*>(&mapped);
    }
    int error = association != nullptr
                    ? uv_udp_send(&request->req, &association->handle, &request->buf, 1, destination, on_send)
                    : UV_EBADF;
    if (error != 0) {
        log_send_error(error);
        ++g_server_metrics.udp_datagrams[DK_METRICS_UP][DK_UDP_RESULT_DROPPED_ERROR];
        dk_record_free(request);
        return;
    }
    ++g_server_metrics.udp_datagrams[DK_METRICS_UP][DK_UDP_RESULT_SENT];
    dk_server_tunnel_count_bytes(tunnel, DK_METRICS_UP, length);
}
