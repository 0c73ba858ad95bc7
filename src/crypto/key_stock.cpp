#include "crypto/key_stock.h"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "util/lifetime.h"

namespace {

struct key_pair {
    uint8_t salt[DK_SALT_SIZE];
    uint8_t key[DK_KEY_SIZE];
};

// A malloc'd copy of a PSK, wiped when freed.
char* copy_psk(const char* psk) {
    const size_t length = std::strlen(psk);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) std::memcpy(copy, psk, length + 1);
    return copy;
}

void free_psk(char* psk) {
    if (psk == nullptr) return;
    sodium_memzero(psk, std::strlen(psk));
    std::free(psk);
}

// One batch on the thread pool. The worker reads only `psk` and `count` and writes
// only `pairs` and `made`: it never sees the stock.
struct refill_job {
    uv_work_t work;
    dk_key_stock* stock;  // null once the stock let go
    char* psk;            // own copy
    size_t count;         // pairs to make, at most DK_KEY_STOCK_BATCH
    size_t made;          // pairs made (fewer when a derivation failed)
    key_pair pairs[DK_KEY_STOCK_BATCH];
};

struct job_deleter {
    void operator()(refill_job* job) const noexcept {
        free_psk(job->psk);
        sodium_memzero(job->pairs, sizeof job->pairs);
        delete job;
    }
};
using job_ptr = std::unique_ptr<refill_job, job_deleter>;

}  // namespace

struct dk_key_stock {
    uv_loop_t* loop;
    char* psk;  // own copy
    size_t capacity;
    size_t size;                         // pairs[0..size) are ready
    key_pair pairs[DK_KEY_STOCK_MAX];
    refill_job* job;                     // in flight, or null; at most one at a time
    // Re-armed by every supply: the refill waits until no pair has been taken for
    // DK_KEY_STOCK_QUIET_MS, so that a burst of new streams does not share the CPU
    // with making the next pairs. Null when it could not be had: refills start at once.
    uv_timer_t* quiet;
};

namespace {

void on_refill_work(uv_work_t* work) noexcept {
    auto* job = static_cast<refill_job*>(work->data);
    for (job->made = 0; job->made < job->count; ++job->made) {
        key_pair& pair = job->pairs[job->made];
        randombytes_buf(pair.salt, DK_SALT_SIZE);
        if (dk_derive_key(job->psk, pair.salt, pair.key) != 0) break;
    }
}

void refill(dk_key_stock* stock);

bool quiet_pending(const dk_key_stock* stock) {
    return stock->quiet != nullptr && uv_is_active(reinterpret_cast<const uv_handle_t*>(stock->quiet));
}

void on_quiet(uv_timer_t* timer) noexcept {
    auto* stock = static_cast<dk_key_stock*>(timer->data);
    if (stock != nullptr) refill(stock);
}

void on_refill_done(uv_work_t* work, int status) noexcept {
    job_ptr job{static_cast<refill_job*>(work->data)};
    dk_key_stock* stock = job->stock;
    if (stock == nullptr) return;  // the stock is gone
    stock->job = nullptr;
    if (status != 0) return;
    // Only takes happened since the job was sized: the batch fits.
    for (size_t i = 0; i < job->made && stock->size < stock->capacity; ++i) stock->pairs[stock->size++] = job->pairs[i];
    // A failed derivation (out of memory) stops filling until the next supply; a
    // pair taken meanwhile has re-armed the quiet timer, which goes on from there.
    if (job->made == job->count && !quiet_pending(stock)) refill(stock);
}

// Starts a job when the stock is below its bound and none is out.
void refill(dk_key_stock* stock) {
    if (stock->job != nullptr || stock->size >= stock->capacity) return;
    job_ptr job{new (std::nothrow) refill_job{}};
    if (!job) return;
    job->psk = copy_psk(stock->psk);
    if (job->psk == nullptr) return;
    job->stock = stock;
    job->count = std::min(DK_KEY_STOCK_BATCH, stock->capacity - stock->size);
    job->work.data = job.get();
    if (uv_queue_work(stock->loop, &job->work, on_refill_work, on_refill_done) != 0) return;
    stock->job = job.release();
}

}  // namespace

dk_key_stock* dk_key_stock_new(uv_loop_t* loop, const char* psk, size_t capacity) {
    auto* stock = new (std::nothrow) dk_key_stock{};
    if (stock == nullptr) return nullptr;
    stock->psk = copy_psk(psk);
    if (stock->psk == nullptr) {
        delete stock;
        return nullptr;
    }
    stock->loop = loop;
    stock->capacity = std::min(capacity, DK_KEY_STOCK_MAX);
    stock->quiet = new (std::nothrow) uv_timer_t{};
    if (stock->quiet != nullptr) {
        uv_timer_init(loop, stock->quiet);
        stock->quiet->data = stock;
    }
    refill(stock);
    return stock;
}

void dk_key_stock_free(dk_key_stock* stock) {
    if (stock == nullptr) return;
    if (stock->job != nullptr) {
        stock->job->stock = nullptr;
        // A job not started yet ends at once (its completion reports the cancel);
        // one that runs finishes and is freed by its completion.
        uv_cancel(reinterpret_cast<uv_req_t*>(&stock->job->work));
    }
    dk_close_handle(stock->quiet);
    free_psk(stock->psk);
    sodium_memzero(stock->pairs, sizeof stock->pairs);
    delete stock;
}

bool dk_key_stock_supply(dk_key_stock* stock, dk_cipher_stream* stream) {
    bool supplied = false;
    if (stock->size > 0 && std::strcmp(stream->psk, stock->psk) == 0) {
        key_pair& pair = stock->pairs[--stock->size];
        supplied = dk_cipher_stream_prepare_send_key(stream, pair.salt, pair.key) == 0;
        if (!supplied) ++stock->size;  // the stream had sealed already: the pair stays
        else sodium_memzero(&pair, sizeof pair);
    }
    if (stock->quiet != nullptr)
        uv_timer_start(stock->quiet, on_quiet, DK_KEY_STOCK_QUIET_MS, 0);
    else
        refill(stock);
    return supplied;
}

size_t dk_key_stock_size(const dk_key_stock* stock) { return stock->size; }

bool dk_key_stock_filling(const dk_key_stock* stock) { return stock->job != nullptr || quiet_pending(stock); }
