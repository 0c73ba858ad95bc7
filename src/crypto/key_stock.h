// Salts with their derived keys, made ahead for the sending direction of streams
// keyed with one PSK, so that a new stream's first seal costs no Argon2id on the
// loop. The stock is refilled on libuv's thread pool, a small batch per job, when
// it is below its bound and no pair has been taken for DK_KEY_STOCK_QUIET_MS: the
// pairs are made in idle time, not while a burst of new streams wants the CPU.
// Every salt is drawn fresh in the job and handed out once, then wiped from the stock.
#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"

struct dk_key_stock;

// Pairs one stock holds at most (48 bytes each): a burst of new tunnels as large
// as the client's idle pool finds its sending keys ready.
inline constexpr size_t DK_KEY_STOCK_MAX = 64;
// How long no pair must have been taken before the stock refills.
inline constexpr uint64_t DK_KEY_STOCK_QUIET_MS = 50;
// Pairs one thread-pool job derives: the first keys come back within a
// millisecond or so, and a job never holds a pool thread for long.
inline constexpr size_t DK_KEY_STOCK_BATCH = 8;

// A stock of up to `capacity` pairs (at most DK_KEY_STOCK_MAX) for `psk` (copied);
// filling starts at once. Null when out of memory.
dk_key_stock* dk_key_stock_new(uv_loop_t* loop, const char* psk, size_t capacity);
// Wipes and frees the stock. A job in flight is detached: it still needs the loop
// to run once to be freed. Accepts null.
void dk_key_stock_free(dk_key_stock* stock);
// Gives `stream` (fresh, only ever sealed) one pair, which leaves the stock, and
// (re)starts the quiet wait before a refill. False when the stock is empty or the stream's PSK is not the
// stock's: the stream then derives its own key at its first seal, as without a stock.
bool dk_key_stock_supply(dk_key_stock* stock, dk_cipher_stream* stream);
// Pairs ready now.
size_t dk_key_stock_size(const dk_key_stock* stock);
// A refill job is out, or one waits for quiet.
bool dk_key_stock_filling(const dk_key_stock* stock);
