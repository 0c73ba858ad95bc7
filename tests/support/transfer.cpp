/*
 * Drives bulk transfers through a TunnelClient. PatternSender seals PatternStream bytes on its own
 * thread and writes them straight to the client's socket. receive_hash reads plaintext back in
 * bounded pieces and hashes it as it arrives. pattern_hash computes the expected hash of the same
 * bytes, so the two hex strings can be compared.
 */
#include "support/transfer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <vector>

#include "support/targets.h"

namespace dk_test {
namespace {

// Caps each recv_exact call. For example, a 600 KiB length is asked for as 256 KiB, 256 KiB, then
// 88 KiB.
constexpr size_t kReceivePiece = 256 * 1024;

}  // namespace

std::string pattern_hash(uint64_t seed, uint64_t length) {
    PatternStream pattern(seed);
    StreamHash hash;
    std::vector<uint8_t> piece(PatternSender::kPiece);
    for (uint64_t left = length; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
        pattern.fill(piece.data(), n);
        hash.update(piece.data(), n);
        left -= n;
    }
    return hash.hex();
}

PatternSender::PatternSender(TunnelClient& client, uint64_t seed, uint64_t length, bool eof_after)
    : thread_([this, &client, seed, length, eof_after] { run(client, seed, length, eof_after); }) {}

// Setting stop_ before the join makes send_wire return false at its next check, so a sender
// stalled by a server that no longer reads exits within about one 50 ms poll.
PatternSender::~PatternSender() {
    stop_ = true;
    thread_.join();
}

void PatternSender::run(TunnelClient& client, uint64_t seed, uint64_t length, bool eof_after) {
    PatternStream pattern(seed);
    std::vector<uint8_t> piece(kPiece);
    for (uint64_t left = length; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
        pattern.fill(piece.data(), n);
        // Each piece is at most kPiece, a whole multiple of the chunk payload, so every sealed
        // piece ends on a chunk boundary.
        if (!send_wire(client.fd(), client.seal(std::span<const uint8_t>(piece.data(), n)))) return;
        sent += n;
        left -= n;
    }
    if (eof_after && !send_wire(client.fd(), client.seal({}))) return;
    done = true;
}

bool PatternSender::send_wire(int fd, const Bytes& wire) {
    for (size_t at = 0; at < wire.size();) {
        if (stop_) return false;
        // MSG_DONTWAIT keeps send from blocking, so stop_ is rechecked at least every 50 ms.
        // MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE.
        const ssize_t taken = ::send(fd, wire.data() + at, wire.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (taken < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 50);
            continue;
        }
        if (taken < 0) return false;
        at += static_cast<size_t>(taken);
        wire_sent += static_cast<uint64_t>(taken);
    }
    return true;
}

std::string receive_hash(TunnelClient& client, uint64_t length, uint64_t* received, int timeout_ms) {
    StreamHash hash;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    *received = 0;
    // The deadline is checked only between reads, so the call can run up to 5 s past timeout_ms.
    while (*received < length && std::chrono::steady_clock::now() < deadline) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length - *received, kReceivePiece));
        Bytes part = client.recv_exact(want, 5000);
        // An empty result means an end-of-stream marker, a close or 5 s without a byte.
        if (part.empty()) break;
        hash.update(part.data(), part.size());
        *received += part.size();
    }
    return hash.hex();
}

}  // namespace dk_test
