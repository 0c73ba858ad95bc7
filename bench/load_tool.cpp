// Load and soak generator for bench/load.sh: many tunnels at once against the server
// on loopback, speaking the client side with the server's own chunk stream, each
// worker on a libuv loop of its own; and the echo target those tunnels connect to.
//
//   load_tool free-port
//   load_tool echo                                   prints its port, echoes until killed
//   load_tool idle  PORT TARGET COUNT PSK PID        COUNT tunnels established, then idle
//   load_tool short PORT TARGET COUNT PSK PID WORKERS IN_FLIGHT
//                                                    COUNT short tunnels, pings and echoes in turn
//   load_tool bulk  PORT TARGET COUNT BYTES PSK PID  COUNT tunnels at once, BYTES each way, hashed
//
// PID is the server's: its VmRSS and VmHWM are read from /proc before and after.
// Every run is bounded: a tunnel that has not finished by the deadline counts as an
// error. Each run prints one summary line; the exit status is 0 when nothing failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint8_t kCommandPing = 0;
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kCommandConnectReuse = 5;
constexpr uint8_t kStatusOk = 0;
constexpr uint8_t kPingAnswer = 1;
constexpr size_t kEchoPayload = 64;
constexpr size_t kBulkPiece = 64 * 1024;
constexpr int kBulkWritesInFlight = 2;
// Connects in flight at once while a run opens its tunnels: stays well inside the
// listen backlog.
constexpr int kConnectsInFlight = 256;
constexpr int kRunDeadlineSeconds = 600;

int usage() {
    std::fprintf(stderr,
                 "usage: load_tool free-port\n"
                 "       load_tool echo\n"
                 "       load_tool idle  PORT TARGET COUNT PSK PID\n"
                 "       load_tool short PORT TARGET COUNT PSK PID WORKERS IN_FLIGHT\n"
                 "       load_tool bulk  PORT TARGET COUNT BYTES PSK PID\n");
    return 2;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// VmRSS and VmHWM of `pid` in KiB (0 when unknown).
struct Memory {
    uint64_t rss = 0;
    uint64_t hwm = 0;
};

Memory memory_of(long pid) {
    Memory memory;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) memory.rss = std::strtoull(line.c_str() + 6, nullptr, 10);
        if (line.rfind("VmHWM:", 0) == 0) memory.hwm = std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return memory;
}

// A repeatable byte stream per seed (xorshift64*), the same however it is cut.
class Pattern {
public:
    explicit Pattern(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    void fill(uint8_t* out, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            if (left_ == 0) {
                state_ ^= state_ >> 12;
                state_ ^= state_ << 25;
                state_ ^= state_ >> 27;
                word_ = state_ * 0x2545F4914F6CDD1Dull;
                left_ = 8;
            }
            out[i] = static_cast<uint8_t>(word_);
            word_ >>= 8;
            --left_;
        }
    }

private:
    uint64_t state_;
    uint64_t word_ = 0;
    int left_ = 0;
};

// Version 1, the command, no client id, the host 127.0.0.1 and the port.
std::vector<uint8_t> connect_request(uint8_t command, uint16_t port) {
    return {1,
            command,
            0,
            9,
            '1',
            '2',
            '7',
            '.',
            '0',
            '.',
            '0',
            '.',
            '1',
            static_cast<uint8_t>(port >> 8),
            static_cast<uint8_t>(port & 0xff)};
}

// ---------------------------------------------------------------------------------
// The echo target: writes back what it reads, one read in flight per connection;
// answers the end of stream with its own and closes.

struct echo_write {
    uv_write_t req;
    uv_buf_t buf;
};

void on_echo_closed(uv_handle_t* handle) noexcept { delete reinterpret_cast<uv_tcp_t*>(handle); }

void on_echo_alloc(uv_handle_t*, size_t suggested, uv_buf_t* buf) noexcept {
    *buf = uv_buf_init(static_cast<char*>(std::malloc(suggested)), static_cast<unsigned int>(suggested));
}

void on_echo_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept;

void on_echo_written(uv_write_t* req, int status) noexcept {
    std::unique_ptr<echo_write> record{reinterpret_cast<echo_write*>(req)};
    std::free(record->buf.base);
    if (status < 0 || uv_is_closing(reinterpret_cast<uv_handle_t*>(req->handle))) return;
    uv_read_start(req->handle, on_echo_alloc, on_echo_read);
}

void on_echo_shutdown(uv_shutdown_t* req, int) noexcept {
    std::unique_ptr<uv_shutdown_t> owned{req};
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(req->handle)))
        uv_close(reinterpret_cast<uv_handle_t*>(req->handle), on_echo_closed);
}

void on_echo_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    if (nread > 0) {
        uv_read_stop(stream);
        auto* record = new echo_write{};
        record->buf = uv_buf_init(buf->base, static_cast<unsigned int>(nread));
        if (uv_write(&record->req, stream, &record->buf, 1, on_echo_written) != 0) {
            std::free(record->buf.base);
            delete record;
            uv_close(reinterpret_cast<uv_handle_t*>(stream), on_echo_closed);
        }
        return;
    }
    std::free(buf->base);
    if (nread == 0) return;
    auto* shutdown = new uv_shutdown_t{};
    if (nread != UV_EOF || uv_shutdown(shutdown, stream, on_echo_shutdown) != 0) {
        delete shutdown;
        uv_close(reinterpret_cast<uv_handle_t*>(stream), on_echo_closed);
    }
}

void on_echo_connection(uv_stream_t* server, int status) noexcept {
    if (status < 0) return;
    auto* client = new uv_tcp_t{};
    uv_tcp_init(server->loop, client);
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(client)) != 0) {
        uv_close(reinterpret_cast<uv_handle_t*>(client), on_echo_closed);
        return;
    }
    uv_tcp_nodelay(client, 1);
    uv_read_start(reinterpret_cast<uv_stream_t*>(client), on_echo_alloc, on_echo_read);
}

int run_echo() {
    uv_loop_t* loop = uv_default_loop();
    uv_tcp_t server;
    uv_tcp_init(loop, &server);
    sockaddr_in address = loopback(0);
    if (uv_tcp_bind(&server, reinterpret_cast<const sockaddr*>(&address), 0) != 0 ||
        uv_listen(reinterpret_cast<uv_stream_t*>(&server), 4096, on_echo_connection) != 0) {
        return 1;
    }
    int length = sizeof address;
    uv_tcp_getsockname(&server, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("%u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    return uv_run(loop, UV_RUN_DEFAULT);
}

// ---------------------------------------------------------------------------------
// Client tunnels.

enum class Mode {
    // A reuse connect with a little payload and the end of stream: once the echo and
    // the server's end-of-stream chunk are back, the tunnel waits in its first stage
    // for a further request, holding no target connection, and stays open.
    idle,
    ping,  // ping; expects the byte 1 and the server's close
    echo,  // connect, payload and end of stream at once; expects 0 + payload, then close
    bulk,  // connect, then `bytes` each way through the echo target, hashed
};

struct Settings {
    uint16_t port = 0;
    uint16_t target = 0;
    std::string psk;
    uint64_t bytes = 0;  // bulk
};

struct Counters {
    uint64_t ok = 0;
    uint64_t errors = 0;
    uint64_t mismatches = 0;   // bulk: the echo did not hash like what was sent
    uint64_t established = 0;  // idle: tunnels back in their first stage, waiting
};

struct Worker;

struct Tunnel {
    uv_tcp_t tcp;  // data points back to the tunnel
    uv_connect_t connect;
    Worker* worker = nullptr;
    Mode mode = Mode::ping;
    uint64_t index = 0;
    dk_cipher_stream* encrypt = nullptr;
    dk_cipher_stream* decrypt = nullptr;
    std::vector<uint8_t> expected;  // idle, ping, echo: the whole plaintext answer
    std::vector<uint8_t> got;
    bool finished = false;
    bool established = false;  // idle: the echo and the end-of-stream chunk are back
    // bulk
    std::unique_ptr<Pattern> pattern;
    crypto_generichash_state sent_hash;
    crypto_generichash_state received_hash;
    uint64_t sent = 0;
    uint64_t received = 0;  // after the status byte
    bool status_seen = false;
    int writes_in_flight = 0;
    bool eos_sent = false;
};

struct client_write {
    uv_write_t req;
    uv_buf_t buf;
};

struct Worker {
    uv_loop_t loop;
    uv_timer_t deadline;
    Settings settings;
    uint64_t first = 0;  // tunnel indexes first .. first + count - 1
    uint64_t count = 0;
    uint64_t started = 0;
    uint64_t live = 0;
    uint64_t connecting = 0;
    int in_flight = 0;  // tunnels open at once; 0: all of them
    Mode mode = Mode::ping;
    bool alternate = false;  // short runs: pings and echoes in turn
    Counters counters;
    bool stopping = false;
};

void start_more(Worker* worker);
void finish(Tunnel* tunnel, bool ok);

void close_deadline(Worker* worker) {
    auto* handle = reinterpret_cast<uv_handle_t*>(&worker->deadline);
    if (!uv_is_closing(handle)) uv_close(handle, nullptr);
}

// Ends every tunnel still open on the worker's loop (`ok` for an established idle one).
void finish_all(Worker* worker) {
    uv_walk(
        &worker->loop,
        [](uv_handle_t* handle, void*) noexcept {
            if (handle->type != UV_TCP || uv_is_closing(handle)) return;
            auto* tunnel = static_cast<Tunnel*>(handle->data);
            finish(tunnel, tunnel->mode == Mode::idle && tunnel->established);
        },
        nullptr);
}

void on_tunnel_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept;

void on_tunnel_closed(uv_handle_t* handle) noexcept {
    auto* tunnel = static_cast<Tunnel*>(handle->data);
    Worker* worker = tunnel->worker;
    dk_cipher_stream_free(tunnel->encrypt);
    dk_cipher_stream_free(tunnel->decrypt);
    delete tunnel;
    --worker->live;
    start_more(worker);
}

void finish(Tunnel* tunnel, bool ok) {
    if (tunnel->finished) return;
    tunnel->finished = true;
    if (ok) {
        ++tunnel->worker->counters.ok;
    } else {
        ++tunnel->worker->counters.errors;
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&tunnel->tcp), on_tunnel_closed);
}

void on_tunnel_written(uv_write_t* req, int status) noexcept;

// Seals and writes; false when it could not be issued.
bool send_sealed(Tunnel* tunnel, const uint8_t* data, size_t length) {
    uint8_t* out = nullptr;
    size_t out_length = 0;
    if (dk_cipher_stream_seal(tunnel->encrypt, data, length, &out, &out_length) != DK_ENCRYPT_RESULT_OK) return false;
    auto* record = new client_write{};
    record->buf = uv_buf_init(reinterpret_cast<char*>(out), static_cast<unsigned int>(out_length));
    record->req.data = tunnel;
    if (uv_write(&record->req, reinterpret_cast<uv_stream_t*>(&tunnel->tcp), &record->buf, 1, on_tunnel_written) != 0) {
        std::free(out);
        delete record;
        return false;
    }
    if (tunnel->mode == Mode::bulk) ++tunnel->writes_in_flight;
    return true;
}

// Bulk: keeps a few pieces in flight until all bytes are out, then the end of stream.
void pump(Tunnel* tunnel) {
    std::vector<uint8_t> piece(kBulkPiece);
    const uint64_t total = tunnel->worker->settings.bytes;
    while (!tunnel->finished && tunnel->writes_in_flight < kBulkWritesInFlight && tunnel->sent < total) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(total - tunnel->sent, piece.size()));
        tunnel->pattern->fill(piece.data(), n);
        crypto_generichash_update(&tunnel->sent_hash, piece.data(), n);
        if (!send_sealed(tunnel, piece.data(), n)) return finish(tunnel, false);
        tunnel->sent += n;
    }
    if (!tunnel->finished && tunnel->sent == total && !tunnel->eos_sent) {
        tunnel->eos_sent = true;
        if (!send_sealed(tunnel, nullptr, 0)) finish(tunnel, false);
    }
}

void on_tunnel_written(uv_write_t* req, int status) noexcept {
    std::unique_ptr<client_write> record{reinterpret_cast<client_write*>(req)};
    std::free(record->buf.base);
    auto* tunnel = static_cast<Tunnel*>(req->data);
    if (tunnel->mode == Mode::bulk) --tunnel->writes_in_flight;
    // A failed write shows on the read side as well; closing cancels the rest.
    if (status < 0 || tunnel->finished) return;
    if (tunnel->mode == Mode::bulk) pump(tunnel);
}

void on_tunnel_alloc(uv_handle_t*, size_t suggested, uv_buf_t* buf) noexcept {
    *buf = uv_buf_init(static_cast<char*>(std::malloc(suggested)), static_cast<unsigned int>(suggested));
}

// Takes the plaintext of one read. False when it is not what the tunnel expects.
bool take_plaintext(Tunnel* tunnel, const uint8_t* data, size_t length) {
    if (tunnel->mode != Mode::bulk) {
        tunnel->got.insert(tunnel->got.end(), data, data + length);
        return tunnel->got.size() <= tunnel->expected.size();
    }
    if (length > 0 && !tunnel->status_seen) {
        if (data[0] != kStatusOk) return false;
        tunnel->status_seen = true;
        ++data;
        --length;
    }
    crypto_generichash_update(&tunnel->received_hash, data, length);
    tunnel->received += length;
    return tunnel->received <= tunnel->worker->settings.bytes;
}

// The server closed the connection: the end of every tunnel but an idle one.
void on_server_closed(Tunnel* tunnel) {
    if (tunnel->mode != Mode::bulk)
        return finish(tunnel, tunnel->mode != Mode::idle && tunnel->got == tunnel->expected);
    if (tunnel->received != tunnel->worker->settings.bytes || !tunnel->eos_sent) return finish(tunnel, false);
    uint8_t sent[crypto_generichash_BYTES];
    uint8_t received[crypto_generichash_BYTES];
    crypto_generichash_final(&tunnel->sent_hash, sent, sizeof sent);
    crypto_generichash_final(&tunnel->received_hash, received, sizeof received);
    const bool same = std::memcmp(sent, received, sizeof sent) == 0;
    if (!same) ++tunnel->worker->counters.mismatches;
    finish(tunnel, same);
}

void on_tunnel_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    std::unique_ptr<char, decltype(&std::free)> block{buf->base, &std::free};
    auto* tunnel = static_cast<Tunnel*>(stream->data);
    if (tunnel->finished || nread == 0) return;
    if (nread < 0) {
        if (nread == UV_EOF) return on_server_closed(tunnel);
        return finish(tunnel, false);
    }
    uint8_t* out = nullptr;
    size_t out_length = 0;
    int result = dk_cipher_stream_open(tunnel->decrypt, reinterpret_cast<uint8_t*>(buf->base),
                                       static_cast<size_t>(nread), &out, &out_length, nullptr, nullptr);
    std::unique_ptr<uint8_t, decltype(&std::free)> plaintext{out, &std::free};
    if (result == DK_ENCRYPT_RESULT_ERROR || !take_plaintext(tunnel, out, out_length)) return finish(tunnel, false);
    if (result != DK_ENCRYPT_RESULT_ZERO_CHUNK) return;
    // Only the idle tunnels ask for reuse; the others never get an end-of-stream chunk.
    if (tunnel->mode != Mode::idle || tunnel->established || tunnel->got != tunnel->expected) {
        return finish(tunnel, false);
    }
    tunnel->established = true;
    ++tunnel->worker->counters.established;
}

void on_tunnel_connected(uv_connect_t* req, int status) noexcept {
    auto* tunnel = static_cast<Tunnel*>(req->data);
    --tunnel->worker->connecting;
    if (status < 0) {
        finish(tunnel, false);
        return start_more(tunnel->worker);
    }
    const uint16_t target = tunnel->worker->settings.target;
    std::vector<uint8_t> first;
    switch (tunnel->mode) {
        case Mode::ping:
            first = {1, kCommandPing, 0};
            tunnel->expected = {kPingAnswer};
            break;
        case Mode::idle:
        case Mode::echo: {
            first = connect_request(tunnel->mode == Mode::idle ? kCommandConnectReuse : kCommandConnect, target);
            std::vector<uint8_t> payload(kEchoPayload);
            Pattern(tunnel->index).fill(payload.data(), payload.size());
            first.insert(first.end(), payload.begin(), payload.end());
            tunnel->expected = {kStatusOk};
            tunnel->expected.insert(tunnel->expected.end(), payload.begin(), payload.end());
            break;
        }
        case Mode::bulk: first = connect_request(kCommandConnect, target); break;
    }
    bool ok = send_sealed(tunnel, first.data(), first.size());
    // The end of stream goes in the same write as the request: the target answers
    // and closes, and the server closes too (echo) or goes back to waiting (idle).
    if (ok && tunnel->mode != Mode::ping && tunnel->mode != Mode::bulk) ok = send_sealed(tunnel, nullptr, 0);
    if (ok) ok = uv_read_start(reinterpret_cast<uv_stream_t*>(&tunnel->tcp), on_tunnel_alloc, on_tunnel_read) == 0;
    if (!ok) return finish(tunnel, false);
    if (tunnel->mode == Mode::bulk) pump(tunnel);
    start_more(tunnel->worker);
}

void start_tunnel(Worker* worker) {
    auto* tunnel = new Tunnel{};
    tunnel->worker = worker;
    tunnel->index = worker->first + worker->started++;
    tunnel->mode = worker->alternate ? (tunnel->index % 2 == 0 ? Mode::ping : Mode::echo) : worker->mode;
    tunnel->encrypt = dk_cipher_stream_new(worker->settings.psk.c_str());
    tunnel->decrypt = dk_cipher_stream_new(worker->settings.psk.c_str());
    if (tunnel->mode == Mode::bulk) {
        tunnel->pattern = std::make_unique<Pattern>(tunnel->index + 1);
        crypto_generichash_init(&tunnel->sent_hash, nullptr, 0, crypto_generichash_BYTES);
        crypto_generichash_init(&tunnel->received_hash, nullptr, 0, crypto_generichash_BYTES);
    }
    uv_tcp_init(&worker->loop, &tunnel->tcp);
    tunnel->tcp.data = tunnel;
    uv_tcp_nodelay(&tunnel->tcp, 1);
    ++worker->live;
    tunnel->connect.data = tunnel;
    sockaddr_in address = loopback(worker->settings.port);
    ++worker->connecting;
    if (uv_tcp_connect(&tunnel->connect, &tunnel->tcp, reinterpret_cast<const sockaddr*>(&address),
                       on_tunnel_connected) != 0) {
        --worker->connecting;
        finish(tunnel, false);
    }
}

// Opens tunnels while some are left, within the connect and in-flight limits.
void start_more(Worker* worker) {
    while (!worker->stopping && worker->started < worker->count && worker->connecting < kConnectsInFlight &&
           (worker->in_flight == 0 || worker->live < static_cast<uint64_t>(worker->in_flight))) {
        start_tunnel(worker);
    }
    if (worker->live == 0 && (worker->started == worker->count || worker->stopping)) close_deadline(worker);
}

void on_deadline(uv_timer_t* timer) noexcept {
    auto* worker = static_cast<Worker*>(timer->data);
    std::fprintf(stderr, "deadline reached with %llu tunnels unfinished\n",
                 static_cast<unsigned long long>(worker->live + worker->count - worker->started));
    worker->counters.errors += worker->count - worker->started;
    worker->stopping = true;
    worker->started = worker->count;
    // Idle tunnels that made it count as established all the same.
    finish_all(worker);
    if (worker->live == 0) close_deadline(worker);
}

void init_worker(Worker* worker, const Settings& settings, Mode mode, uint64_t first, uint64_t count, int in_flight) {
    uv_loop_init(&worker->loop);
    uv_timer_init(&worker->loop, &worker->deadline);
    worker->deadline.data = worker;
    uv_timer_start(&worker->deadline, on_deadline, kRunDeadlineSeconds * 1000ull, 0);
    worker->settings = settings;
    worker->mode = mode;
    worker->alternate = mode == Mode::echo;
    worker->first = first;
    worker->count = count;
    worker->in_flight = in_flight;
}

void run_worker(Worker* worker) {
    start_more(worker);
    uv_run(&worker->loop, UV_RUN_DEFAULT);
    uv_loop_close(&worker->loop);
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Waits (bounded) for the server to let go of what the closed tunnels held.
Memory settled_memory(long pid) {
    Memory last = memory_of(pid);
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Memory now = memory_of(pid);
        if (now.rss == last.rss) return now;
        last = now;
    }
    return last;
}

int run_idle(const Settings& settings, uint64_t count, long pid) {
    const Memory before = memory_of(pid);
    Worker worker;
    init_worker(&worker, settings, Mode::idle, 0, count, 0);
    start_more(&worker);
    // Until every tunnel is established or has failed (bounded by the deadline).
    const auto started = clock_type::now();
    while (worker.counters.established + worker.counters.errors < count &&
           uv_is_active(reinterpret_cast<uv_handle_t*>(&worker.deadline))) {
        uv_run(&worker.loop, UV_RUN_ONCE);
    }
    const double open_seconds = seconds_since(started);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Memory open = memory_of(pid);

    worker.stopping = true;
    finish_all(&worker);
    close_deadline(&worker);
    uv_run(&worker.loop, UV_RUN_DEFAULT);
    uv_loop_close(&worker.loop);
    const Memory after = settled_memory(pid);

    const uint64_t established = worker.counters.established;
    const double per_tunnel =
        established > 0 ? static_cast<double>(open.rss - std::min(open.rss, before.rss)) / established : 0;
    std::printf(
        "idle: %llu of %llu tunnels established in %.1f s, errors %llu; server VmRSS %llu KiB before, %llu KiB "
        "with them open (%.2f KiB per tunnel), VmHWM %llu KiB (%.2f KiB per tunnel), %llu KiB after they closed\n",
        static_cast<unsigned long long>(established), static_cast<unsigned long long>(count), open_seconds,
        static_cast<unsigned long long>(worker.counters.errors), static_cast<unsigned long long>(before.rss),
        static_cast<unsigned long long>(open.rss), per_tunnel, static_cast<unsigned long long>(open.hwm),
        established > 0 ? static_cast<double>(open.hwm - std::min(open.hwm, before.hwm)) / established : 0,
        static_cast<unsigned long long>(after.rss));
    return established == count ? 0 : 1;
}

int run_short(const Settings& settings, uint64_t count, long pid, int workers, int in_flight) {
    const Memory before = memory_of(pid);
    std::vector<std::unique_ptr<Worker>> pool;
    const uint64_t share = count / static_cast<uint64_t>(workers);
    for (int i = 0; i < workers; ++i) {
        auto worker = std::make_unique<Worker>();
        const uint64_t first = share * static_cast<uint64_t>(i);
        const uint64_t mine = i + 1 == workers ? count - first : share;
        init_worker(worker.get(), settings, Mode::echo, first, mine, in_flight);
        pool.push_back(std::move(worker));
    }
    const auto started = clock_type::now();
    std::vector<std::thread> threads;
    for (auto& worker : pool) threads.emplace_back(run_worker, worker.get());
    for (auto& thread : threads) thread.join();
    const double seconds = seconds_since(started);
    const Memory after = settled_memory(pid);

    Counters total;
    for (auto& worker : pool) {
        total.ok += worker->counters.ok;
        total.errors += worker->counters.errors;
    }
    const double growth =
        before.rss > 0 ? 100.0 * (static_cast<double>(after.rss) - static_cast<double>(before.rss)) / before.rss : 0;
    std::printf(
        "short: %llu tunnels (pings and connect + %zu-byte echoes in turn) in %.1f s: %.0f tunnels/s with %d "
        "workers x %d in flight; ok %llu, errors %llu; server VmRSS %llu KiB before, %llu KiB after (%+.1f%%), "
        "VmHWM %llu KiB\n",
        static_cast<unsigned long long>(count), kEchoPayload, seconds, static_cast<double>(count) / seconds, workers,
        in_flight, static_cast<unsigned long long>(total.ok), static_cast<unsigned long long>(total.errors),
        static_cast<unsigned long long>(before.rss), static_cast<unsigned long long>(after.rss), growth,
        static_cast<unsigned long long>(after.hwm));
    return total.errors == 0 ? 0 : 1;
}

int run_bulk(const Settings& settings, uint64_t count, long pid) {
    const Memory before = memory_of(pid);
    Worker worker;
    init_worker(&worker, settings, Mode::bulk, 0, count, 0);
    const auto started = clock_type::now();
    run_worker(&worker);
    const double seconds = seconds_since(started);
    const Memory after = settled_memory(pid);
    const double mib = static_cast<double>(settings.bytes) * static_cast<double>(count) / (1024.0 * 1024.0);
    std::printf(
        "bulk: %llu tunnels at once, %.1f MiB each way each, in %.1f s (%.0f MiB/s each way); ok %llu, "
        "errors %llu, hash mismatches %llu; server VmRSS %llu KiB before, %llu KiB after, VmHWM %llu KiB\n",
        static_cast<unsigned long long>(count), static_cast<double>(settings.bytes) / (1024.0 * 1024.0), seconds,
        mib / seconds, static_cast<unsigned long long>(worker.counters.ok),
        static_cast<unsigned long long>(worker.counters.errors),
        static_cast<unsigned long long>(worker.counters.mismatches), static_cast<unsigned long long>(before.rss),
        static_cast<unsigned long long>(after.rss), static_cast<unsigned long long>(after.hwm));
    return worker.counters.errors == 0 && worker.counters.mismatches == 0 ? 0 : 1;
}

uint16_t to_port(const char* text) { return static_cast<uint16_t>(std::strtoul(text, nullptr, 10)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "free-port") {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return 1;
        }
        close(fd);
        std::printf("%u\n", ntohs(address.sin_port));
        return 0;
    }
    if (command == "echo" && argc == 2) return run_echo();
    if (sodium_init() < 0) return 1;
    Settings settings;
    if (command == "idle" && argc == 7) {
        settings.port = to_port(argv[2]);
        settings.target = to_port(argv[3]);
        settings.psk = argv[5];
        return run_idle(settings, std::strtoull(argv[4], nullptr, 10), std::strtol(argv[6], nullptr, 10));
    }
    if (command == "short" && argc == 9) {
        settings.port = to_port(argv[2]);
        settings.target = to_port(argv[3]);
        settings.psk = argv[5];
        return run_short(settings, std::strtoull(argv[4], nullptr, 10), std::strtol(argv[6], nullptr, 10),
                         std::max(1, std::atoi(argv[7])), std::max(1, std::atoi(argv[8])));
    }
    if (command == "bulk" && argc == 8) {
        settings.port = to_port(argv[2]);
        settings.target = to_port(argv[3]);
        settings.bytes = std::strtoull(argv[5], nullptr, 10);
        settings.psk = argv[6];
        return run_bulk(settings, std::strtoull(argv[4], nullptr, 10), std::strtol(argv[7], nullptr, 10));
    }
    return usage();
}
