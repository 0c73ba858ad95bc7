#include "client/tunnel.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "client/io.h"
#include "crypto/chunk_reader.h"
#include "crypto/crypto.h"
#include "log/log.h"

struct dk_client_tunnel {
    uint64_t id;
    char tag[40];  // "client_tunnel-<id>"
    uv_tcp_t* tcp;
    dk_cipher_stream* encrypt_stream;  // what we send
    dk_cipher_stream* decrypt_stream;  // what the server sends
    const dk_client_tunnel_events* events;
    void* holder;
    dk_client_write_list writes;
    std::string http_head;  // the request head still to go in front of the first write; empty once sent
    bool strip_http_head;   // the server's "101" head has not been passed yet
    std::string head_in;    // what arrived of that head so far
    bool connected;
    bool want_read;   // reading wanted (starts once connected)
    bool reading;
    bool closed;      // released; memory freed when `busy` drops to 0
    int busy;         // callbacks of this tunnel on the stack
};

namespace {

uint64_t g_next_tunnel_id = 0;
constexpr size_t kMaxHttpHead = 16384;

const char* kErrorTexts[] = {
    "",
    "cannot connect to the server",
    "the server closed the connection",
    "read error",
    "write error",
    "decryption failed (wrong PSK?)",
    "no HTTP head from the server (obfs setting differs?)",
};

std::string make_http_head(const char* host) {
    unsigned char key[16];
    randombytes_buf(key, sizeof key);
    char key_text[sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(key_text, sizeof key_text, key, sizeof key, sodium_base64_VARIANT_ORIGINAL);
    std::string head = "GET / HTTP/1.1\r\nHost: ";
    head += host;
    head += "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    head += key_text;
    head += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    return head;
}

void release(dk_client_tunnel* tunnel) {
    dk_close_handle(tunnel->tcp);
    dk_client_write_list_detach(&tunnel->writes);
    dk_cipher_stream_free(tunnel->encrypt_stream);
    dk_cipher_stream_free(tunnel->decrypt_stream);
    tunnel->encrypt_stream = nullptr;
    tunnel->decrypt_stream = nullptr;
    tunnel->events = nullptr;
    tunnel->holder = nullptr;
}

// Callbacks of a tunnel bracket their work with enter/leave, so that a holder may
// close the tunnel inside an event without the memory going away under us.
void enter(dk_client_tunnel* tunnel) { ++tunnel->busy; }
void leave(dk_client_tunnel* tunnel) {
    if (--tunnel->busy == 0 && tunnel->closed) delete tunnel;
}

// Reports the failure to the holder and closes. Called inside enter/leave.
void fail(dk_client_tunnel* tunnel, dk_client_tunnel_error error, int status) {
    if (tunnel->closed) return;
    const int level = error == DK_CLIENT_TUNNEL_SERVER_CLOSED ? DK_LOG_VERBOSE : DK_LOG_WARN;
    if (status != 0) {
        dk_log(tunnel->tag, level, "Tunnel failed: %s (%s)", dk_client_tunnel_error_text(error), uv_strerror(status));
    } else {
        dk_log(tunnel->tag, level, "Tunnel failed: %s", dk_client_tunnel_error_text(error));
    }
    if (tunnel->events != nullptr) tunnel->events->on_closed(tunnel->holder, tunnel, error, status);
    dk_client_tunnel_close(tunnel);
}

void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept;

void start_reading(dk_client_tunnel* tunnel) {
    if (tunnel->reading || !tunnel->connected || !tunnel->want_read) return;
    tunnel->reading = true;
    uv_read_start(reinterpret_cast<uv_stream_t*>(tunnel->tcp), dk_client_alloc_read_buffer, on_read);
}

void on_connect(uv_connect_t* req, int status) noexcept {
    auto* tunnel = static_cast<dk_client_tunnel*>(req->handle->data);
    delete req;
    if (tunnel == nullptr) return;  // closed while connecting
    enter(tunnel);
    if (status < 0) {
        fail(tunnel, DK_CLIENT_TUNNEL_CONNECT_FAILED, status);
    } else {
        dk_log(tunnel->tag, DK_LOG_VERBOSE, "Connected to the server");
        tunnel->connected = true;
        uv_tcp_nodelay(tunnel->tcp, 1);
        start_reading(tunnel);
    }
    leave(tunnel);
}

// Strips the server's "101" head. Returns the bytes after it (possibly none), or
// false with nothing when more is needed or (tunnel closed) the head is malformed.
bool strip_head(dk_client_tunnel* tunnel, const uint8_t*& data, size_t& length) {
    tunnel->head_in.append(reinterpret_cast<const char*>(data), length);
    const size_t end = tunnel->head_in.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (tunnel->head_in.size() > kMaxHttpHead) fail(tunnel, DK_CLIENT_TUNNEL_OBFS_FAILED, 0);
        return false;
    }
    if (tunnel->head_in.compare(0, 12, "HTTP/1.1 101") != 0) {
        fail(tunnel, DK_CLIENT_TUNNEL_OBFS_FAILED, 0);
        return false;
    }
    // The rest lives in head_in; the caller copies it out before we clear it.
    tunnel->strip_http_head = false;
    data = reinterpret_cast<const uint8_t*>(tunnel->head_in.data()) + end + 4;
    length = tunnel->head_in.size() - end - 4;
    return true;
}

// Opens every complete chunk and hands the plaintext and end-of-stream chunks to
// the holder in order. Stops when the tunnel closes inside a callback.
void process(dk_client_tunnel* tunnel, const uint8_t* data, size_t length) {
    dk_chunk_reader reader;
    dk_chunk_reader_start(&reader, tunnel->decrypt_stream, data, length);
    while (!tunnel->closed) {
        dk_chunk_item item;
        const dk_chunk_item_kind kind = dk_chunk_reader_next(&reader, &item);
        if (kind == DK_CHUNK_ERROR) {
            fail(tunnel, DK_CLIENT_TUNNEL_DECRYPT_FAILED, 0);
            return;
        }
        if (kind == DK_CHUNK_DATA && tunnel->events != nullptr) {
            tunnel->events->on_data(tunnel->holder, tunnel, item.data, item.length, item.sizes, item.count);
            item.data = nullptr;  // the holder's now
        }
        dk_chunk_item_free(&item);
        if (!item.eof || tunnel->closed) return;
        dk_log(tunnel->tag, DK_LOG_VERBOSE, "End of stream from the server");
        if (tunnel->events != nullptr) tunnel->events->on_eof(tunnel->holder, tunnel);
        if (tunnel->closed || !item.more) return;
    }
}

void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    std::unique_ptr<char, decltype(&std::free)> owned(buf->base, &std::free);
    auto* tunnel = static_cast<dk_client_tunnel*>(stream->data);
    if (tunnel == nullptr || nread == 0) return;
    enter(tunnel);
    if (nread < 0) {
        fail(tunnel, nread == UV_EOF ? DK_CLIENT_TUNNEL_SERVER_CLOSED : DK_CLIENT_TUNNEL_READ_FAILED,
             nread == UV_EOF ? 0 : static_cast<int>(nread));
    } else {
        const auto* data = reinterpret_cast<const uint8_t*>(buf->base);
        size_t length = static_cast<size_t>(nread);
        if (!tunnel->strip_http_head) {
            process(tunnel, data, length);
        } else if (strip_head(tunnel, data, length)) {
            std::string rest(reinterpret_cast<const char*>(data), length);
            tunnel->head_in.clear();
            tunnel->head_in.shrink_to_fit();
            process(tunnel, reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
        }
    }
    leave(tunnel);
}

void on_write(uv_write_t* req, int status) noexcept {
    auto [record, tunnel] = dk_adopt<dk_client_tunnel, dk_client_write_request>(req);
    if (tunnel == nullptr) return;
    dk_client_write_list_remove(&tunnel->writes, record.get());
    enter(tunnel);
    if (status < 0) {
        fail(tunnel, DK_CLIENT_TUNNEL_WRITE_FAILED, status);
    } else if (tunnel->writes.pending.empty() && tunnel->events != nullptr) {
        tunnel->events->on_drained(tunnel->holder, tunnel);
    }
    leave(tunnel);
}

// Writes a sealed block, with the disguise's request head in front the first time.
int write_sealed(dk_client_tunnel* tunnel, uint8_t* sealed, size_t sealed_length) {
    if (!tunnel->http_head.empty()) {
        const size_t head_length = tunnel->http_head.size();
        auto* joined = static_cast<uint8_t*>(std::malloc(head_length + sealed_length));
        if (joined == nullptr) {
            std::free(sealed);
            return UV_ENOMEM;
        }
        std::memcpy(joined, tunnel->http_head.data(), head_length);
        std::memcpy(joined + head_length, sealed, sealed_length);
        std::free(sealed);
        sealed = joined;
        sealed_length += head_length;
        tunnel->http_head.clear();
    }
    // Bytes the server takes at once need no write request (and no drained event:
    // nobody paused for them).
    auto* stream = reinterpret_cast<uv_stream_t*>(tunnel->tcp);
    const uint8_t* start = sealed;
    if (dk_client_write_at_once(stream, sealed, &start, &sealed_length)) return 0;
    const int rc = dk_client_write(stream, sealed, start, sealed_length, tunnel, &tunnel->writes, on_write);
    if (rc != 0) dk_log(tunnel->tag, DK_LOG_WARN, "Write to the server failed: %s", uv_strerror(rc));
    return rc;
}

}  // namespace

const char* dk_client_tunnel_error_text(dk_client_tunnel_error error) {
    const auto index = static_cast<size_t>(error);
    return index < std::size(kErrorTexts) ? kErrorTexts[index] : "unknown error";
}

dk_client_tunnel* dk_client_tunnel_open(uv_loop_t* loop, const dk_client_tunnel_settings* settings) {
    auto* tunnel = new dk_client_tunnel{};
    tunnel->id = ++g_next_tunnel_id;
    std::snprintf(tunnel->tag, sizeof tunnel->tag, "client_tunnel-%lu", static_cast<unsigned long>(tunnel->id));
    tunnel->encrypt_stream = dk_cipher_stream_new(settings->psk);
    tunnel->decrypt_stream = dk_cipher_stream_new(settings->psk);
    tunnel->want_read = true;
    if (settings->http_obfs) {
        tunnel->http_head = make_http_head(settings->server_host);
        tunnel->strip_http_head = true;
    }
    tunnel->tcp = new uv_tcp_t{};
    uv_tcp_init(loop, tunnel->tcp);
    tunnel->tcp->data = tunnel;
    auto* req = new uv_connect_t{};
    const int rc = tunnel->encrypt_stream == nullptr || tunnel->decrypt_stream == nullptr
                       ? UV_ENOMEM
                       : uv_tcp_connect(req, tunnel->tcp, settings->server, on_connect);
    if (rc != 0) {
        delete req;
        dk_log(tunnel->tag, DK_LOG_ERR, "Cannot connect to the server: %s", uv_strerror(rc));
        dk_client_tunnel_close(tunnel);
        return nullptr;
    }
    dk_log(tunnel->tag, DK_LOG_VERBOSE, "Connecting to the server");
    return tunnel;
}

void dk_client_tunnel_set_holder(dk_client_tunnel* tunnel, const dk_client_tunnel_events* events, void* holder) {
    tunnel->events = events;
    tunnel->holder = holder;
}

int dk_client_tunnel_send(dk_client_tunnel* tunnel, const uint8_t* data, size_t length) {
    if (tunnel->closed) return UV_EPIPE;
    uint8_t* sealed = nullptr;
    size_t sealed_length = 0;
    if (dk_cipher_stream_seal(tunnel->encrypt_stream, data, length, &sealed, &sealed_length) != DK_ENCRYPT_RESULT_OK) {
        dk_log(tunnel->tag, DK_LOG_ERR, "Encryption failed");
        return UV_EINVAL;
    }
    return write_sealed(tunnel, sealed, sealed_length);
}

int dk_client_tunnel_send_chunk(dk_client_tunnel* tunnel, const uint8_t* data, size_t length) {
    if (tunnel->closed) return UV_EPIPE;
    if (length > DK_MAX_CHUNK_PAYLOAD) return UV_EMSGSIZE;
    uint8_t* sealed = nullptr;
    size_t sealed_length = 0;
    if (dk_cipher_stream_seal_chunk(tunnel->encrypt_stream, data, length, &sealed, &sealed_length) !=
        DK_ENCRYPT_RESULT_OK) {
        dk_log(tunnel->tag, DK_LOG_ERR, "Encryption failed");
        return UV_EINVAL;
    }
    return write_sealed(tunnel, sealed, sealed_length);
}

void dk_client_tunnel_pause(dk_client_tunnel* tunnel) {
    tunnel->want_read = false;
    if (tunnel->reading) {
        tunnel->reading = false;
        uv_read_stop(reinterpret_cast<uv_stream_t*>(tunnel->tcp));
    }
}

void dk_client_tunnel_resume(dk_client_tunnel* tunnel) {
    if (tunnel->closed) return;
    tunnel->want_read = true;
    start_reading(tunnel);
}

void dk_client_tunnel_close(dk_client_tunnel* tunnel) {
    if (tunnel->closed) return;
    tunnel->closed = true;
    release(tunnel);
    if (tunnel->busy == 0) delete tunnel;
}

uint64_t dk_client_tunnel_id(const dk_client_tunnel* tunnel) { return tunnel->id; }
const char* dk_client_tunnel_tag(const dk_client_tunnel* tunnel) { return tunnel->tag; }

size_t dk_client_tunnel_queued(const dk_client_tunnel* tunnel) {
    return tunnel->tcp != nullptr ? uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(tunnel->tcp)) : 0;
}
