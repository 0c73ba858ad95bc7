// The HTTP disguise over a sequence of reads: decode (the request head is skipped,
// in the first block only) and encode (the upgrade answer goes in front of the first
// block only). Input: a flag byte, a split plan (fuzz_util.h), then the bytes, cut
// into blocks by the plan. Flags: 0x01 encode each block too, 0x02 forget the drawn
// server values first, 0x04 encode before decode.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "obfs/obfs.h"
#include "obfs/obfs_internal.h"

using dk_fuzz::reader;
using dk_fuzz::split_plan;

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

struct obfs_deleter {
    void operator()(dk_obfs* obfs) const { dk_obfs_free(obfs); }
};

// Position just past the first blank line in the block, or npos.
size_t after_head(const uint8_t* data, size_t length) {
    const std::string_view block(reinterpret_cast<const char*>(data), length);
    const size_t found = block.find(kBlankLine);
    return found == std::string_view::npos ? found : found + kBlankLine.size();
}

// Decodes one block and checks the result against what the mode promises.
void check_decode(dk_obfs* obfs, bool& request_done, const uint8_t* data, size_t length) {
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    size_t out_length = 12345;
    const int rc = obfs->decode(obfs, data, length, &out, &out_length);
    if (request_done) {
        DK_FUZZ_CHECK(rc == DK_OBFS_PASS);
        DK_FUZZ_CHECK(out == reinterpret_cast<uint8_t*>(1) && out_length == 12345);
        return;
    }
    const size_t rest = after_head(data, length);
    if (rest == std::string_view::npos) {
        // The whole head must be in the first block; on failure nothing changes.
        DK_FUZZ_CHECK(rc == DK_OBFS_ERROR);
        DK_FUZZ_CHECK(out == reinterpret_cast<uint8_t*>(1) && out_length == 12345);
        return;
    }
    DK_FUZZ_CHECK(rc == DK_OBFS_OK);
    DK_FUZZ_CHECK(out_length == length - rest);
    if (out_length == 0) {
        DK_FUZZ_CHECK(out == nullptr);
    } else {
        DK_FUZZ_CHECK(out != nullptr && std::memcmp(out, data + rest, out_length) == 0);
    }
    std::free(out);
    request_done = true;
}

// Encodes one block: the first gets the upgrade answer in front, later ones pass.
void check_encode(dk_obfs* obfs, bool& response_sent, const uint8_t* data, size_t length) {
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    size_t out_length = 12345;
    const int rc = obfs->encode(obfs, data, length, &out, &out_length);
    if (response_sent) {
        DK_FUZZ_CHECK(rc == DK_OBFS_PASS);
        DK_FUZZ_CHECK(out == reinterpret_cast<uint8_t*>(1) && out_length == 12345);
        return;
    }
    response_sent = true;
    DK_FUZZ_CHECK(rc == DK_OBFS_OK && out != nullptr);
    const std::string_view text(reinterpret_cast<const char*>(out), out_length);
    // The head ends at its own blank line, which comes before any of the block's bytes.
    const size_t head = text.find(kBlankLine);
    DK_FUZZ_CHECK(head != std::string_view::npos);
    const size_t head_length = head + kBlankLine.size();
    DK_FUZZ_CHECK(head_length <= 511);
    DK_FUZZ_CHECK(out_length == head_length + length);
    DK_FUZZ_CHECK(length == 0 || std::memcmp(out + head_length, data, length) == 0);
    const std::string_view head_text = text.substr(0, head_length);
    DK_FUZZ_CHECK(head_text.starts_with("HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1."));
    DK_FUZZ_CHECK(head_text.find("\r\nDate: ") != std::string_view::npos);
    DK_FUZZ_CHECK(head_text.find("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ") !=
                  std::string_view::npos);
    // 16 random bytes in standard Base64 with padding: 24 characters before the end.
    const size_t accept = head_text.rfind("Sec-WebSocket-Accept: ");
    DK_FUZZ_CHECK(head_length - (accept + 22) - kBlankLine.size() == 24);
    std::free(out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (sodium_init() < 0) std::abort();
    dk_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader in(data, size);
    const uint8_t flags = in.u8();
    const split_plan plan(in);
    const std::vector<uint8_t> bytes = in.rest();
    if (flags & 0x02) dk_obfs_http_forget_shared();

    std::unique_ptr<dk_obfs, obfs_deleter> obfs(dk_obfs_http_new());
    DK_FUZZ_CHECK(obfs != nullptr);
    bool request_done = false;
    bool response_sent = false;
    plan.run(bytes.data(), bytes.size(), [&](const uint8_t* block, size_t n) {
        // An empty read hands the mode no pointer at all.
        const uint8_t* at = n > 0 ? block : nullptr;
        if ((flags & 0x05) == 0x05) check_encode(obfs.get(), response_sent, at, n);
        check_decode(obfs.get(), request_done, at, n);
        if ((flags & 0x05) == 0x01) check_encode(obfs.get(), response_sent, at, n);
        return true;
    });
    return 0;
}
