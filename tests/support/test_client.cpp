/*
 * Builds protocol messages for the tests (requests, UDP frames, error replies) through the
 * protocol library, and drives one tunnel connection as a client would. TunnelClient encrypts
 * outgoing data with one cipher stream and decodes incoming bytes with another, both made from the
 * same psk. When http_obfs is on, it sends a fixed HTTP upgrade head first and strips the peer's
 * head before decoding. pump() reads the socket and absorb() turns the bytes into a queue of
 * items, each a data chunk or an end-of-stream marker. The recv_* methods take from that queue,
 * pumping until their deadline.
 */
#include "support/test_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "crypto/chunk_reader.h"
#include "protocol/protocol.h"

namespace dk_test {
namespace {

using clock = std::chrono::steady_clock;

int remaining_ms(clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    // Clamped to 0 because a negative timeout would make poll wait forever.
    return left < 0 ? 0 : static_cast<int>(left);
}

constexpr std::string_view kRequestHead =
    "GET /chat HTTP/1.1\r\nHost: example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

}  // namespace

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes ping_request() { return connect_request(DK_COMMAND_PING, "", 0); }

Bytes connect_request(uint8_t command, std::string_view host, uint16_t port, std::string_view user,
                      std::span<const uint8_t> payload) {
    // Every command gets the connect layout here (tests send unknown commands too);
    // only ping and UDP have shorter ones.
    Bytes out(DK_REQUEST_MAX);
    // Every command other than ping and UDP uses the connect layout. The build writes that
    // layout's command into byte 1, and the next step overwrites it, so an unknown command still
    // goes out with its own value. The size check covers a build that produced at most one byte.
    const uint8_t layout =
        command == DK_COMMAND_PING || command == DK_COMMAND_UDP ? command : static_cast<uint8_t>(DK_COMMAND_CONNECT);
    out.resize(dk_request_build(layout, user, host, port, out.data()));
    if (out.size() > 1) out[1] = command;
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes udp_request(std::string_view user) { return connect_request(DK_COMMAND_UDP, "", 0, user); }

namespace {

Bytes udp_frame(const dk_udp_frame& frame) {
    // The buffer is sized for the largest header plus the payload, then trimmed to what the build
    // wrote.
    Bytes out(DK_UDP_FRAME_HEADER_MAX + frame.payload_length);
    out.resize(dk_udp_frame_build(&frame, out.data()));
    return out;
}

}  // namespace

Bytes udp_frame_name(std::string_view host, uint16_t port, std::span<const uint8_t> payload) {
    dk_udp_frame frame{};
    frame.host = reinterpret_cast<const uint8_t*>(host.data());
    frame.host_length = host.size();
    frame.port = port;
    frame.payload = payload.data();
    frame.payload_length = payload.size();
    return udp_frame(frame);
}

Bytes udp_frame_v4(const uint8_t (&address)[4], uint16_t port, std::span<const uint8_t> payload) {
    // The positional initializer depends on the field order of dk_udp_frame; the v6 form below
    // does the same.
    return udp_frame({DK_UDP_ADDRESS_IPV4, nullptr, 0, address, port, payload.data(), payload.size()});
}

Bytes udp_frame_v6(const uint8_t (&address)[16], uint16_t port, std::span<const uint8_t> payload) {
    return udp_frame({DK_UDP_ADDRESS_IPV6, nullptr, 0, address, port, payload.data(), payload.size()});
}

Bytes with_status(const Bytes& data) {
    // Copies data after one leading zero status byte.
    Bytes out(1 + data.size(), 0);
    std::copy(data.begin(), data.end(), out.begin() + 1);
    return out;
}

Bytes error_reply(uint8_t code, std::string_view text) {
    Bytes out(DK_ERROR_REPLY_MAX);
    out.resize(dk_error_reply_build(code, text, out.data()));
    return out;
}

TunnelClient::TunnelClient(std::string psk, bool http_obfs) : psk_(std::move(psk)), http_obfs_(http_obfs) {
    // Two independent streams from the same psk, one for each direction, so sending and receiving
    // never share nonce state.
    encrypt_ = dk_cipher_stream_new(psk_.c_str());
    decrypt_ = dk_cipher_stream_new(psk_.c_str());
}

TunnelClient::~TunnelClient() {
    close();
    dk_cipher_stream_free(encrypt_);
    dk_cipher_stream_free(decrypt_);
}

bool TunnelClient::connect(uint16_t port, const char* host, int timeout_ms) {
    sockaddr_storage storage{};
    socklen_t len;
    int family;
    // A colon marks an IPv6 literal. Names are not resolved, and inet_pton failure returns false.
    if (std::strchr(host, ':') != nullptr) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, host, &a6->sin6_addr) != 1) return false;
        len = sizeof *a6;
        family = AF_INET6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        if (inet_pton(AF_INET, host, &a4->sin_addr) != 1) return false;
        len = sizeof *a4;
        family = AF_INET;
    }
    fd_ = socket(family, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // source_ is applied to IPv4 only; an IPv6 connect ignores it.
    if (!source_.empty() && family == AF_INET) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source_.c_str(), &from.sin_addr) != 1 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            return false;
        }
    }
    // Non-blocking connect so the timeout holds.
    int flags = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), len);
    if (rc != 0 && errno != EINPROGRESS) return false;
    if (rc != 0) {
        pollfd p{fd_, POLLOUT, 0};
        // poll returning 0 (timeout) or an error both fail. A ready socket still has to show
        // SO_ERROR 0, since a refused connect also reports POLLOUT.
        if (poll(&p, 1, timeout_ms) != 1) return false;
        int err = 0;
        socklen_t err_len = sizeof err;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &err_len);
        if (err != 0) return false;
    }
    // Restoring the original flags makes later sends block until written; reads still go through
    // poll in pump().
    fcntl(fd_, F_SETFL, flags);
    return true;
}

void TunnelClient::use_salt(const uint8_t (&salt)[DK_SALT_SIZE]) {
    // Puts a chosen salt on the encrypting stream, derives its key from psk and salt, zeroes the
    // nonce and sets its state field. salt_prefix_pending_ makes the next seal put the salt on the
    // wire ahead of the ciphertext.
    std::memcpy(encrypt_->salt, salt, DK_SALT_SIZE);
    dk_derive_key(psk_.c_str(), encrypt_->salt, encrypt_->key);
    std::memset(encrypt_->nonce, 0, DK_NONCE_SIZE);
    encrypt_->state = 1;
    salt_prefix_pending_ = true;
}

Bytes TunnelClient::seal(std::span<const uint8_t> plaintext) {
    Bytes wire;
    // The order on the wire is HTTP head (first call only), then the pending salt, then
    // ciphertext. If sealing fails, the result holds only those prefixes.
    if (http_obfs_ && !head_sent_) {
        wire.assign(kRequestHead.begin(), kRequestHead.end());
        head_sent_ = true;
    }
    if (salt_prefix_pending_) {
        wire.insert(wire.end(), encrypt_->salt, encrypt_->salt + DK_SALT_SIZE);
        salt_prefix_pending_ = false;
    }
    uint8_t* out = nullptr;
    size_t out_length = 0;
    if (dk_cipher_stream_seal(encrypt_, plaintext.data(), plaintext.size(), &out, &out_length) ==
        DK_ENCRYPT_RESULT_OK) {
        wire.insert(wire.end(), out, out + out_length);
        // The sealed buffer comes from the library and is released with free.
        std::free(out);
    }
    return wire;
}

bool TunnelClient::send_raw(std::span<const uint8_t> wire) {
    size_t sent = 0;
    while (sent < wire.size()) {
        // MSG_NOSIGNAL turns a closed peer into false instead of SIGPIPE. Only EINTR is retried.
        ssize_t n = ::send(fd_, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

void TunnelClient::shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TunnelClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void TunnelClient::reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    // A zero linger timeout makes close() send a reset rather than a normal end of stream.
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

void TunnelClient::absorb(const uint8_t* data, size_t length) {
    // Incoming bytes are buffered until the blank line that ends the peer's head. The head is kept
    // in http_head_, and the bytes after it go back through absorb, which now takes the decrypting
    // path.
    if (http_obfs_ && !head_stripped_) {
        head_buffer_.insert(head_buffer_.end(), data, data + length);
        static constexpr uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
        auto* begin = head_buffer_.data();
        auto* end = begin + head_buffer_.size();
        auto* at = std::search(begin, end, kEnd, kEnd + 4);
        if (at == end) return;
        http_head_.assign(begin, at + 4);
        head_stripped_ = true;
        Bytes rest(at + 4, end);
        head_buffer_.clear();
        if (!rest.empty()) absorb(rest.data(), rest.size());
        return;
    }
    dk_chunk_reader reader;
    dk_chunk_reader_start(&reader, decrypt_, data, length);
    // Each reader step yields a chunk whose count pieces lie back to back in data with their sizes
    // in sizes; each piece becomes its own item. An error sets decrypt_failed_ but still queues
    // what the step returned. Decoding for this input stops at the first step without an end
    // marker; one with an end marker queues an end item and goes on only while more is set. The
    // guard bounds the loop.
    for (int guard = 0; guard < 1000000; ++guard) {
        dk_chunk_item chunk;
        const dk_chunk_item_kind kind = dk_chunk_reader_next(&reader, &chunk);
        if (kind == DK_CHUNK_ERROR) decrypt_failed_ = true;
        size_t offset = 0;
        for (uint32_t i = 0; i < chunk.count; ++i) {
            Item item;
            item.data.assign(chunk.data + offset, chunk.data + offset + chunk.sizes[i]);
            offset += static_cast<size_t>(chunk.sizes[i]);
            items_.push_back(std::move(item));
        }
        dk_chunk_item_free(&chunk);
        if (!chunk.eof) return;
        items_.push_back(Item{true, {}});
        if (!chunk.more) return;
    }
}

bool TunnelClient::pump(int timeout_ms) {
    if (fd_ < 0 || closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = poll(&p, 1, timeout_ms);
    // A timeout or poll error returns false without marking the connection closed.
    if (rc <= 0) return false;
    uint8_t buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // The peer's end of stream or a receive error marks the client closed, and every later pump
    // returns false at once. raw_ keeps all received bytes, including any HTTP head.
    if (n <= 0) {
        if (n < 0 && errno == EINTR) return true;
        closed_ = true;
        return false;
    }
    raw_.insert(raw_.end(), buffer, buffer + n);
    absorb(buffer, static_cast<size_t>(n));
    return true;
}

Bytes TunnelClient::recv_exact(size_t n, int timeout_ms) {
    Bytes out;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    // Takes across item boundaries: for n = 10 with items of 6 and 8 bytes, it takes all 6, then
    // 4, and leaves 4 queued. An end item stops the read without being consumed, and a close or
    // the deadline returns fewer than n bytes.
    while (out.size() < n) {
        if (!items_.empty()) {
            Item& front = items_.front();
            if (front.eof) break;
            size_t take = std::min(n - out.size(), front.data.size());
            out.insert(out.end(), front.data.begin(), front.data.begin() + take);
            front.data.erase(front.data.begin(), front.data.begin() + take);
            if (front.data.empty()) items_.pop_front();
            continue;
        }
        if (!pump(remaining_ms(deadline)) && (closed_ || clock::now() >= deadline)) break;
    }
    return out;
}

bool TunnelClient::recv_chunk(Bytes& chunk, int timeout_ms) {
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (items_.empty()) {
        if (!pump(remaining_ms(deadline)) && (closed_ || clock::now() >= deadline)) return false;
    }
    // An end item is left in the queue so that recv_eof can take it.
    if (items_.front().eof) return false;
    chunk = std::move(items_.front().data);
    items_.pop_front();
    return true;
}

bool TunnelClient::recv_eof(int timeout_ms) {
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (items_.empty()) {
        if (!pump(remaining_ms(deadline)) && (closed_ || clock::now() >= deadline)) return false;
    }
    // A data item at the front gives false and stays queued.
    if (!items_.front().eof) return false;
    items_.pop_front();
    return true;
}

bool TunnelClient::wait_closed(int timeout_ms) {
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!closed_ && clock::now() < deadline) pump(remaining_ms(deadline));
    return closed_;
}

Bytes TunnelClient::recv_all_until_close(int timeout_ms) {
    wait_closed(timeout_ms);
    Bytes out;
    // End markers are skipped, so data from before and after a marker is joined together. Whatever
    // arrived is returned even when the wait timed out.
    for (auto& item : items_) {
        if (!item.eof) out.insert(out.end(), item.data.begin(), item.data.end());
    }
    items_.clear();
    return out;
}

}  // namespace dk_test
