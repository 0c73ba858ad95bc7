// The no-cryptography reference relay of bench/client_bench.sh: one libuv loop that
// forwards every connection accepted on 127.0.0.1:PORT to 127.0.0.1:TARGET, with the
// relay's own habits (256 KiB reads, TCP_NODELAY, reading paused only while a write
// is queued, half-close carried through) and nothing else. Two of them in a row are
// the two-hop relay the tunnel is measured against.
//
//   plain_relay PORT TARGET_PORT        (PORT 0: prints the port it bound)
#include <uv.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kReadSize = 256 * 1024;
uv_loop_t* g_loop = nullptr;
sockaddr_in g_target{};

struct relay;

// One direction's end: the socket and what it is paired with.
struct side {
    uv_tcp_t tcp;
    relay* owner;
    side* peer;
    bool reading = false;
    bool eof = false;
};

struct relay {
    side near;  // the accepted connection
    side far;   // the connection to the target
    int open_handles = 0;
    bool closing = false;
    bool connected = false;
};

struct write_request {
    uv_write_t req;
    char* base;
    side* from;  // the side whose reading waits for this write
};

char g_block[kReadSize];  // one loop, one read at a time: every read uses this block

void on_closed(uv_handle_t* handle) noexcept {
    auto* r = static_cast<side*>(handle->data)->owner;
    if (--r->open_handles == 0) delete r;
}

void close_relay(relay* r) {
    if (r->closing) return;
    r->closing = true;
    uv_close(reinterpret_cast<uv_handle_t*>(&r->near.tcp), on_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&r->far.tcp), on_closed);
}

void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept;

void alloc_block(uv_handle_t*, size_t, uv_buf_t* buf) noexcept { *buf = uv_buf_init(g_block, kReadSize); }

void start_reading(side* s) {
    if (s->reading || s->eof || s->owner->closing) return;
    s->reading = true;
    uv_read_start(reinterpret_cast<uv_stream_t*>(&s->tcp), alloc_block, on_read);
}

void stop_reading(side* s) {
    if (!s->reading) return;
    s->reading = false;
    uv_read_stop(reinterpret_cast<uv_stream_t*>(&s->tcp));
}

void on_write(uv_write_t* req, int status) noexcept {
    auto* w = reinterpret_cast<write_request*>(req);
    side* from = w->from;
    std::free(w->base);
    delete w;
    if (status == UV_ECANCELED) return;
    if (status < 0) {
        close_relay(from->owner);
        return;
    }
    if (uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(&from->peer->tcp)) == 0) start_reading(from);
}

void on_shutdown(uv_shutdown_t* req, int) noexcept { delete req; }

void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    auto* s = static_cast<side*>(stream->data);
    relay* r = s->owner;
    if (nread == 0) return;
    if (nread < 0) {
        stop_reading(s);
        s->eof = true;
        if (nread != UV_EOF || s->peer->eof) {
            close_relay(r);
            return;
        }
        auto* req = new uv_shutdown_t{};
        if (uv_shutdown(req, reinterpret_cast<uv_stream_t*>(&s->peer->tcp), on_shutdown) != 0) delete req;
        return;
    }
    auto* to = reinterpret_cast<uv_stream_t*>(&s->peer->tcp);
    uv_buf_t out = uv_buf_init(buf->base, static_cast<unsigned>(nread));
    int written = uv_try_write(to, &out, 1);
    if (written == UV_EAGAIN) written = 0;
    if (written < 0) {
        close_relay(r);
        return;
    }
    if (written == nread) return;
    // What the socket did not take is copied out of the shared block and queued.
    auto* w = new write_request{};
    w->from = s;
    w->base = static_cast<char*>(std::malloc(static_cast<size_t>(nread - written)));
    std::memcpy(w->base, buf->base + written, static_cast<size_t>(nread - written));
    uv_buf_t rest = uv_buf_init(w->base, static_cast<unsigned>(nread - written));
    if (uv_write(&w->req, to, &rest, 1, on_write) != 0) {
        std::free(w->base);
        delete w;
        close_relay(r);
        return;
    }
    stop_reading(s);
}

void on_connect(uv_connect_t* req, int status) noexcept {
    auto* r = static_cast<relay*>(req->data);
    delete req;
    if (r->closing) return;
    if (status < 0) {
        close_relay(r);
        return;
    }
    r->connected = true;
    uv_tcp_nodelay(&r->far.tcp, 1);
    start_reading(&r->near);
    start_reading(&r->far);
}

void on_connection(uv_stream_t* server, int status) noexcept {
    if (status < 0) return;
    auto* r = new relay{};
    r->near.owner = r->far.owner = r;
    r->near.peer = &r->far;
    r->far.peer = &r->near;
    uv_tcp_init(g_loop, &r->near.tcp);
    uv_tcp_init(g_loop, &r->far.tcp);
    r->near.tcp.data = &r->near;
    r->far.tcp.data = &r->far;
    r->open_handles = 2;
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&r->near.tcp)) != 0) {
        close_relay(r);
        return;
    }
    uv_tcp_nodelay(&r->near.tcp, 1);
    auto* req = new uv_connect_t{};
    req->data = r;
    if (uv_tcp_connect(req, &r->far.tcp, reinterpret_cast<const sockaddr*>(&g_target), on_connect) != 0) {
        delete req;
        close_relay(r);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: plain_relay PORT TARGET_PORT\n");
        return 2;
    }
    // A write to a connection the peer has reset must be an error, not the end of
    // the process (iperf3 resets its connections at the end of a run).
    signal(SIGPIPE, SIG_IGN);
    g_loop = uv_default_loop();
    uv_ip4_addr("127.0.0.1", std::atoi(argv[2]), &g_target);
    sockaddr_in address{};
    uv_ip4_addr("127.0.0.1", std::atoi(argv[1]), &address);
    uv_tcp_t listener;
    uv_tcp_init(g_loop, &listener);
    if (uv_tcp_bind(&listener, reinterpret_cast<const sockaddr*>(&address), 0) != 0 ||
        uv_listen(reinterpret_cast<uv_stream_t*>(&listener), 4096, on_connection) != 0) {
        std::fprintf(stderr, "plain_relay: cannot listen on port %s\n", argv[1]);
        return 1;
    }
    sockaddr_storage bound{};
    int length = sizeof bound;
    uv_tcp_getsockname(&listener, reinterpret_cast<sockaddr*>(&bound), &length);
    std::printf("%u\n", ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port));
    std::fflush(stdout);
    return uv_run(g_loop, UV_RUN_DEFAULT);
}
