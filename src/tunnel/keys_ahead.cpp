// `key_threads`: key derivations off the event loop. A burst of new tunnels costs
// the loop two derivations each; with this setting the sending key comes from a
// stock made ahead on libuv's thread pool, and the receiving key is derived there
// while the loop serves other tunnels, the client's first bytes waiting with
// reading paused. The bytes on the wire, and every check made on them, stay as they
// are: the first bytes are handed to the same input path afterwards, keyed, and
// when the derivation failed they go there unkeyed, to fail as they always did.
// Only for tunnels of the one key: with users, the key trial picks the key.
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "config/config.h"
#include "crypto/key_stock.h"
#include "tunnel/probe.h"
#include "tunnel/tunnel_internal.h"
#include "users/users.h"
#include "util/lifetime.h"

// One derivation of a receiving key. The worker reads `psk` and `salt` and writes
// `key` and `rc` only; req.data is the tunnel (cleared when it lets go).
struct dk_server_key_job {
    uv_work_t req;
    char* psk;       // malloc'd copy
    uint8_t* bytes;  // malloc'd: the client's first bytes, salt first
    size_t length;
    bool watched;    // the probe watched the tunnel when the bytes came
    uint8_t salt[DK_SALT_SIZE];
    uint8_t key[DK_KEY_SIZE];
    int rc;
};

void dk_record_free(dk_server_key_job* job) {
    if (job->psk != nullptr) {
        sodium_memzero(job->psk, std::strlen(job->psk));
        std::free(job->psk);
    }
    std::free(job->bytes);
    sodium_memzero(job->key, sizeof job->key);
    delete job;
}

namespace {

// Each loop's own stock of sending keys; null without `key_threads`.
thread_local dk_key_stock* t_stock = nullptr;

void on_derive(uv_work_t* req) noexcept {
    auto* job = reinterpret_cast<dk_server_key_job*>(req);
    job->rc = dk_derive_key(job->psk, job->salt, job->key);
}

void on_derived(uv_work_t* req, int status) noexcept {
    auto [job, tunnel] = dk_adopt<dk_server_tunnel, dk_server_key_job>(req);
    if (tunnel == nullptr) return;  // the tunnel went down meanwhile
    tunnel->key_job = nullptr;
    uint8_t* bytes = job->bytes;
    size_t length = job->length;
    job->bytes = nullptr;
    if (status == 0 && job->rc == 0 &&
        dk_cipher_stream_set_peer_key(tunnel->decrypt_stream, job->salt, job->key) == 0) {
        // Keyed: the salt's bytes are spent.
        std::memmove(bytes, bytes + DK_SALT_SIZE, length - DK_SALT_SIZE);
        length -= DK_SALT_SIZE;
    }
    // Reading was on when the bytes came, and is again, as if they had just come.
    dk_server_tunnel_read_client(tunnel);
    if (dk_server_tunnel_on_client_data(tunnel, bytes, length) && job->watched) (void)dk_probe_after_input(tunnel);
}

}  // namespace

void dk_server_keys_start(uv_loop_t* loop) {
    if (g_config.key_threads == 0 || g_config.psk[0] == '\0' || t_stock != nullptr) return;
    t_stock = dk_key_stock_new(loop, g_config.psk, DK_KEY_STOCK_MAX);
}

void dk_server_keys_supply(dk_server_tunnel* tunnel) {
    if (t_stock == nullptr || dk_users_active()) return;
    (void)dk_key_stock_supply(t_stock, tunnel->encrypt_stream);
}

bool dk_server_keys_defer(dk_server_tunnel* tunnel, const uint8_t* bytes, size_t length, bool watched) {
    dk_cipher_stream* stream = tunnel->decrypt_stream;
    if (g_config.key_threads == 0 || tunnel->key_job != nullptr || stream->state != 0 || stream->choose_key != nullptr ||
        !dk_cipher_stream_input_empty(stream) || length <= DK_SALT_SIZE) {
        return false;
    }
    auto* job = new (std::nothrow) dk_server_key_job{};
    if (job == nullptr) return false;
    dk_record_ptr<dk_server_key_job> owned(job);
    const size_t psk_length = std::strlen(stream->psk);
    job->psk = static_cast<char*>(std::malloc(psk_length + 1));
    job->bytes = static_cast<uint8_t*>(std::malloc(length));
    if (job->psk == nullptr || job->bytes == nullptr) return false;
    std::memcpy(job->psk, stream->psk, psk_length + 1);
    std::memcpy(job->bytes, bytes, length);
    std::memcpy(job->salt, bytes, DK_SALT_SIZE);
    job->length = length;
    job->watched = watched;
    job->req.data = tunnel;
    if (uv_queue_work(tunnel->incoming->loop, &job->req, on_derive, on_derived) != 0) return false;
    tunnel->key_job = owned.release();
    dk_server_tunnel_pause_client(tunnel);
    return true;
}

void dk_server_keys_detach(dk_server_tunnel* tunnel) { dk_detach(tunnel->key_job); }
