// Loopback target servers for the connect and relay tests. Each runs on threads
// of its own with plain non-blocking sockets, waits in bounded slices, and is
// stopped and joined by its destructor.
#pragma once
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dk_test {

// A repeatable stream of pseudo-random bytes: two instances with the same seed
// produce the same bytes, however the reads are cut.
class PatternStream {
public:
    explicit PatternStream(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    void fill(uint8_t* out, size_t length);
    std::vector<uint8_t> next(size_t length);

private:
    uint64_t state_;
    uint64_t word_ = 0;
    int left_ = 0;
};

// BLAKE2b over everything fed to it, in order.
class StreamHash {
public:
    StreamHash();
    void update(const uint8_t* data, size_t length);
    std::string hex();  // ends the hash

private:
    crypto_generichash_state state_;
};

enum class TargetMode {
    echo,                  // writes back what it reads; on end of stream shuts its write side and closes
    answer_then_close,     // reads `expect` bytes (or to the end of stream), answers, shuts its write side
    close_without_answer,  // closes as soon as it accepts
    reset,                 // resets (SO_LINGER 0) as soon as it accepts
    sink,                  // reads and counts; can be paused
    source,                // sends `source_bytes` of PatternStream(seed), then shuts its write side
};

struct TargetOptions {
    TargetMode mode = TargetMode::echo;
    std::vector<uint8_t> answer;    // answer_then_close
    size_t expect = 0;              // answer_then_close: bytes to read before answering
    bool answer_after_eof = false;  // answer_then_close: read to the end of stream first
    uint64_t source_bytes = 0;      // source
    uint64_t seed = 1;              // source
    bool paused = false;            // sink: start without reading
    bool ipv6 = false;              // listen on ::1 instead of 127.0.0.1
    int rcvbuf = 0;                 // > 0: SO_RCVBUF of accepted sockets
    int sndbuf = 0;                 // > 0: SO_SNDBUF of accepted sockets
    size_t keep_limit = 1 << 20;    // bytes of each connection kept for data()
};

// What one accepted connection saw.
struct TargetConnection {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> eof{false};     // the peer's end of stream arrived
    std::atomic<bool> closed{false};  // the handler has finished
    std::mutex mutex;
    std::vector<uint8_t> data;  // the first keep_limit bytes received
    std::string hash;           // of everything received, set when it ends
};

class TargetServer {
public:
    explicit TargetServer(TargetOptions options = {});
    ~TargetServer();
    TargetServer(const TargetServer&) = delete;
    TargetServer& operator=(const TargetServer&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    uint16_t port() const { return port_; }
    const char* host() const { return options_.ipv6 ? "::1" : "127.0.0.1"; }

    int accepted() const { return accepted_.load(); }
    uint64_t received() const { return received_.load(); }
    uint64_t sent() const { return sent_.load(); }
    // Connection `i` in accept order (null when not yet accepted).
    std::shared_ptr<TargetConnection> connection(size_t i) const;

    // Bounded waits; true when the condition holds.
    bool wait_accepted(int count, int timeout_ms = 5000) const;
    bool wait_received(uint64_t bytes, int timeout_ms = 5000) const;
    bool wait_closed(size_t i, int timeout_ms = 5000) const;

    // Sink: starts or stops reading on every connection.
    void set_paused(bool paused);

private:
    void accept_loop();
    void serve(int fd, std::shared_ptr<TargetConnection> conn);
    bool send_all(int fd, TargetConnection& conn, const uint8_t* data, size_t length);
    // > 0 bytes, 0 end of stream, < 0 error or stop.
    ssize_t receive(int fd, TargetConnection& conn, uint8_t* buffer, size_t length, StreamHash& hash);
    void drain_to_eof(int fd, TargetConnection& conn, StreamHash& hash);

    TargetOptions options_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_;
    std::atomic<int> accepted_{0};
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> sent_{0};
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<TargetConnection>> connections_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A TCP port on 127.0.0.1 that refuses connections (bound, read back, closed).
uint16_t refused_port();

// A listener on 127.0.0.1 whose accept queue is full (backlog 0, one connection
// never accepted): a further connect to it stays pending, its SYNs dropped.
class StalledPort {
public:
    StalledPort();
    ~StalledPort();
    StalledPort(const StalledPort&) = delete;
    StalledPort& operator=(const StalledPort&) = delete;
    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }

private:
    int listen_fd_ = -1;
    int filler_fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace dk_test
