#include "client/tunnel.h"

#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "client/io.h"
#include "crypto/chunk_reader.h"
#include "crypto/crypto.h"
#include "crypto/key_stock.h"
#include "log/log.h"
#include "obfs/obfs.h"
#include "relay/writes.h"
#include "util/heap_trim.h"
#include "util/relay_block.h"

struct dk_client_tunnel {
    uint64_t id;
    char tag[40];  // "client_tunnel-<id>"
    uv_tcp_t* tcp;
    dk_cipher_stream* encrypt_stream;  // what we send
    dk_cipher_stream* decrypt_stream;  // what the server sends
    const dk_client_tunnel_events* events;
    void* holder;
    dk_relay_writes writes;
    dk_obfs* obfs;         // the HTTP disguise's client role, or null without it
    bool connected;        // set by on_connect once the connection is up; never cleared
    bool want_read;        // set at open and by dk_client_tunnel_resume, cleared by dk_client_tunnel_pause
    bool reading;          // set by start_reading (connected and wanted), cleared by dk_client_tunnel_pause
    bool closed;           // set by dk_client_tunnel_close (released; freed when `busy` drops to 0); never cleared
    int busy;              // raised by enter, lowered by leave: callbacks of this tunnel on the stack
    size_t read_headroom;  // set by alloc_read: room left in front of the read block's read area
    // The server's first bytes while their key is derived on the thread pool: set by
    // derive_off_loop (reading stops), cleared by on_key_derived or the close, which
    // detaches the job. The salt is still at the front of the pending bytes.
    struct dk_client_key_job* derivation;
    uint8_t* pending_block;  // malloc'd; the bytes lie `pending_headroom` into it
    size_t pending_headroom;
    size_t pending_length;
};

// The derivation of the receiving key from the server's salt, on the thread pool.
// The worker reads `psk` and `salt` and writes `key` and `rc` only.
struct dk_client_key_job {
    uv_work_t work;
    dk_client_tunnel* tunnel;  // null once the tunnel let go
    char* psk;                 // malloc'd copy
    uint8_t salt[DK_SALT_SIZE];
    uint8_t key[DK_KEY_SIZE];
    int rc;
};

namespace {

uint64_t g_next_tunnel_id = 0;

struct derivation_deleter {
    void operator()(dk_client_key_job* job) const noexcept {
        if (job->psk != nullptr) {
            sodium_memzero(job->psk, std::strlen(job->psk));
            std::free(job->psk);
        }
        sodium_memzero(job->key, sizeof job->key);
        delete job;
    }
};
using derivation_ptr = std::unique_ptr<dk_client_key_job, derivation_deleter>;

const char* kErrorTexts[] = {
    "",
    "cannot connect to the server",
    "the server closed the connection",
    "read error",
    "write error",
    "decryption failed (wrong PSK?)",
    "no HTTP head from the server (obfs setting differs?)",
};

void release_socket_and_streams(dk_client_tunnel* tunnel) {
    if (tunnel->derivation != nullptr) {
        tunnel->derivation->tunnel = nullptr;  // its completion frees it
        tunnel->derivation = nullptr;
    }
    std::free(tunnel->pending_block);
    tunnel->pending_block = nullptr;
    dk_close_handle(tunnel->tcp);
    dk_relay_writes_detach(&tunnel->writes);
    dk_cipher_stream_free(tunnel->encrypt_stream);
    dk_cipher_stream_free(tunnel->decrypt_stream);
    dk_obfs_free(tunnel->obfs);
    tunnel->obfs = nullptr;
    tunnel->encrypt_stream = nullptr;
    tunnel->decrypt_stream = nullptr;
    tunnel->events = nullptr;
    tunnel->holder = nullptr;
    dk_heap_trim_tunnel_closed();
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

void on_server_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept;

// A read block with room in front for the unfinished chunk the stream keeps: the
// chunks of the read then open in place with their payloads from the block's start,
// and the block itself is what the holder gets.
void alloc_read(uv_handle_t* handle, size_t, uv_buf_t* buf) noexcept {
    auto* tunnel = static_cast<dk_client_tunnel*>(handle->data);
    size_t room = tunnel != nullptr && tunnel->decrypt_stream != nullptr && tunnel->obfs == nullptr
                      ? dk_cipher_stream_held(tunnel->decrypt_stream)
                      : 0;
    if (room > DK_READ_BLOCK_HEADROOM) room = 0;
    auto* base = static_cast<char*>(std::malloc(room + DK_READ_BLOCK_SIZE));
    if (tunnel != nullptr) tunnel->read_headroom = base != nullptr ? room : 0;
    *buf = uv_buf_init(base != nullptr ? base + room : nullptr,
                       base != nullptr ? static_cast<unsigned int>(DK_READ_BLOCK_SIZE) : 0);
}

void start_reading(dk_client_tunnel* tunnel) {
    if (tunnel->reading || !tunnel->connected || !tunnel->want_read || tunnel->derivation != nullptr) return;
    tunnel->reading = true;
    uv_read_start(reinterpret_cast<uv_stream_t*>(tunnel->tcp), alloc_read, on_server_read);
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

// Opens every complete chunk and hands the plaintext and end-of-stream chunks to
// the holder in order. Stops when the tunnel closes inside a callback. With a
// `block` (malloc'd, `data` lies `headroom` bytes into it), the chunks open in place
// and the first payloads go to the holder in the block itself; the block is freed
// here otherwise.
void process(dk_client_tunnel* tunnel, uint8_t* block, const uint8_t* data, size_t length, size_t headroom) {
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(block, &std::free);
    dk_chunk_reader reader;
    if (block != nullptr) {
        dk_chunk_reader_start_in_place(&reader, tunnel->decrypt_stream, block + headroom, length, headroom);
    } else {
        dk_chunk_reader_start(&reader, tunnel->decrypt_stream, data, length);
    }
    while (!tunnel->closed) {
        dk_chunk_item item;
        const dk_chunk_item_kind kind = dk_chunk_reader_next(&reader, &item);
        if (kind == DK_CHUNK_ERROR) {
            fail(tunnel, DK_CLIENT_TUNNEL_DECRYPT_FAILED, 0);
            return;
        }
        if (kind == DK_CHUNK_DATA && item.borrowed) {
            // The payloads start where the kept bytes were put, at the block's start:
            // the block goes to the holder as it is.
            if (item.data == owned.get()) {
                item.data = owned.release();
            } else {
                auto* copy = static_cast<uint8_t*>(std::malloc(item.length));
                if (copy == nullptr) {
                    dk_log(tunnel->tag, DK_LOG_ERR, "Out of memory");
                    fail(tunnel, DK_CLIENT_TUNNEL_READ_FAILED, UV_ENOMEM);
                    return;
                }
                std::memcpy(copy, item.data, item.length);
                item.data = copy;
            }
            item.borrowed = false;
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

void on_key_derived(uv_work_t* work, int status) noexcept;

void on_key_work(uv_work_t* work) noexcept {
    auto* job = static_cast<dk_client_key_job*>(work->data);
    job->rc = dk_derive_key(job->psk, job->salt, job->key);
}

// The server's first bytes on a fresh stream (`block`, malloc'd, with `length` bytes
// `headroom` into it) begin with its salt: the key is derived on the thread pool
// while the loop serves other tunnels, and reading stops until it is there. Takes
// the block and returns true; false (the block stays the caller's) when the bytes
// are to be opened here as usual: no whole salt yet, or no job could be queued.
bool derive_off_loop(dk_client_tunnel* tunnel, uint8_t* block, size_t headroom, size_t length) {
    dk_cipher_stream* stream = tunnel->decrypt_stream;
    if (stream->state != 0 || stream->choose_key != nullptr || !dk_cipher_stream_input_empty(stream) ||
        length <= DK_SALT_SIZE) {
        return false;
    }
    derivation_ptr job{new (std::nothrow) dk_client_key_job{}};
    if (!job) return false;
    const size_t psk_length = std::strlen(stream->psk);
    job->psk = static_cast<char*>(std::malloc(psk_length + 1));
    if (job->psk == nullptr) return false;
    std::memcpy(job->psk, stream->psk, psk_length + 1);
    std::memcpy(job->salt, block + headroom, DK_SALT_SIZE);
    job->tunnel = tunnel;
    job->work.data = job.get();
    if (uv_queue_work(tunnel->tcp->loop, &job->work, on_key_work, on_key_derived) != 0) return false;
    tunnel->derivation = job.release();
    tunnel->pending_block = block;
    tunnel->pending_headroom = headroom;
    tunnel->pending_length = length;
    if (tunnel->reading) {
        tunnel->reading = false;
        uv_read_stop(reinterpret_cast<uv_stream_t*>(tunnel->tcp));
    }
    return true;
}

void on_key_derived(uv_work_t* work, int status) noexcept {
    derivation_ptr job{static_cast<dk_client_key_job*>(work->data)};
    dk_client_tunnel* tunnel = job->tunnel;
    if (tunnel == nullptr) return;  // closed meanwhile
    tunnel->derivation = nullptr;
    uint8_t* block = tunnel->pending_block;
    tunnel->pending_block = nullptr;
    enter(tunnel);
    if (status != 0 || job->rc != 0 ||
        dk_cipher_stream_set_peer_key(tunnel->decrypt_stream, job->salt, job->key) != 0) {
        std::free(block);
        fail(tunnel, DK_CLIENT_TUNNEL_DECRYPT_FAILED, 0);
    } else {
        // The salt's bytes become headroom in front of the first chunk.
        const size_t headroom = tunnel->pending_headroom + DK_SALT_SIZE;
        process(tunnel, block, block + headroom, tunnel->pending_length - DK_SALT_SIZE, headroom);
        if (!tunnel->closed) start_reading(tunnel);
    }
    leave(tunnel);
}

void on_server_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    auto* tunnel = static_cast<dk_client_tunnel*>(stream->data);
    // alloc_read ran just before, for this very read.
    const size_t headroom = tunnel != nullptr ? tunnel->read_headroom : 0;
    uint8_t* block = buf->base != nullptr ? reinterpret_cast<uint8_t*>(buf->base) - headroom : nullptr;
    if (tunnel == nullptr || nread == 0) {
        std::free(block);
        return;
    }
    enter(tunnel);
    if (nread < 0) {
        std::free(block);
        fail(tunnel, nread == UV_EOF ? DK_CLIENT_TUNNEL_SERVER_CLOSED : DK_CLIENT_TUNNEL_READ_FAILED,
             nread == UV_EOF ? 0 : static_cast<int>(nread));
    } else {
        const auto* data = reinterpret_cast<const uint8_t*>(buf->base);
        const size_t length = static_cast<size_t>(nread);
        uint8_t* rest = nullptr;
        size_t rest_length = 0;
        const int decoded = tunnel->obfs != nullptr
                                ? tunnel->obfs->decode(tunnel->obfs, data, length, &rest, &rest_length)
                                : DK_OBFS_PASS;
        if (decoded == DK_OBFS_PASS) {
            if (!derive_off_loop(tunnel, block, headroom, length)) process(tunnel, block, data, length, headroom);
        } else {
            std::free(block);
            if (decoded == DK_OBFS_OK) {
                if (rest_length > 0 && derive_off_loop(tunnel, rest, 0, rest_length)) rest = nullptr;
                if (rest_length > 0 && rest != nullptr) process(tunnel, nullptr, rest, rest_length, 0);
                std::free(rest);
            } else if (decoded == DK_OBFS_ERROR) {
                fail(tunnel, DK_CLIENT_TUNNEL_OBFS_FAILED, 0);
            }
        }
    }
    leave(tunnel);
}

void on_write(uv_write_t* req, int status) noexcept {
    auto [record, tunnel] = dk_adopt<dk_client_tunnel, dk_relay_write>(req);
    if (tunnel == nullptr) return;
    const bool all_written = dk_relay_writes_done(&tunnel->writes, record.get());
    enter(tunnel);
    if (status < 0) {
        fail(tunnel, DK_CLIENT_TUNNEL_WRITE_FAILED, status);
    } else if (all_written && tunnel->events != nullptr) {
        tunnel->events->on_writes_done(tunnel->holder, tunnel);
    }
    leave(tunnel);
}

// Writes a sealed write block (`capacity` from dk_write_block_get), with the disguise's
// request head in front the first time.
int write_sealed(dk_client_tunnel* tunnel, uint8_t* sealed, size_t sealed_length, size_t capacity) {
    if (tunnel->obfs != nullptr) {
        uint8_t* joined = nullptr;
        size_t joined_length = 0;
        const int encoded = tunnel->obfs->encode(tunnel->obfs, sealed, sealed_length, &joined, &joined_length);
        if (encoded == DK_OBFS_ERROR) {
            dk_write_block_put(sealed, capacity);
            return UV_ENOMEM;
        }
        if (encoded == DK_OBFS_OK) {
            dk_write_block_put(sealed, capacity);
            sealed = joined;
            sealed_length = joined_length;
            capacity = 0;
        }
    }
    // Bytes the server takes at once need no write request (and no writes-done event:
    // nobody paused for them); the block goes back for the next write.
    const int rc = dk_relay_writes_issue(&tunnel->writes, reinterpret_cast<uv_stream_t*>(tunnel->tcp), sealed, capacity,
                                         sealed, sealed_length, tunnel, on_write);
    if (rc != 0) dk_log(tunnel->tag, DK_LOG_WARN, "Write to the server failed: %s", uv_strerror(rc));
    return rc;
}

// Seals `length` bytes into a write block (one chunk with `one_chunk`) and writes it.
int seal_and_write(dk_client_tunnel* tunnel, const uint8_t* data, size_t length, bool one_chunk) {
    size_t capacity = 0;
    const size_t need = dk_cipher_stream_sealed_size(tunnel->encrypt_stream, length);
    uint8_t* block = need > 0 ? dk_write_block_get(need, &capacity) : nullptr;
    size_t sealed_length = 0;
    const int sealed =
        block == nullptr ? DK_ENCRYPT_RESULT_ERROR
        : one_chunk      ? dk_cipher_stream_seal_chunk_into(tunnel->encrypt_stream, data, length, block, &sealed_length)
                         : dk_cipher_stream_seal_into(tunnel->encrypt_stream, data, length, block, &sealed_length);
    if (sealed != DK_ENCRYPT_RESULT_OK) {
        dk_write_block_put(block, capacity);
        dk_log(tunnel->tag, DK_LOG_ERR, "Encryption failed");
        return UV_EINVAL;
    }
    return write_sealed(tunnel, block, sealed_length, capacity);
}

}  // namespace

const char* dk_client_tunnel_error_text(dk_client_tunnel_error error) {
    const auto index = static_cast<size_t>(error);
    return index < std::size(kErrorTexts) ? kErrorTexts[index] : "unknown error";
}

dk_client_tunnel* dk_client_tunnel_open(uv_loop_t* loop, const dk_client_tunnel_settings* settings) {
    auto* tunnel = new (std::nothrow) dk_client_tunnel{};
    if (tunnel == nullptr) {
        dk_log("client_tunnel", DK_LOG_ERR, "Cannot connect to the server: %s", uv_strerror(UV_ENOMEM));
        return nullptr;
    }
    tunnel->id = ++g_next_tunnel_id;
    std::snprintf(tunnel->tag, sizeof tunnel->tag, "client_tunnel-%lu", static_cast<unsigned long>(tunnel->id));
    tunnel->encrypt_stream = dk_cipher_stream_new(settings->psk);
    tunnel->decrypt_stream = dk_cipher_stream_new(settings->psk);
    if (settings->keys != nullptr && tunnel->encrypt_stream != nullptr) {
        (void)dk_key_stock_supply(settings->keys, tunnel->encrypt_stream);
    }
    dk_heap_trim_tunnel_opened();  // closed when the tunnel lets go of its streams
    tunnel->want_read = true;
    if (settings->http_obfs) tunnel->obfs = dk_obfs_http_client_new(settings->server_host);
    auto* req = new (std::nothrow) uv_connect_t{};
    tunnel->tcp = new (std::nothrow) uv_tcp_t{};
    int rc = UV_ENOMEM;
    if (tunnel->tcp != nullptr) {
        uv_tcp_init(loop, tunnel->tcp);
        tunnel->tcp->data = tunnel;
    }
    if (req != nullptr && tunnel->tcp != nullptr && tunnel->encrypt_stream != nullptr &&
        tunnel->decrypt_stream != nullptr && (tunnel->obfs != nullptr || !settings->http_obfs)) {
        rc = uv_tcp_connect(req, tunnel->tcp, settings->server, on_connect);
    }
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
    return seal_and_write(tunnel, data, length, false);
}

int dk_client_tunnel_send_chunk(dk_client_tunnel* tunnel, const uint8_t* data, size_t length) {
    if (tunnel->closed) return UV_EPIPE;
    if (length > DK_MAX_CHUNK_PAYLOAD) return UV_EMSGSIZE;
    return seal_and_write(tunnel, data, length, true);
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
    release_socket_and_streams(tunnel);
    if (tunnel->busy == 0) delete tunnel;
}

bool dk_client_tunnel_idle_open(const dk_client_tunnel* tunnel) {
    if (tunnel->closed) return false;
    if (!tunnel->connected) return true;  // the connect's outcome comes through on_closed
    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<const uv_handle_t*>(tunnel->tcp), &fd) != 0) return false;
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

uint64_t dk_client_tunnel_id(const dk_client_tunnel* tunnel) { return tunnel->id; }
const char* dk_client_tunnel_tag(const dk_client_tunnel* tunnel) { return tunnel->tag; }

size_t dk_client_tunnel_queued(const dk_client_tunnel* tunnel) {
    return tunnel->tcp != nullptr ? uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(tunnel->tcp)) : 0;
}
