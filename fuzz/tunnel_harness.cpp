#include "tunnel_harness.h"

#include <ares.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "crypto/chunk_reader.h"
#include "crypto/crypto_internal.h"
#include "protocol/protocol.h"
#include "resolver/resolver.h"
#include "resolver/resolver_internal.h"
#include "udp/udp.h"

namespace dk_fuzz {
namespace {

// Where lookups go: nothing answers on the discard port, so every query that is
// not settled from /etc/hosts fails at once (port unreachable) or after 100 ms.
constexpr char kDeadNameServer[] = "127.0.0.1:9";
constexpr int kDrainTurns = 200;

constexpr const char* kNames[] = {"localhost", "127.0.0.1", "::1", "no-such-host.invalid", ""};

// The loopback world: the harness's own targets, set up once and never closed.
struct world {
    uv_loop_t* loop = nullptr;
    uv_tcp_t echo_listener{};
    uv_tcp_t closing_listener{};
    int refused_fd = -1;  // bound, never listening
    uint16_t tcp_ports[3] = {};
    uv_udp_t udp_sockets[4]{};  // echo v4, sink v4, echo v6, sink v6
    uint16_t udp_v4_ports[2] = {};
    uint16_t udp_v6_ports[2] = {};
    // Handles that outlive sessions: the above and the resolver's timer and idle handle.
    std::set<const uv_handle_t*> persistent;
    // Connections the TCP targets accepted; each session closes its own.
    std::set<uv_tcp_t*> target_connections;
    uint64_t next_id = 0;
};
world g_world;

[[noreturn]] void fail(const char* what) {
    std::fprintf(report_stream(), "tunnel harness: %s\n", what);
    std::abort();
}

uv_handle_t* as_handle(void* handle) { return static_cast<uv_handle_t*>(handle); }

void on_alloc(uv_handle_t*, size_t suggested, uv_buf_t* buf) noexcept {
    *buf = uv_buf_init(static_cast<char*>(std::malloc(suggested)), static_cast<unsigned int>(suggested));
}

void on_target_closed(uv_handle_t* handle) noexcept {
    auto* tcp = reinterpret_cast<uv_tcp_t*>(handle);
    g_world.target_connections.erase(tcp);
    delete tcp;
}

struct echo_write {
    uv_write_t req;
    char* bytes;
};

void on_echo_written(uv_write_t* req, int) noexcept {
    auto* write = reinterpret_cast<echo_write*>(req);
    std::free(write->bytes);
    delete write;
}

// The echoing target sends back what it reads and closes after the end of stream.
void on_echo_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    if (nread > 0) {
        auto* write = new echo_write{{}, buf->base};
        const uv_buf_t out = uv_buf_init(buf->base, static_cast<unsigned int>(nread));
        if (uv_write(&write->req, stream, &out, 1, on_echo_written) != 0) {
            std::free(write->bytes);
            delete write;
        }
        return;
    }
    std::free(buf->base);
    if (nread < 0 && !uv_is_closing(as_handle(stream))) uv_close(as_handle(stream), on_target_closed);
}

void on_target_connection(uv_stream_t* server, int status) noexcept {
    if (status != 0) return;
    auto* connection = new uv_tcp_t{};
    uv_tcp_init(server->loop, connection);
    g_world.target_connections.insert(connection);
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(connection)) != 0 ||
        server == reinterpret_cast<uv_stream_t*>(&g_world.closing_listener)) {
        uv_close(as_handle(connection), on_target_closed);
        return;
    }
    uv_read_start(reinterpret_cast<uv_stream_t*>(connection), on_alloc, on_echo_read);
}

struct udp_echo {
    uv_udp_send_t req;
    char* bytes;
};

void on_udp_echoed(uv_udp_send_t* req, int) noexcept {
    auto* send = reinterpret_cast<udp_echo*>(req);
    std::free(send->bytes);
    delete send;
}

// Echo sockets send each datagram back to where it came from; sinks drop it.
void on_udp_read(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* from, unsigned) noexcept {
    const bool echo = handle == &g_world.udp_sockets[0] || handle == &g_world.udp_sockets[2];
    if (echo && nread >= 0 && from != nullptr) {
        auto* send = new udp_echo{{}, buf->base};
        const uv_buf_t out = uv_buf_init(buf->base, static_cast<unsigned int>(nread));
        if (uv_udp_send(&send->req, handle, &out, 1, from, on_udp_echoed) != 0) {
            std::free(send->bytes);
            delete send;
        }
        return;
    }
    std::free(buf->base);
}

uint16_t bound_port(const uv_handle_t* handle) {
    sockaddr_storage address{};
    int length = sizeof address;
    int rc = handle->type == UV_TCP ? uv_tcp_getsockname(reinterpret_cast<const uv_tcp_t*>(handle),
                                                         reinterpret_cast<sockaddr*>(&address), &length)
                                    : uv_udp_getsockname(reinterpret_cast<const uv_udp_t*>(handle),
                                                         reinterpret_cast<sockaddr*>(&address), &length);
    if (rc != 0) fail("getsockname");
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

void listen_tcp(uv_tcp_t* listener, uint16_t* port) {
    sockaddr_in address{};
    uv_ip4_addr("127.0.0.1", 0, &address);
    if (uv_tcp_init(g_world.loop, listener) != 0 ||
        uv_tcp_bind(listener, reinterpret_cast<const sockaddr*>(&address), 0) != 0 ||
        uv_listen(reinterpret_cast<uv_stream_t*>(listener), 128, on_target_connection) != 0) {
        fail("cannot listen on 127.0.0.1");
    }
    *port = bound_port(as_handle(listener));
    g_world.persistent.insert(as_handle(listener));
}

// Binds a UDP socket on loopback; false when the address family is not available.
bool bind_udp(uv_udp_t* socket, const char* ip, uint16_t* port) {
    sockaddr_storage address{};
    if (uv_ip4_addr(ip, 0, reinterpret_cast<sockaddr_in*>(&address)) != 0 &&
        uv_ip6_addr(ip, 0, reinterpret_cast<sockaddr_in6*>(&address)) != 0) {
        return false;
    }
    uv_udp_init(g_world.loop, socket);
    g_world.persistent.insert(as_handle(socket));
    if (uv_udp_bind(socket, reinterpret_cast<const sockaddr*>(&address), 0) != 0) {
        uv_close(as_handle(socket), nullptr);
        return false;
    }
    uv_udp_recv_start(socket, on_alloc, on_udp_read);
    *port = bound_port(as_handle(socket));
    return true;
}

void setup_resolver() {
    ares_options options{};
    options.timeout = 100;
    options.tries = 1;
    if (dk_resolver_init(g_world.loop, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS ||
        dk_resolver_channel() == nullptr) {
        // Without a channel, lookups would go to the system's name servers.
        fail("no c-ares channel");
    }
    if (ares_set_servers_ports_csv(dk_resolver_channel(), kDeadNameServer) != ARES_SUCCESS) {
        fail("cannot point c-ares at the dead loopback name server");
    }
    // Nothing but the dead server may be asked.
    ares_addr_port_node* servers = nullptr;
    if (ares_get_servers_ports(dk_resolver_channel(), &servers) != ARES_SUCCESS || servers == nullptr ||
        servers->next != nullptr || servers->family != AF_INET ||
        ntohl(servers->addr.addr4.s_addr) != INADDR_LOOPBACK) {
        fail("c-ares servers are not exactly the dead loopback one");
    }
    ares_free_data(servers);
    g_world.persistent.insert(as_handle(dk_resolver_timer()));
    g_world.persistent.insert(as_handle(dk_resolver_deferral()));
}

// Handles that belong to a session: anything that is not the world's or the resolver's.
bool session_handle(const uv_handle_t* handle) {
    return handle->type != UV_POLL && g_world.persistent.count(handle) == 0;
}

size_t count_session_handles(std::string* types) {
    size_t count = 0;
    std::pair<size_t*, std::string*> state{&count, types};
    uv_walk(
        g_world.loop,
        [](uv_handle_t* handle, void* arg) {
            if (!session_handle(handle)) return;
            auto* counts = static_cast<std::pair<size_t*, std::string*>*>(arg);
            ++*counts->first;
            if (counts->second != nullptr) {
                *counts->second += uv_handle_type_name(handle->type);
                *counts->second += uv_is_closing(handle) ? "(closing) " : " ";
            }
        },
        &state);
    return count;
}

uint16_t udp_port(bool v6, uint16_t selector) {
    const uint16_t* ports = v6 ? g_world.udp_v6_ports : g_world.udp_v4_ports;
    return ports[selector % 2];
}

}  // namespace

void harness_setup() {
    if (g_world.loop != nullptr) return;
    if (sodium_init() < 0) fail("sodium_init");
    // As the server does at start-up: a write to a peer that has gone is an error
    // return, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    quiet_log();
    g_world.loop = uv_default_loop();
    setup_resolver();

    listen_tcp(&g_world.echo_listener, &g_world.tcp_ports[0]);
    listen_tcp(&g_world.closing_listener, &g_world.tcp_ports[1]);
    g_world.refused_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (g_world.refused_fd < 0 ||
        bind(g_world.refused_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(g_world.refused_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("cannot bind the refusing port");
    }
    g_world.tcp_ports[2] = ntohs(address.sin_port);

    if (!bind_udp(&g_world.udp_sockets[0], "127.0.0.1", &g_world.udp_v4_ports[0]) ||
        !bind_udp(&g_world.udp_sockets[1], "127.0.0.1", &g_world.udp_v4_ports[1])) {
        fail("cannot bind UDP on 127.0.0.1");
    }
    // Without IPv6 on loopback, datagrams to ::1 use the IPv4 ports and simply go nowhere.
    if (!bind_udp(&g_world.udp_sockets[2], "::1", &g_world.udp_v6_ports[0]) ||
        !bind_udp(&g_world.udp_sockets[3], "::1", &g_world.udp_v6_ports[1])) {
        g_world.udp_v6_ports[0] = g_world.udp_v4_ports[0];
        g_world.udp_v6_ports[1] = g_world.udp_v4_ports[1];
    }
}

const char* loopback_name(uint8_t selector, bool with_empty) {
    const size_t count = sizeof kNames / sizeof kNames[0] - (with_empty ? 0 : 1);
    return kNames[selector % count];
}

uint16_t tcp_target_port(uint8_t selector) { return g_world.tcp_ports[selector % 3]; }

std::vector<uint8_t> sanitize_frame(const std::vector<uint8_t>& frame) {
    const size_t size = frame.size();
    if (size < 3 || frame[0] != DK_UDP_FRAME_COMMAND) return frame;  // names nothing: refused as it stands
    const size_t L = frame[1];
    if (L > 0) {
        const std::string name = loopback_name(frame[2], false);
        const uint16_t old_port = size >= 4 + L ? static_cast<uint16_t>(frame[2 + L] << 8 | frame[3 + L]) : 0;
        const uint16_t port = udp_port(false, old_port);
        // A frame without payload is refused; so is its rewrite, which has none either.
        dk_udp_frame rewritten{};
        rewritten.host = reinterpret_cast<const uint8_t*>(name.data());
        rewritten.host_length = name.size();
        rewritten.port = port;
        if (size > 4 + L) {
            rewritten.payload = frame.data() + 4 + L;
            rewritten.payload_length = size - 4 - L;
        }
        std::vector<uint8_t> out(DK_UDP_FRAME_HEADER_MAX + rewritten.payload_length);
        out.resize(dk_udp_frame_build(&rewritten, out.data()));
        return out;
    }
    std::vector<uint8_t> out = frame;
    if (frame[2] == DK_UDP_ADDRESS_IPV4) {
        static constexpr uint8_t kLoopback[4] = {127, 0, 0, 1};
        for (size_t i = 0; i < 4 && 3 + i < size; ++i) out[3 + i] = kLoopback[i];
        if (size >= 9) {
            const uint16_t port = udp_port(false, static_cast<uint16_t>(frame[7] << 8 | frame[8]));
            out[7] = static_cast<uint8_t>(port >> 8);
            out[8] = static_cast<uint8_t>(port);
        }
    } else if (frame[2] == DK_UDP_ADDRESS_IPV6) {
        for (size_t i = 0; i < 16 && 3 + i < size; ++i) out[3 + i] = i == 15 ? 1 : 0;
        if (size >= 21) {
            const uint16_t port = udp_port(true, static_cast<uint16_t>(frame[19] << 8 | frame[20]));
            out[19] = static_cast<uint8_t>(port >> 8);
            out[20] = static_cast<uint8_t>(port);
        }
    }
    // Any other address type carries no address the server can use.
    return out;
}

tunnel_session::tunnel_session(bool salt_already_seen) {
    harness_setup();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
    client_fd_ = fds[0];
    incoming_ = new uv_tcp_t{};
    uv_tcp_init(g_world.loop, incoming_);
    if (uv_tcp_open(incoming_, fds[1]) != 0) fail("uv_tcp_open");

    // As the accept step builds it: zero-filled, numbered, its two streams, no disguise.
    tunnel_ = new dk_server_tunnel{};
    tunnel_->id = ++g_world.next_id;
    tunnel_->incoming = incoming_;
    tunnel_->encrypt_stream = dk_cipher_stream_new(kPsk);
    tunnel_->decrypt_stream = dk_cipher_stream_new(kPsk);
    tunnel_->udp_ops = &dk_udp_tunnel_ops;
    if (tunnel_->encrypt_stream == nullptr || tunnel_->decrypt_stream == nullptr) fail("out of memory");
    incoming_->data = tunnel_;

    // A fresh filter per session, since every session's client uses the same salt;
    // one that wants the replay path gets a filter that knows it already. (libbloom
    // refuses fewer than 1000 entries, and the filter splits them over two.)
    dk_replay_filter_init(2000, 1e-6);
    if (salt_already_seen) dk_replay_filter_add(sealer_.salt(), DK_SALT_SIZE);
    replies_ = dk_cipher_stream_new(kPsk);
    dk_server_tunnel_start(tunnel_);
}

tunnel_session::~tunnel_session() {
    // Target connections go first, with a reset: neither side keeps a TIME_WAIT entry.
    for (uv_tcp_t* connection : std::set<uv_tcp_t*>(g_world.target_connections)) {
        if (uv_is_closing(as_handle(connection))) continue;
        if (uv_tcp_close_reset(connection, on_target_closed) != 0) uv_close(as_handle(connection), on_target_closed);
    }
    if (alive()) dk_server_tunnel_close_all(tunnel_);
    tunnel_ = nullptr;
    // Lookups still running complete now; their tunnels let go of them already.
    ares_cancel(dk_resolver_channel());

    for (int turn = 0; turn < kDrainTurns && count_session_handles(nullptr) > 0; ++turn) {
        uv_run(g_world.loop, UV_RUN_NOWAIT);
        read_client_end();
    }
    std::string left;
    if (count_session_handles(&left) > 0) {
        std::fprintf(report_stream(), "tunnel harness: handles left after teardown: %s\n", left.c_str());
        std::abort();
    }
    close(client_fd_);
    dk_cipher_stream_free(replies_);
    dk_replay_filter_release();
}

bool tunnel_session::alive() const {
    if (tunnel_ == nullptr) return false;
    // The tunnel frees itself; its client handle, cleared and closed first, tells.
    struct probe {
        const uv_tcp_t* incoming;
        const dk_server_tunnel* tunnel;
        bool found;
    } state{incoming_, tunnel_, false};
    uv_walk(
        g_world.loop,
        [](uv_handle_t* handle, void* arg) {
            auto* p = static_cast<probe*>(arg);
            if (reinterpret_cast<const uv_tcp_t*>(handle) == p->incoming && handle->data == p->tunnel &&
                !uv_is_closing(handle)) {
                p->found = true;
            }
        },
        &state);
    return state.found;
}

bool tunnel_session::socket_empty() const {
    int queued = 0;
    uv_os_fd_t fd = -1;
    return unsent_.empty() && uv_fileno(as_handle(incoming_), &fd) == 0 && ioctl(fd, FIONREAD, &queued) == 0 &&
           queued == 0;
}

bool tunnel_session::settled() const {
    return alive() && socket_empty() && dk_cipher_stream_input_empty(tunnel_->decrypt_stream);
}

void tunnel_session::deliver(const uint8_t* bytes, size_t length) {
    if (!alive()) return;
    // A read happens only while the tunnel reads, and after the bytes already on
    // their way through the socket.
    if (!tunnel_->incoming_reading || !socket_empty()) {
        deliver_through_socket(bytes, length);
        return;
    }
    uint8_t* copy = nullptr;
    if (length > 0) {
        copy = static_cast<uint8_t*>(std::malloc(length));
        std::memcpy(copy, bytes, length);
    }
    (void)dk_server_tunnel_on_client_data(tunnel_, copy, length);
}

void tunnel_session::deliver_through_socket(const uint8_t* bytes, size_t length) {
    unsent_.insert(unsent_.end(), bytes, bytes + length);
    while (!unsent_.empty()) {
        const ssize_t n = write(client_fd_, unsent_.data(), unsent_.size());
        if (n <= 0) break;  // full (or the tunnel is gone): the next turn tries again
        unsent_.erase(unsent_.begin(), unsent_.begin() + n);
    }
}

void tunnel_session::run(int turns) {
    for (int turn = 0; turn < turns; ++turn) {
        if (!unsent_.empty()) deliver_through_socket(nullptr, 0);
        uv_run(g_world.loop, UV_RUN_NOWAIT);
        read_client_end();
    }
}

void tunnel_session::close_client_end() {
    unsent_.clear();
    shutdown(client_fd_, SHUT_WR);
}

void tunnel_session::read_client_end() {
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = read(client_fd_, buffer, sizeof buffer);
        if (n <= 0) return;
        check_reply(buffer, static_cast<size_t>(n));
    }
}

// What the server sends must always open, and its first reply must be one of the
// three status forms: 0 (then data), 1 alone, or 2 with a code and a counted text.
void tunnel_session::check_reply(const uint8_t* bytes, size_t length) {
    dk_chunk_reader reader;
    dk_chunk_reader_start(&reader, replies_, bytes, length);
    for (int round = 0; round < 1000; ++round) {
        dk_chunk_item item;
        const dk_chunk_item_kind kind = dk_chunk_reader_next(&reader, &item);
        DK_FUZZ_CHECK(kind != DK_CHUNK_ERROR);
        if (kind == DK_CHUNK_DATA && !first_reply_seen_) {
            first_reply_seen_ = true;
            // The first chunk holds the whole reply: a pong or an error reply alone.
            dk_reply_parser parser{};
            dk_reply reply;
            const size_t first = static_cast<size_t>(item.sizes[0]);
            const dk_reply_kind reply_kind = dk_reply_feed(&parser, item.data, first, &reply);
            DK_FUZZ_CHECK(reply_kind == DK_REPLY_DATA || reply_kind == DK_REPLY_PONG || reply_kind == DK_REPLY_ERROR);
            if (reply_kind != DK_REPLY_DATA) DK_FUZZ_CHECK(reply.consumed == first);
        }
        dk_chunk_item_free(&item);
        if (!item.more) return;
    }
}

}  // namespace dk_fuzz
