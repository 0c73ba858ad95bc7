/*
 * Loopback peers for the relay tests. TargetServer accepts on one thread and runs each connection
 * on its own worker, which reads, writes or closes according to the mode and hashes everything it
 * receives. A connection's counters, kept bytes and final hash live in a shared TargetConnection
 * that tests read while the worker runs. Every blocking step waits at most SLICE_MS and then
 * checks stop_, which is what lets the destructor join all threads. PatternStream gives
 * reproducible bytes for the source mode and for checking data on the receiving side.
 */
#include "support/targets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/server_process.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace dk_test {
namespace {

// Upper bound on each poll, so a stop request is noticed within about 50 ms.
constexpr int SLICE_MS = 50;
// Size of each worker's read and write buffer, and of each send chunk in source mode.
constexpr size_t IO_SIZE = 256 * 1024;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

void PatternStream::fill(uint8_t* out, size_t length) {
    size_t i = 0;
    while (i < length) {
        if (left_ == 0) {
            // xorshift64*
            state_ ^= state_ >> 12;
            state_ ^= state_ << 25;
            state_ ^= state_ >> 27;
            word_ = state_ * 0x2545F4914F6CDD1Dull;
            left_ = 8;
            // Whole words at once: the same bytes as one at a time (little-endian), faster.
            if (length - i >= 8) {
                std::memcpy(out + i, &word_, 8);
                i += 8;
                left_ = 0;
                continue;
            }
        }
        out[i++] = static_cast<uint8_t>(word_);
        word_ >>= 8;
        --left_;
    }
}

std::vector<uint8_t> PatternStream::next(size_t length) {
    std::vector<uint8_t> out(length);
    fill(out.data(), length);
    return out;
}

// The hash takes no key and uses the default digest length, and hex() gives twice that many
// characters.
StreamHash::StreamHash() { crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES); }

void StreamHash::update(const uint8_t* data, size_t length) { crypto_generichash_update(&state_, data, length); }

std::string StreamHash::hex() {
    uint8_t digest[crypto_generichash_BYTES];
    crypto_generichash_final(&state_, digest, sizeof digest);
    char text[2 * crypto_generichash_BYTES + 1];
    sodium_bin2hex(text, sizeof text, digest, sizeof digest);
    return text;
}

// paused_ can be initialized from options_.paused because options_ is declared first. The acceptor
// starts only when binding succeeded, and ok() reports that.
TargetServer::TargetServer(TargetOptions options) : options_(std::move(options)), paused_(options_.paused) {
    listen_fd_ = bind_loopback(SOCK_STREAM | SOCK_NONBLOCK, &port_, 1024, options_.ipv6);
    if (listen_fd_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
}

TargetServer::~TargetServer() {
    // Setting stop_ first and joining the acceptor means no new workers appear. The workers are
    // then swapped out under the lock and joined outside it, and each one returns within a slice
    // because send_all and receive check stop_.
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    if (listen_fd_ >= 0) close(listen_fd_);
}

std::shared_ptr<TargetConnection> TargetServer::connection(size_t i) const {
    std::lock_guard lock(mutex_);
    // The shared_ptr keeps the record alive for the caller even while its worker still writes to
    // it.
    return i < connections_.size() ? connections_[i] : nullptr;
}

bool TargetServer::wait_accepted(int count, int timeout_ms) const {
    return wait_until([&] { return accepted() >= count; }, timeout_ms);
}

bool TargetServer::wait_received(uint64_t bytes, int timeout_ms) const {
    return wait_until([&] { return received() >= bytes; }, timeout_ms);
}

bool TargetServer::wait_closed(size_t i, int timeout_ms) const {
    return wait_until(
        [&] {
            auto conn = connection(i);
            // closed is stored only after hash is set, so a true result means conn->hash is final.
            return conn != nullptr && conn->closed.load();
        },
        timeout_ms);
}

void TargetServer::set_paused(bool paused) { paused_ = paused; }

void TargetServer::accept_loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // A timeout or error just goes around again, which checks stop_.
        if (poll(&p, 1, SLICE_MS) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0) continue;
        // The buffer sizes are set before the worker starts, so they apply from the first byte.
        if (options_.rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options_.rcvbuf, sizeof options_.rcvbuf);
        if (options_.sndbuf > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options_.sndbuf, sizeof options_.sndbuf);
        auto conn = std::make_shared<TargetConnection>();
        std::lock_guard lock(mutex_);
        connections_.push_back(conn);
        workers_.emplace_back([this, fd, conn] { serve(fd, conn); });
        // accepted_ rises under the same lock as the push, so once accepted() reaches n,
        // connection(n - 1) is non-null.
        ++accepted_;
    }
}

bool TargetServer::send_all(int fd, TargetConnection& conn, const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        if (stop_) return false;
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Partial sends
        // are counted both per connection and in total.
        ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            conn.sent += static_cast<uint64_t>(n);
            sent_ += static_cast<uint64_t>(n);
            continue;
        }
        // A full send buffer or a signal waits up to one slice for room and retries; any other
        // error gives up.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, SLICE_MS);
    }
    return true;
}

ssize_t TargetServer::receive(int fd, TargetConnection& conn, uint8_t* buffer, size_t length, StreamHash& hash) {
    while (!stop_) {
        if (options_.mode == TargetMode::sink && paused_) {
            // While paused, nothing is read, so data piles up in the kernel's receive queue and
            // pushes back on the sender until set_paused(false).
            sleep_ms(5);
            continue;
        }
        ssize_t n = ::recv(fd, buffer, length, 0);
        if (n > 0) {
            hash.update(buffer, static_cast<size_t>(n));
            {
                std::lock_guard lock(conn.mutex);
                // The inner min keeps the subtraction from wrapping once data is full. With a
                // limit of 1048576, 1048000 bytes kept and n = 1000, only 576 are kept, while the
                // hash and counters still take all 1000.
                size_t keep = std::min(static_cast<size_t>(n),
                                       options_.keep_limit - std::min(options_.keep_limit, conn.data.size()));
                conn.data.insert(conn.data.end(), buffer, buffer + keep);
            }
            conn.received += static_cast<uint64_t>(n);
            received_ += static_cast<uint64_t>(n);
            return n;
        }
        if (n == 0) {
            conn.eof = true;
            return 0;
        }
        if (errno != EAGAIN && errno != EINTR) return -1;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, SLICE_MS);
    }
    return -1;
}

void TargetServer::drain_to_eof(int fd, TargetConnection& conn, StreamHash& hash) {
    std::vector<uint8_t> buffer(IO_SIZE);
    while (receive(fd, conn, buffer.data(), buffer.size(), hash) > 0) {
    }
}

void TargetServer::serve(int fd, std::shared_ptr<TargetConnection> conn) {
    StreamHash hash;
    std::vector<uint8_t> buffer(IO_SIZE);
    switch (options_.mode) {
        case TargetMode::echo:
            for (;;) {
                ssize_t n = receive(fd, *conn, buffer.data(), buffer.size(), hash);
                if (n <= 0) {
                    // Shutting the write side only after every echoed byte is sent lets the peer
                    // see the end after the last echo. On an error the worker just closes.
                    if (n == 0) shutdown(fd, SHUT_WR);
                    break;
                }
                if (!send_all(fd, *conn, buffer.data(), static_cast<size_t>(n))) break;
            }
            break;
        case TargetMode::answer_then_close: {
            bool alive = true;
            // The test can stop past expect, because one recv may bring more: with expect 5, a
            // 9-byte read ends the loop with all 9 counted.
            while (!(options_.answer_after_eof ? conn->eof.load() : conn->received.load() >= options_.expect)) {
                ssize_t n = receive(fd, *conn, buffer.data(), buffer.size(), hash);
                if (n < 0) alive = false;
                if (n <= 0) break;  // an early end of stream is answered all the same
            }
            if (alive) {
                send_all(fd, *conn, options_.answer.data(), options_.answer.size());
                shutdown(fd, SHUT_WR);
                // Reading on to the peer's end means the hash and counters cover everything the
                // peer sends after the answer.
                if (!conn->eof) drain_to_eof(fd, *conn, hash);
            }
            break;
        }
        case TargetMode::close_without_answer: break;
        case TargetMode::reset: {
            linger l{1, 0};
            // Linger on with a zero timeout makes the close below send a reset instead of a normal
            // end of stream.
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            break;
        }
        case TargetMode::sink: drain_to_eof(fd, *conn, hash); break;
        case TargetMode::source: {
            PatternStream pattern(options_.seed);
            uint64_t left = options_.source_bytes;
            bool alive = true;
            while (alive && left > 0) {
                // Sent in buffer-sized pieces: 600000 bytes go out as 262144, 262144 and 75712.
                size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
                pattern.fill(buffer.data(), n);
                alive = send_all(fd, *conn, buffer.data(), n);
                left -= n;
            }
            if (alive) {
                shutdown(fd, SHUT_WR);
                drain_to_eof(fd, *conn, hash);
            }
            break;
        }
    }
    // The order matters: wait_closed treats closed as the sign that hash is set and the socket is
    // gone.
    conn->hash = hash.hex();
    close(fd);
    conn->closed = true;
}

// Nothing listens on a port that was free a moment ago.
uint16_t refused_port() { return free_tcp_port(); }

StalledPort::StalledPort() {
    uint16_t port = 0;
    // Listens with backlog 0 and never accepts.
    listen_fd_ = bind_loopback(SOCK_STREAM, &port, 0);
    if (listen_fd_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    filler_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The filler's blocking connect completes into the accept queue and is never accepted, which
    // is what keeps later connects pending. On any failure port_ stays 0 and ok() is false.
    if (filler_fd_ < 0 || connect(filler_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    port_ = port;
}

StalledPort::~StalledPort() {
    if (filler_fd_ >= 0) close(filler_fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
}

}  // namespace dk_test
