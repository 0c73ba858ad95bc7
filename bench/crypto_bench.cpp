// Throughput of the chunk stream's seal and open, and the cost of a key derivation.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "crypto/crypto.h"

namespace {

// Both streams of every pair are built from this one passphrase; keyed_pair aborts the run if the
// receiver cannot open the sender's first chunk.
constexpr char kPsk[] = "benchmark psk";

// The benchmarks hand the receiver the sender's chunks in exactly the order they were sealed, and
// each chunk only once.
struct stream_pair {
    dk_cipher_stream* sender;
    dk_cipher_stream* receiver;
};

// A sender and a receiver past their first chunk, so padding and derivation are
// out of the measured loop.
stream_pair keyed_pair() {
    stream_pair p{dk_cipher_stream_new(kPsk), dk_cipher_stream_new(kPsk)};
    const uint8_t first = 0;
    uint8_t* wire = nullptr;
    size_t wire_len = 0;
    uint8_t* plain = nullptr;
    size_t plain_len = 0;
    // A failure here aborts rather than letting every later measurement run on a pair that is out
    // of step.
    if (dk_cipher_stream_seal(p.sender, &first, 1, &wire, &wire_len) != DK_ENCRYPT_RESULT_OK ||
        dk_cipher_stream_open(p.receiver, wire, wire_len, &plain, &plain_len, nullptr, nullptr) != DK_ENCRYPT_RESULT_OK)
        std::abort();
    // Seal and open return heap buffers that the caller owns, so both are released with std::free.
    std::free(wire);
    std::free(plain);
    return p;
}

// Both streams are freed, and the pair must not be used afterwards.
void free_pair(stream_pair& p) {
    dk_cipher_stream_free(p.sender);
    dk_cipher_stream_free(p.receiver);
}

void BM_Seal(benchmark::State& state) {
    // The payload size comes from the registrations below: 16383 bytes or 1 byte.
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(n, 0x5a);
    stream_pair p = keyed_pair();
    for (auto _ : state) {
        uint8_t* out = nullptr;
        size_t out_len = 0;
        // A failed seal aborts, so a failure can never show up as a fast iteration.
        if (dk_cipher_stream_seal(p.sender, data.data(), n, &out, &out_len) != DK_ENCRYPT_RESULT_OK) std::abort();
        // This keeps the output pointer observable, so the seal call cannot be optimised away.
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    // Only payload bytes are counted, not wire bytes. For example, 1000 iterations at 16383 bytes
    // report 16,383,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    free_pair(p);
}

// Opens chunks sealed ahead of time in batches; sealing the next batch is not timed.
void BM_Open(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    // A batch holds 256 chunks of 16383 bytes (about 4 MiB of payload) or 8192 one-byte chunks.
    const size_t batch = n > 1024 ? 256 : 8192;
    std::vector<uint8_t> data(n, 0x5a);
    stream_pair p = keyed_pair();
    std::vector<std::vector<uint8_t>> chunks(batch);
    // Starting at batch makes the first iteration fill a batch before it opens anything.
    size_t next = batch;
    for (auto _ : state) {
        if (next == batch) {
            state.PauseTiming();
            for (auto& chunk : chunks) {
                uint8_t* out = nullptr;
                size_t out_len = 0;
                if (dk_cipher_stream_seal(p.sender, data.data(), n, &out, &out_len) != DK_ENCRYPT_RESULT_OK)
                    std::abort();
                // The sealed bytes are copied into the reused vector so the library buffer can be
                // freed at once.
                chunk.assign(out, out + out_len);
                std::free(out);
            }
            next = 0;
            state.ResumeTiming();
        }
        // When next++ reaches batch, the following iteration seals a fresh batch with the timer
        // paused.
        const auto& chunk = chunks[next++];
        uint8_t* plain = nullptr;
        size_t plain_len = 0;
        uint32_t count = 0;
        if (dk_cipher_stream_open(p.receiver, chunk.data(), chunk.size(), &plain, &plain_len, &count, nullptr) !=
            DK_ENCRYPT_RESULT_OK)
            std::abort();
        benchmark::DoNotOptimize(plain);
        std::free(plain);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    free_pair(p);
}

// One chunk sealed by one side and opened by the other: every payload byte goes
// through AES-GCM twice. Bytes counted are payload bytes, once.
void BM_SealOpen(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(n, 0x5a);
    stream_pair p = keyed_pair();
    for (auto _ : state) {
        uint8_t* wire = nullptr;
        size_t wire_len = 0;
        if (dk_cipher_stream_seal(p.sender, data.data(), n, &wire, &wire_len) != DK_ENCRYPT_RESULT_OK) std::abort();
        uint8_t* plain = nullptr;
        size_t plain_len = 0;
        uint32_t count = 0;
        if (dk_cipher_stream_open(p.receiver, wire, wire_len, &plain, &plain_len, &count, nullptr) !=
            DK_ENCRYPT_RESULT_OK)
            std::abort();
        benchmark::DoNotOptimize(plain);
        std::free(wire);
        std::free(plain);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    free_pair(p);
}

void BM_DeriveKey(benchmark::State& state) {
    // Only the first three bytes are set and the rest are zero. Bumping salt[0] on each iteration
    // changes the input, and it wraps back after 256 iterations.
    uint8_t salt[DK_SALT_SIZE] = {1, 2, 3};
    uint8_t key[DK_KEY_SIZE];
    for (auto _ : state) {
        if (dk_derive_key(kPsk, salt, key) != 0) std::abort();
        benchmark::DoNotOptimize(key);
        ++salt[0];
    }
}

// On a shared machine the fastest of several repetitions is the least disturbed one.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The min aggregate is computed across repetitions, so it is reported only when more than one
// repetition is requested.
BENCHMARK(BM_Seal)->Arg(16383)->Arg(1)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Open)->Arg(16383)->Arg(1)->ComputeStatistics("min", fastest);
BENCHMARK(BM_SealOpen)->Arg(16383)->Arg(1)->ComputeStatistics("min", fastest);
// Time for this benchmark is reported in microseconds rather than nanoseconds.
BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

}  // namespace

int main(int argc, char** argv) {
    // libsodium is initialised before any benchmark runs; a negative result means it failed, and
    // the program exits with status 1.
    if (sodium_init() < 0) return 1;
    benchmark::Initialize(&argc, argv);
    // Initialize consumes the benchmark's own flags; any argument still left is reported, and the
    // program exits with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
