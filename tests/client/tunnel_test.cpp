// The client side of the chunk stream against a scripted server that uses our own
// chunk stream in a thread of its own: what goes out (disguise head, salt, request,
// end-of-stream chunk) and how what comes back is taken apart, cut anywhere.
#include "client/tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto/chunk_reader.h"
#include "crypto/crypto.h"

namespace {

// The event a holder records when its tunnel closes with `error`.
std::string closed_event(int error) { return std::string(1, 'C').append(std::to_string(error)); }

using Bytes = std::vector<uint8_t>;
constexpr const char* kPsk = "tunnel-test-psk";

// One accepted connection, served by blocking calls from a thread.
class ScriptedServer {
public:
    ScriptedServer() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listen_fd_, 1);
        socklen_t len = sizeof address_;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address_), &len);
    }
    ~ScriptedServer() {
        join();
        if (fd_ >= 0) close(fd_);
        close(listen_fd_);
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }

    template <class Script>
    void run(Script script) {
        thread_ = std::thread([this, script] {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) return;
            fd_ = accept(listen_fd_, nullptr, nullptr);
            script(*this);
        });
    }

    // Reads until `needle` has arrived (bounded); everything received so far.
    std::string read_until(const std::string& needle) {
        for (int i = 0; i < 500 && received_.find(needle) == std::string::npos; ++i) read_some();
        return received_;
    }
    // Opens what arrived after the disguise head (if any): plaintext and whether
    // the end-of-stream chunk came, waiting (bounded) for `want` plaintext bytes and
    // the end-of-stream chunk.
    void read_plaintext(size_t want, bool obfs) {
        dk_cipher_stream* stream = dk_cipher_stream_new(kPsk);
        size_t offset = 0;
        for (int i = 0; i < 500 && (plaintext.size() < want || !eof); ++i) {
            if (obfs && offset == 0) {
                const size_t end = received_.find("\r\n\r\n");
                if (end != std::string::npos) {
                    head = received_.substr(0, end + 4);
                    offset = end + 4;
                }
            }
            if (!obfs || offset > 0) {
                const size_t n = received_.size() - offset;
                open_into(stream, reinterpret_cast<const uint8_t*>(received_.data()) + offset, n);
                offset += n;
            }
            if (plaintext.size() >= want && eof) break;
            if (!read_some()) break;
        }
        dk_cipher_stream_free(stream);
    }
    void send_pieces(const Bytes& wire, const std::vector<size_t>& cuts) {
        size_t at = 0;
        for (size_t cut : cuts) {
            if (cut <= at || cut >= wire.size()) continue;
            ::send(fd_, wire.data() + at, cut - at, MSG_NOSIGNAL);
            at = cut;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // separate reads
        }
        ::send(fd_, wire.data() + at, wire.size() - at, MSG_NOSIGNAL);
    }
    void close_connection() {
        close(fd_);
        fd_ = -1;
    }

    Bytes plaintext;
    bool eof = false;
    std::string head;

private:
    bool read_some() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10) != 1) return true;
        char buffer[65536];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        received_.append(buffer, static_cast<size_t>(n));
        return true;
    }
    void open_into(dk_cipher_stream* stream, const uint8_t* data, size_t length) {
        dk_chunk_reader reader;
        dk_chunk_reader_start(&reader, stream, data, length);
        for (int round = 0; round < 100; ++round) {
            dk_chunk_item item;
            dk_chunk_reader_next(&reader, &item);
            if (item.data != nullptr) plaintext.insert(plaintext.end(), item.data, item.data + item.length);
            dk_chunk_item_free(&item);
            if (!item.eof) return;
            eof = true;
            if (!item.more) return;
        }
    }

    int listen_fd_ = -1;
    int fd_ = -1;
    sockaddr_storage address_{};
    std::string received_;
    std::thread thread_;
};

Bytes seal(dk_cipher_stream* stream, const Bytes& plaintext) {
    uint8_t* out = nullptr;
    size_t length = 0;
    EXPECT_EQ(dk_cipher_stream_seal(stream, plaintext.data(), plaintext.size(), &out, &length), DK_ENCRYPT_RESULT_OK);
    Bytes wire(out, out + length);
    std::free(out);
    return wire;
}

// What the holder saw, in order: "D<bytes>" per data batch, "E" for an end of
// stream, "C<error>" for the close.
struct Holder {
    std::string events;
    Bytes data;
    bool closed = false;
    dk_client_tunnel* tunnel = nullptr;
};

void on_data(void* h, dk_client_tunnel*, uint8_t* data, size_t length, const int32_t*, uint32_t) {
    auto* holder = static_cast<Holder*>(h);
    holder->events += "D";
    holder->data.insert(holder->data.end(), data, data + length);
    std::free(data);
}
void on_eof(void* h, dk_client_tunnel* tunnel) {
    auto* holder = static_cast<Holder*>(h);
    holder->events += "E";
    dk_client_tunnel_close(tunnel);  // closing from inside an event is allowed
    holder->tunnel = nullptr;
    holder->closed = true;
}
void on_writes_done(void*, dk_client_tunnel*) {}
void on_closed(void* h, dk_client_tunnel*, dk_client_tunnel_error error, int) {
    auto* holder = static_cast<Holder*>(h);
    holder->events += closed_event(error);
    holder->tunnel = nullptr;
    holder->closed = true;
}
constexpr dk_client_tunnel_events kEvents = {on_data, on_eof, on_writes_done, on_closed};

// Runs the loop until the holder saw the tunnel go (bounded).
void run_until_closed(uv_loop_t* loop, Holder& holder) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!holder.closed && std::chrono::steady_clock::now() < deadline) uv_run(loop, UV_RUN_ONCE);
    if (holder.tunnel != nullptr) dk_client_tunnel_close(holder.tunnel);
    uv_run(loop, UV_RUN_DEFAULT);  // close callbacks
}

constexpr std::string_view kUpgrade =
    "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.2.3\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Accept: abc=\r\n\r\n";

class ClientTunnel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_EQ(uv_loop_init(&loop_), 0);
    }
    void TearDown() override { EXPECT_EQ(uv_loop_close(&loop_), 0); }

    dk_client_tunnel* open(const sockaddr* server, bool obfs, Holder& holder) {
        const dk_client_tunnel_settings settings = {server, "proxy.example", kPsk, obfs};
        dk_client_tunnel* tunnel = dk_client_tunnel_open(&loop_, &settings);
        dk_client_tunnel_set_holder(tunnel, &kEvents, &holder);
        holder.tunnel = tunnel;
        return tunnel;
    }

    uv_loop_t loop_;
};

// The request goes out with the disguise head and comes back as status byte, data
// and end-of-stream chunk, however the server's bytes are cut.
TEST_F(ClientTunnel, RoundTripAtSplitPoints) {
    static constexpr struct {
        const char* name;
        bool obfs;
        int cut;  // -1: whole; 0: every byte alone; n: a cut at n
    } kCases[] = {
        {"plain, whole", false, -1},
        {"plain, byte by byte", false, 0},
        {"plain, inside the salt", false, 9},
        {"plain, inside the first header", false, 16 + 11},
        {"obfs, whole", true, -1},
        {"obfs, inside the head", true, 30},
        {"obfs, inside CR LF CR LF", true, static_cast<int>(kUpgrade.size()) - 2},
        {"obfs, right after the head", true, static_cast<int>(kUpgrade.size())},
    };
    const Bytes request = {1, 5, 0, 4, 'h', 'o', 's', 't', 0, 80, 'G', 'E', 'T'};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.run([&](ScriptedServer& s) {
            s.read_plaintext(request.size(), c.obfs);
            dk_cipher_stream* out = dk_cipher_stream_new(kPsk);
            Bytes wire;
            if (c.obfs) wire.assign(kUpgrade.begin(), kUpgrade.end());
            const Bytes answer = seal(out, {0, 'o', 'k'});
            const Bytes eof = seal(out, {});
            wire.insert(wire.end(), answer.begin(), answer.end());
            wire.insert(wire.end(), eof.begin(), eof.end());
            dk_cipher_stream_free(out);
            std::vector<size_t> cuts;
            if (c.cut == 0) {
                for (size_t i = 1; i < wire.size(); ++i) cuts.push_back(i);
            } else if (c.cut > 0) {
                cuts.push_back(static_cast<size_t>(c.cut));
            }
            s.send_pieces(wire, cuts);
        });
        Holder holder;
        dk_client_tunnel* tunnel = open(server.address(), c.obfs, holder);
        ASSERT_NE(tunnel, nullptr);
        ASSERT_EQ(dk_client_tunnel_send(tunnel, request.data(), request.size()), 0);
        ASSERT_EQ(dk_client_tunnel_send(tunnel, nullptr, 0), 0);
        run_until_closed(&loop_, holder);
        server.join();
        EXPECT_EQ(holder.data, (Bytes{0, 'o', 'k'}));
        EXPECT_EQ(holder.events.back(), 'E');
    }
}

TEST_F(ClientTunnel, WhatGoesOut) {
    ScriptedServer server;
    server.run([](ScriptedServer& s) {
        s.read_plaintext(3, true);
        s.close_connection();
    });
    Holder holder;
    dk_client_tunnel* tunnel = open(server.address(), true, holder);
    const Bytes ping = {1, 0, 0};
    ASSERT_EQ(dk_client_tunnel_send(tunnel, ping.data(), ping.size()), 0);
    ASSERT_EQ(dk_client_tunnel_send(tunnel, nullptr, 0), 0);
    run_until_closed(&loop_, holder);
    server.join();
    // Nothing went out that the server's chunk stream did not take.
    EXPECT_EQ(server.plaintext, ping);
    EXPECT_EQ(server.head.rfind("GET / HTTP/1.1\r\nHost: proxy.example\r\n", 0), 0u) << server.head;
    EXPECT_NE(server.head.find("Upgrade: websocket\r\n"), std::string::npos);
    EXPECT_NE(server.head.find("Sec-WebSocket-Key: "), std::string::npos);
    EXPECT_EQ(holder.events, closed_event(DK_CLIENT_TUNNEL_SERVER_CLOSED));
}

TEST_F(ClientTunnel, Failures) {
    static constexpr struct {
        const char* name;
        bool client_obfs;
        const char* server_psk;  // null: the server closes without answering
        bool send_head;
        dk_client_tunnel_error error;
    } kCases[] = {
        {"other PSK", false, "another-psk", false, DK_CLIENT_TUNNEL_DECRYPT_FAILED},
        {"closed without answer", false, nullptr, false, DK_CLIENT_TUNNEL_SERVER_CLOSED},
        {"no disguise head", true, kPsk, false, DK_CLIENT_TUNNEL_OBFS_FAILED},
        {"unexpected disguise head", false, kPsk, true, DK_CLIENT_TUNNEL_DECRYPT_FAILED},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Holder holder;
        {
            ScriptedServer server;
            server.run([&](ScriptedServer& s) {
                s.read_plaintext(3, c.client_obfs);
                if (c.server_psk != nullptr) {
                    dk_cipher_stream* out = dk_cipher_stream_new(c.server_psk);
                    Bytes wire;
                    if (c.send_head) wire.assign(kUpgrade.begin(), kUpgrade.end());
                    const Bytes answer = seal(out, {1});
                    wire.insert(wire.end(), answer.begin(), answer.end());
                    // Enough bytes that a reader looking for a head gives up.
                    if (!c.send_head) wire.resize(wire.size() + 17000, 'x');
                    s.send_pieces(wire, {});
                    dk_cipher_stream_free(out);
                }
                s.close_connection();
            });
            dk_client_tunnel* tunnel = open(server.address(), c.client_obfs, holder);
            const Bytes ping = {1, 0, 0};
            ASSERT_EQ(dk_client_tunnel_send(tunnel, ping.data(), ping.size()), 0);
            ASSERT_EQ(dk_client_tunnel_send(tunnel, nullptr, 0), 0);
            run_until_closed(&loop_, holder);
        }
        EXPECT_EQ(holder.events, closed_event(c.error));
    }
}

// The receiving key is derived on the thread pool. A tunnel closed while that job
// is out never reports the server's bytes, and the job's late completion finds the
// tunnel gone: the loop ends clean (TearDown) and, in the sanitizer build, nothing
// is touched after it was freed. Every pool thread is held busy meanwhile, so the
// job is still out when the tunnel closes.
TEST_F(ClientTunnel, ClosedWhileTheReceivingKeyIsDerived) {
    const char* configured = std::getenv("UV_THREADPOOL_SIZE");
    const int threads = configured != nullptr && std::atoi(configured) > 0 ? std::atoi(configured) : 4;
    struct blocker_state {
        std::atomic<int> started{0};
        std::atomic<bool> release{false};
    } state;
    std::vector<uv_work_t> blockers(static_cast<size_t>(threads));
    for (uv_work_t& work : blockers) {
        work.data = &state;
        ASSERT_EQ(uv_queue_work(
                      &loop_, &work,
                      [](uv_work_t* w) {
                          auto* st = static_cast<blocker_state*>(w->data);
                          ++st->started;
                          for (int i = 0; i < 30000 && !st->release; ++i)
                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      },
                      [](uv_work_t*, int) {}),
                  0);
    }
    for (int i = 0; i < 10000 && state.started < threads; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(state.started, threads);

    std::atomic<bool> answered{false};
    ScriptedServer server;
    server.run([&](ScriptedServer& s) {
        s.read_plaintext(3, false);
        dk_cipher_stream* out = dk_cipher_stream_new(kPsk);
        s.send_pieces(seal(out, {0, 'o', 'k'}), {});
        dk_cipher_stream_free(out);
        answered = true;
    });
    Holder holder;
    dk_client_tunnel* tunnel = open(server.address(), false, holder);
    const Bytes request = {1, 5, 0, 4, 'h', 'o', 's', 't', 0, 80};
    ASSERT_EQ(dk_client_tunnel_send(tunnel, request.data(), request.size()), 0);
    ASSERT_EQ(dk_client_tunnel_send(tunnel, nullptr, 0), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered && std::chrono::steady_clock::now() < deadline) uv_run(&loop_, UV_RUN_NOWAIT);
    // Turns enough for the answer to be read and its key job queued.
    for (int i = 0; i < 50; ++i) {
        uv_run(&loop_, UV_RUN_NOWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(holder.events.empty()) << holder.events;
    dk_client_tunnel_close(tunnel);
    holder.tunnel = nullptr;
    state.release = true;
    uv_run(&loop_, UV_RUN_DEFAULT);  // the blockers, the detached job, close callbacks
    server.join();
    EXPECT_TRUE(holder.events.empty()) << holder.events;
    EXPECT_TRUE(holder.data.empty());
}

TEST_F(ClientTunnel, UnreachableServer) {
    sockaddr_in closed{};
    {
        ScriptedServer server;  // a port that was listening a moment ago
        std::memcpy(&closed, server.address(), sizeof closed);
    }
    Holder holder;
    open(reinterpret_cast<sockaddr*>(&closed), false, holder);
    run_until_closed(&loop_, holder);
    EXPECT_EQ(holder.events, closed_event(DK_CLIENT_TUNNEL_CONNECT_FAILED));
}

}  // namespace
