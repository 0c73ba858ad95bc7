// The UDP association of a tunnel: one unconnected socket, client frames out to
// their destinations, every datagram that arrives back to the client as a frame
// naming its source. Names are resolved by udp_names.cpp.
#include "udp/udp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/log.h"

namespace {

constexpr uint8_t kFrameCommand = 1;
constexpr uint8_t kAddressTypeIpv4 = 4;
constexpr uint8_t kAddressTypeIpv6 = 6;
// command, host length, and the address type or the first host byte.
constexpr int32_t kFrameHeaderMin = 3;
// command, 0, type, address, port.
constexpr int32_t kIpv4FrameHeader = 3 + 4 + 2;
constexpr int32_t kIpv6FrameHeader = 3 + 16 + 2;
// type, address, port.
constexpr size_t kIpv4ReplyHeader = 1 + 4 + 2;
constexpr size_t kIpv6ReplyHeader = 1 + 16 + 2;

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

// Associations use one dual-stack IPv6 socket bound to [::]:0, so that IPv6
// peers are relayed too. Returns it, or null when this host cannot make one
// (the caller then falls back to an IPv4 socket).
uv_udp_t* open_dual_stack(uv_loop_t* loop) {
    auto* udp = new uv_udp_t{};
    int error = uv_udp_init_ex(loop, udp, UV_UDP_RECVMMSG | AF_INET6);
    if (error != 0) {
        // The socket could not be created, so libuv never registered the handle.
        delete udp;
        return nullptr;
    }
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
        dk_close_handle(udp);
        return nullptr;
    }
    return udp;
}

// True for the dual-stack socket. Asked per IPv4 send rather than remembered:
// the tunnel record has no room for it, and the answer is one cheap system call.
bool is_dual_stack(const uv_udp_t* udp) {
    sockaddr_storage local{};
    int length = sizeof local;
    return uv_udp_getsockname(udp, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.ss_family == AF_INET6;
}

// Handles one client frame of `size` bytes (the only bytes it may read).
frame_result handle_frame(dk_server_tunnel* tunnel, const uint8_t* frame, int32_t size) {
    if (size >= 1 && frame[0] != kFrameCommand) {
        dk_log(nullptr, DK_LOG_WARN, "Unsupport UDP command");
        dk_server_tunnel_close_all(tunnel);
        return frame_result::closed;
    }
    if (size < kFrameHeaderMin) {
        dk_log(nullptr, DK_LOG_WARN, "Invalid request");
        return frame_result::drop_rest;
    }

    const uint8_t host_length = frame[1];
    if (host_length > 0) {
        if (host_length + 4 >= size) {
            dk_log(nullptr, DK_LOG_WARN, "Invalid request");
            return frame_result::drop_rest;
        }
        char host[256];
        std::memcpy(host, frame + 2, host_length);
        host[host_length] = '\0';
        uint16_t port;  // stays in network byte order
        std::memcpy(&port, frame + 2 + host_length, sizeof port);
        const size_t length = static_cast<size_t>(size) - 4 - host_length;
        uint8_t* payload = copy_bytes(frame + 4 + host_length, length);
        if (payload == nullptr) {
            log_send_error(UV_ENOMEM);
            return frame_result::next;
        }
        return dk_udp_send_to_name(tunnel, host, port, payload, length) ? frame_result::next : frame_result::closed;
    }

    sockaddr_storage destination{};
    size_t offset;
    char text[INET6_ADDRSTRLEN];
    switch (frame[2]) {
        case kAddressTypeIpv4: {
            if (size < kIpv4FrameHeader) {
                dk_log(nullptr, DK_LOG_WARN, "Invalid request");
                return frame_result::drop_rest;
            }
            auto* address = reinterpret_cast<sockaddr_in*>(&destination);
            address->sin_family = AF_INET;
            std::memcpy(&address->sin_port, frame + 7, 2);
            std::memcpy(&address->sin_addr, frame + 3, 4);
            uv_ip4_name(address, text, sizeof text);
            dk_log(nullptr, DK_LOG_TRACE, "Forward UDP packet to %s:%d", text, ntohs(address->sin_port));
            offset = kIpv4FrameHeader;
            break;
        }
        case kAddressTypeIpv6: {
            if (size < kIpv6FrameHeader) {
                dk_log(nullptr, DK_LOG_WARN, "Invalid request");
                return frame_result::drop_rest;
            }
            auto* address = reinterpret_cast<sockaddr_in6*>(&destination);
            address->sin6_family = AF_INET6;
            std::memcpy(&address->sin6_port, frame + 19, 2);
            std::memcpy(&address->sin6_addr, frame + 3, 16);
            uv_ip6_name(address, text, sizeof text);
            dk_log(nullptr, DK_LOG_TRACE, "Forward UDP packet to %s:%d", text, ntohs(address->sin6_port));
            offset = kIpv6FrameHeader;
            break;
        }
        default:
            // No family: uv_udp_send refuses the address, and the datagram is
            // dropped with the send-error line.
            offset = kFrameHeaderMin;
            break;
    }
    const size_t length = static_cast<size_t>(size) - offset;
    uint8_t* payload = copy_bytes(frame + offset, length);
    if (payload == nullptr) {
        log_send_error(UV_ENOMEM);
        return frame_result::next;
    }
    dk_udp_send(tunnel, payload, length, reinterpret_cast<const sockaddr*>(&destination));
    return frame_result::next;
}

void on_send(uv_udp_send_t* req, int) noexcept {
    // The request only owns its payload; nothing else waits for the outcome.
    auto record = dk_adopt<dk_server_tunnel, dk_udp_send_request>(req).first;
}

// The buffer handed to the recvmmsg call in progress (one at a time: one thread).
// libuv gives it back with UV_UDP_MMSG_FREE after the last slot, but not when the
// handle was closed by a slot's callback: then that callback must free it.
void* g_receiving = nullptr;

void on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf) noexcept {
    const size_t size =
        uv_udp_using_recvmmsg(reinterpret_cast<const uv_udp_t*>(handle)) != 0 ? kRecvmmsgBufferSize : kRecvBufferSize;
    // A null base makes libuv report UV_ENOBUFS to on_receive, which logs it.
    void* base = std::malloc(size);
    g_receiving = base;
    *buf = uv_buf_init(static_cast<char*>(base), base != nullptr ? static_cast<unsigned int>(size) : 0);
}

// Builds the frame for one datagram from `source`: type, address and port as
// they stand, then the payload. Returns the malloc'd frame and its length, or
// null for a source of neither family. An IPv4 peer seen by the dual-stack
// socket as ::ffff:a.b.c.d is reported as the IPv4 address it is.
uint8_t* make_reply(const sockaddr* source, const char* payload, size_t length, size_t* frame_length) {
    char text[INET6_ADDRSTRLEN];
    const uint8_t* address;
    const void* port;
    uint8_t type;
    if (source->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(source);
        uv_ip4_name(in, text, sizeof text);
        address = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        port = &in->sin_port;
        type = kAddressTypeIpv4;
    } else if (source->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(source);
        port = &in6->sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            std::memcpy(&in.sin_addr, in6->sin6_addr.s6_addr + 12, 4);
            uv_ip4_name(&in, text, sizeof text);
            address = in6->sin6_addr.s6_addr + 12;
            type = kAddressTypeIpv4;
        } else {
            uv_ip6_name(in6, text, sizeof text);
            address = in6->sin6_addr.s6_addr;
            type = kAddressTypeIpv6;
        }
    } else {
        return nullptr;
    }
    const size_t address_length = type == kAddressTypeIpv4 ? 4 : 16;
    const size_t header = type == kAddressTypeIpv4 ? kIpv4ReplyHeader : kIpv6ReplyHeader;
    auto* frame = static_cast<uint8_t*>(std::malloc(header + length));
    if (frame == nullptr) return nullptr;
    frame[0] = type;
    std::memcpy(frame + 1, address, address_length);
    std::memcpy(frame + 1 + address_length, port, 2);
    std::memcpy(frame + header, payload, length);
    dk_log(nullptr, DK_LOG_TRACE, "Receive UDP packet from: %s", text);
    *frame_length = header + length;
    return frame;
}

void on_receive(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* source, unsigned flags) noexcept {
    // A slot of a recvmmsg buffer is never freed by itself: libuv hands the whole
    // buffer back once more, with UV_UDP_MMSG_FREE, after the last slot.
    const bool owns_buffer = (flags & UV_UDP_MMSG_CHUNK) == 0;
    auto release = [&] {
        if (owns_buffer) std::free(buf->base);
    };
    auto* tunnel = static_cast<dk_server_tunnel*>(handle->data);
    if (tunnel == nullptr) {
        release();
        return;
    }
    dk_log(nullptr, DK_LOG_TRACE, "UDP socket read: %d", static_cast<int>(nread));
    if (nread < 0) {
        dk_log(nullptr, DK_LOG_WARN, "UDP socket read error: %s", uv_strerror(static_cast<int>(nread)));
        release();
        return;
    }
    // Zero covers an empty datagram (not relayed), a read that found nothing, and
    // the final UV_UDP_MMSG_FREE call.
    if (nread > 0 && source != nullptr) {
        size_t frame_length = 0;
        uint8_t* frame = make_reply(source, buf->base, static_cast<size_t>(nread), &frame_length);
        if (frame != nullptr) {
            const bool alive = dk_server_tunnel_send_to_client(tunnel, frame, frame_length) != nullptr;
            std::free(frame);
            if (!alive && !owns_buffer) {
                // The tunnel and its UDP handle are gone mid-batch: libuv stops calling
                // back, so the shared buffer would never come back to be freed.
                std::free(g_receiving);
                g_receiving = nullptr;
                return;
            }
        }
    }
    if (owns_buffer && buf->base == g_receiving) g_receiving = nullptr;
    release();
}

}  // namespace

void dk_record_free(dk_udp_send_request* record) noexcept {
    std::free(record->buf.base);
    delete record;
}

void dk_udp_start(dk_server_tunnel* tunnel) {
    // The client connection's loop: the default loop in the server, a private one in tests.
    uv_loop_t* loop = tunnel->incoming->loop;
    tunnel->udp = open_dual_stack(loop);
    if (tunnel->udp == nullptr) {
        // No address family yet: uv_udp_recv_start creates the socket and binds
        // it to 0.0.0.0 on a port the system picks.
        tunnel->udp = new uv_udp_t{};
        uv_udp_init_ex(loop, tunnel->udp, UV_UDP_RECVMMSG | AF_UNSPEC);
    }
    tunnel->udp->data = tunnel;
    uv_udp_recv_start(tunnel->udp, on_alloc, on_receive);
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
    // Pending sends complete as cancelled and free themselves in on_send.
    dk_close_handle(tunnel->udp);
    dk_udp_names_release(tunnel);
}

void dk_udp_send(dk_server_tunnel* tunnel, uint8_t* payload, size_t length, const struct sockaddr* destination) {
    auto* request = new dk_udp_send_request{};
    request->buf = uv_buf_init(reinterpret_cast<char*>(payload), static_cast<unsigned int>(length));
    dk_log(nullptr, DK_LOG_TRACE, "Send UDP packet, length: %d", static_cast<int>(length));

    // The dual-stack socket reaches IPv4 peers through their v4-mapped address;
    // the IPv4 fallback socket takes them as they are.
    sockaddr_in6 mapped{};
    if (destination->sa_family == AF_INET && tunnel->udp != nullptr && is_dual_stack(tunnel->udp)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(destination);
        mapped.sin6_family = AF_INET6;
        mapped.sin6_port = in->sin_port;
        mapped.sin6_addr.s6_addr[10] = 0xff;
        mapped.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(mapped.sin6_addr.s6_addr + 12, &in->sin_addr, 4);
        destination = reinterpret_cast<const sockaddr*>(&mapped);
    }
    int error = tunnel->udp != nullptr ? uv_udp_send(&request->req, tunnel->udp, &request->buf, 1, destination, on_send)
                                       : UV_EBADF;
    if (error != 0) {
        log_send_error(error);
        dk_record_free(request);
    }
}
