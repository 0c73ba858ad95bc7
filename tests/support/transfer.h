// Bulk transfers through a TunnelClient for the integration tests: PatternStream
// bytes sent from a thread of their own, and what comes back hashed as it arrives,
// so that megabytes are compared without being kept.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "crypto/crypto.h"
#include "support/test_client.h"

namespace dk_test {

// The hex BLAKE2b (as StreamHash gives it) of the first `length` bytes of
// PatternStream(seed).
std::string pattern_hash(uint64_t seed, uint64_t length);

// Sends `length` bytes of PatternStream(seed) through `client`, on a thread of its
// own, then (optionally) the end-of-stream chunk. Its pieces are whole chunks, so
// that wire bytes map exactly onto plaintext. `sent` counts the plaintext and
// `wire_sent` the sealed bytes the kernel has taken, as soon as it has. A failed
// send ends it early; so does the destructor, which stops a sender stalled by a
// server that no longer reads and joins it.
class PatternSender {
public:
    static constexpr size_t kPiece = 16 * DK_MAX_CHUNK_PAYLOAD;

    PatternSender(TunnelClient& client, uint64_t seed, uint64_t length, bool eof_after);
    ~PatternSender();
    PatternSender(const PatternSender&) = delete;
    PatternSender& operator=(const PatternSender&) = delete;

    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> wire_sent{0};
    std::atomic<bool> done{false};  // the kernel took all it had to send

private:
    void run(TunnelClient& client, uint64_t seed, uint64_t length, bool eof_after);
    // Hands `wire` to the kernel without blocking inside send; false on an error or a stop.
    bool send_wire(int fd, const Bytes& wire);

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Receives up to `length` plaintext bytes and hashes them; *received tells how many
// came. It stops early at an end-of-stream chunk, a close, 5 s without a byte, or
// once `timeout_ms` has passed.
std::string receive_hash(TunnelClient& client, uint64_t length, uint64_t* received, int timeout_ms = 120000);

}  // namespace dk_test
