// The HTTP disguise in the client role: the upgrade request in front of the first write, the server's
// "101" head stripped from the front of what arrives, across reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "obfs/obfs.h"
#include "obfs/obfs_internal.h"

namespace {

using namespace std::string_literals;

// Lets unique_ptr release objects through dk_obfs_free, so an ASSERT that returns early still
// frees them.
struct obfs_deleter {
    void operator()(dk_obfs* obfs) const { dk_obfs_free(obfs); }
};
using obfs_ptr = std::unique_ptr<dk_obfs, obfs_deleter>;

struct outcome {
    int result;
    std::string out;
};

// Calls one direction of the transform; output is copied only on DK_OBFS_OK, and free(nullptr) is
// harmless when nothing was produced.
outcome run(dk_obfs_transform transform, dk_obfs* obfs, std::string_view in) {
    uint8_t* out = nullptr;
    size_t out_length = 0;
    // An empty view is passed as a null pointer with length 0.
    const auto* data = in.empty() ? nullptr : reinterpret_cast<const uint8_t*>(in.data());
    outcome o{transform(obfs, data, in.size(), &out, &out_length), {}};
    if (o.result == DK_OBFS_OK && out != nullptr) o.out.assign(reinterpret_cast<const char*>(out), out_length);
    std::free(out);
    return o;
}

// A complete 101 answer ending in its blank line, used as the server's head in the decode cases.
const std::string kUpgrade =
    "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.2.3\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n";

// The head as drelk-client has always built it by hand, key bytes 0..15.
TEST(ObfsHttpClient, RequestHeadIsTheClientsBytes) {
    // With key bytes 0..15, the expected Sec-WebSocket-Key below is the padded Base64 of those 16
    // bytes.
    unsigned char key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
    char* head = dk_obfs_http_client_head("proxy.example", key);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(std::string(head),
              "GET / HTTP/1.1\r\nHost: proxy.example\r\n"
              "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\r\n"
              "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n");
    // The head is heap-allocated and released with free.
    std::free(head);
}

TEST(ObfsHttpClient, EncodePutsTheRequestInFrontOfTheFirstWriteOnly) {
    obfs_ptr obfs{dk_obfs_http_client_new("h.example")};
    ASSERT_NE(obfs, nullptr);
    const outcome first = run(obfs->encode, obfs.get(), "sealed");
    ASSERT_EQ(first.result, DK_OBFS_OK);
    // rfind at position 0 returns 0 only when the output starts with the request line and Host
    // header.
    EXPECT_EQ(first.out.rfind("GET / HTTP/1.1\r\nHost: h.example\r\n", 0), 0u);
    // From the first CR LF CR LF to the end there must be exactly 4 + 6 = 10 bytes, so the payload
    // follows the blank line directly and nothing comes after it.
    EXPECT_EQ(first.out.size() - first.out.find("\r\n\r\n"), 4 + "sealed"s.size());
    EXPECT_EQ(first.out.substr(first.out.size() - 6), "sealed");
    // Only the first write carries the request; later writes answer DK_OBFS_PASS.
    EXPECT_EQ(run(obfs->encode, obfs.get(), "more").result, DK_OBFS_PASS);
    // Each tunnel draws its own key.
    obfs_ptr other{dk_obfs_http_client_new("h.example")};
    // A fresh object draws a different key, so its first output differs even for the same payload
    // and host.
    EXPECT_NE(run(other->encode, other.get(), "sealed").out, first.out);
}

// Reads as they arrive, the result of the read that completes the head, and what it delivers.
TEST(ObfsHttpClient, DecodeStripsTheServersHead) {
    // 16 KiB without the blank line is the most that is waited for.
    const std::string longest = "HTTP/1.1 101 " + std::string(16384 - 13, 'x');
    // The longest case is 13 status bytes plus 16371 'x', exactly 16384 bytes: the blank line may
    // still arrive in the next read, but one byte more without it is refused.
    struct case_ {
        const char* name;
        std::vector<std::string> reads;  // all but the last answer NEED_MORE
        int last;
        std::string delivered;
    } cases[] = {
        {"whole, with data", {kUpgrade + "abc"}, DK_OBFS_OK, "abc"},
        {"whole, no data", {kUpgrade}, DK_OBFS_OK, ""},
        {"split inside the head", {kUpgrade.substr(0, 30), kUpgrade.substr(30) + "z"}, DK_OBFS_OK, "z"},
        {"split inside CR LF CR LF",
         {kUpgrade.substr(0, kUpgrade.size() - 2), kUpgrade.substr(kUpgrade.size() - 2) + "z"},
         DK_OBFS_OK,
         "z"},
        {"one byte at a time up to the status", {"H", "TTP/1.1 1", "01 OK\r\n\r\n"}, DK_OBFS_OK, ""},
        {"another status", {"HTTP/1.1 200 OK\r\n\r\nabc"}, DK_OBFS_ERROR, ""},
        {"not HTTP at all", {"\x01\x02\r\n\r\n"}, DK_OBFS_ERROR, ""},
        {"shorter than the status", {"HTTP\r\n\r\n"}, DK_OBFS_ERROR, ""},
        {"16 KiB, then the blank line", {longest, "\r\n\r\nz"}, DK_OBFS_OK, "z"},
        {"no blank line within 16 KiB", {longest + "x"}, DK_OBFS_ERROR, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        obfs_ptr obfs{dk_obfs_http_client_new("h")};
        ASSERT_NE(obfs, nullptr);
        // Feeds every read except the last, so a single-read case skips this loop.
        for (size_t i = 0; i + 1 < c.reads.size(); ++i) {
            EXPECT_EQ(run(obfs->decode, obfs.get(), c.reads[i]).result, DK_OBFS_NEED_MORE);
        }
        const outcome last = run(obfs->decode, obfs.get(), c.reads.back());
        EXPECT_EQ(last.result, c.last);
        EXPECT_EQ(last.out, c.delivered);
        if (c.last == DK_OBFS_OK) {
            // Once the head is stripped, a later read that looks like a head is passed through
            // untouched.
            EXPECT_EQ(run(obfs->decode, obfs.get(), "HTTP/1.1 101\r\n\r\n").result, DK_OBFS_PASS);
        }
    }
}

}  // namespace
