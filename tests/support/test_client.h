// A blocking loopback client that speaks the client side of the tunnel protocol
// with our own chunk stream, for integration tests.
#pragma once
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"

namespace dk_test {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view text);
std::string text_of(const Bytes& bytes);

// Request builders (plaintext, before sealing).
Bytes ping_request();
Bytes connect_request(uint8_t command, std::string_view host, uint16_t port, std::string_view user = "",
                      std::span<const uint8_t> payload = {});
Bytes udp_request(std::string_view user = "");
Bytes udp_frame_name(std::string_view host, uint16_t port, std::span<const uint8_t> payload);
Bytes udp_frame_v4(const uint8_t (&address)[4], uint16_t port, std::span<const uint8_t> payload);
Bytes udp_frame_v6(const uint8_t (&address)[16], uint16_t port, std::span<const uint8_t> payload);
// The status byte 0 and `data`: the first answer of a connect request.
Bytes with_status(const Bytes& data);
// The 3+L error reply the server sends.
Bytes error_reply(uint8_t code, std::string_view text);

class TunnelClient {
public:
    explicit TunnelClient(std::string psk = "test-psk-0123456789", bool http_obfs = false);
    ~TunnelClient();
    TunnelClient(const TunnelClient&) = delete;
    TunnelClient& operator=(const TunnelClient&) = delete;

    bool connect(uint16_t port, const char* host = "127.0.0.1", int timeout_ms = 5000);
    // Before connect: the IPv4 loopback address (127.0.0.0/8) the connection comes from.
    void set_source(std::string address) { source_ = std::move(address); }
    int fd() const { return fd_; }

    // Before the first send: the client's stream starts with this salt (its first
    // chunk then carries no padding).
    void use_salt(const uint8_t (&salt)[DK_SALT_SIZE]);
    const uint8_t* salt() const { return encrypt_->salt; }

    // Wire bytes for `plaintext` (one chunk per 16383 bytes; empty = end-of-stream
    // chunk), including the salt and, with the disguise, the request head the first time.
    Bytes seal(std::span<const uint8_t> plaintext);
    bool send(std::span<const uint8_t> plaintext) { return send_raw(seal(plaintext)); }
    bool send_eof() { return send_raw(seal({})); }
    bool send_raw(std::span<const uint8_t> wire);
    void shutdown_write();
    void close();
    // Closes with a TCP reset.
    void reset();

    // Plaintext received so far is kept as chunks and end-of-stream markers in order.
    // Exactly n bytes (stops early at an end-of-stream marker, a close or the timeout).
    Bytes recv_exact(size_t n, int timeout_ms = 5000);
    // The next whole chunk (UDP frames), or empty on timeout / close / marker.
    bool recv_chunk(Bytes& chunk, int timeout_ms = 5000);
    // True when the next item is an end-of-stream chunk (consumed).
    bool recv_eof(int timeout_ms = 5000);
    // True when the server closed the connection within the timeout; data that
    // arrives meanwhile is kept.
    bool wait_closed(int timeout_ms = 5000);
    // Every plaintext byte not yet consumed (drains until close or timeout).
    Bytes recv_all_until_close(int timeout_ms = 5000);

    bool closed() const { return closed_; }
    bool decrypt_failed() const { return decrypt_failed_; }
    // With the disguise: the response head the server sent (up to the blank line).
    const std::string& http_head() const { return http_head_; }
    // Raw bytes received before any processing (the disguise head included).
    const Bytes& raw_received() const { return raw_; }

private:
    struct Item {
        bool eof = false;
        Bytes data;
    };
    // Reads once (waiting at most timeout_ms); false on timeout or close.
    bool pump(int timeout_ms);
    void absorb(const uint8_t* data, size_t length);

    std::string psk_;
    std::string source_;
    bool http_obfs_;
    bool head_sent_ = false;
    bool head_stripped_ = false;
    std::string http_head_;
    Bytes head_buffer_;
    int fd_ = -1;
    bool closed_ = false;
    bool decrypt_failed_ = false;
    bool salt_prefix_pending_ = false;
    dk_cipher_stream* encrypt_;
    dk_cipher_stream* decrypt_;
    std::deque<Item> items_;
    Bytes raw_;
};

}  // namespace dk_test
