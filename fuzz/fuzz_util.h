// What every fuzz target shares: a reader over the fuzz input, the plan that cuts a
// byte block into the pieces one call at a time receives, and the log set-up.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/log.h"

namespace dk_fuzz {

// The PSK of every stream the targets and their seeds seal or open.
inline constexpr char kPsk[] = "fuzz-psk";

// A failed invariant: printed and turned into a crash libFuzzer keeps.
#define DK_FUZZ_CHECK(condition)                                                                                     \
    do {                                                                                                             \
        if (!(condition)) {                                                                                          \
            std::fprintf(dk_fuzz::report_stream(), "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                                            \
        }                                                                                                            \
    } while (0)

// The real standard error, kept before the log is pointed elsewhere.
inline FILE*& report_stream() {
    static FILE* stream = stderr;
    return stream;
}

// Every log line is still formatted (so the formatting runs under the sanitizers with
// fuzzed texts), but it goes to /dev/null: at thousands of inputs a second the log
// would bury libFuzzer's own lines. DK_FUZZ_LOG=1 keeps it on standard error.
inline void quiet_log() {
    report_stream() = stderr;
    dk_log_set_mask(DK_LOG_ERR | DK_LOG_WARN | DK_LOG_NOTIFY | DK_LOG_INFO | DK_LOG_VERBOSE | DK_LOG_TRACE);
    const char* keep = std::getenv("DK_FUZZ_LOG");
    if (keep != nullptr && keep[0] == '1') return;
    FILE* null = std::fopen("/dev/null", "w");
    if (null != nullptr) stderr = null;
}

// Reads the fuzz input front to back; past the end every read gives zeros.
class reader {
public:
    reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t remaining() const { return size_ - pos_; }
    bool empty() const { return pos_ >= size_; }
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() {
        const uint16_t high = u8();
        return static_cast<uint16_t>(high << 8 | u8());
    }
    // Up to n bytes (fewer at the end).
    std::vector<uint8_t> take(size_t n) {
        if (n > remaining()) n = remaining();
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    std::vector<uint8_t> rest() { return take(remaining()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// How a block is cut into the pieces of successive calls: a count byte (0 to 15)
// and that many length bytes, used in turn. A length of 0 is a call with no bytes;
// no lengths at all means the whole block in one call.
class split_plan {
public:
    explicit split_plan(reader& in) {
        const size_t count = in.u8() % 16;
        for (size_t i = 0; i < count; ++i) lengths_.push_back(in.u8());
    }
    // Never more than this many calls: a plan of lengths 0 would otherwise go on forever.
    static constexpr size_t kMaxCalls = 512;

    // Calls `feed(bytes, length)` for each piece of the block; stops early when feed
    // returns false. The last piece takes whatever the call limit leaves.
    template <class Feed>
    void run(const uint8_t* block, size_t size, Feed feed) const {
        size_t pos = 0;
        size_t calls = 0;
        while (pos < size || calls == 0) {
            size_t n = size - pos;
            if (!lengths_.empty() && calls + 1 < kMaxCalls) {
                const size_t wanted = lengths_[calls % lengths_.size()];
                if (wanted < n) n = wanted;
            }
            ++calls;
            if (!feed(block + pos, n)) return;
            pos += n;
        }
    }

private:
    std::vector<size_t> lengths_;
};

}  // namespace dk_fuzz
