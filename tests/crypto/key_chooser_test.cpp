// A decrypt stream whose key is chosen among several once the salt and the first
// sealed header have arrived, however the bytes are cut.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"

namespace {

// Tries each of its keys in turn and counts the calls.
struct chooser {
    std::vector<std::string> keys;
    int calls = 0;
    std::string chosen;
};

int choose(void* context, const uint8_t* salt, const uint8_t* sealed_header, uint8_t* key) {
    auto* c = static_cast<chooser*>(context);
    ++c->calls;
    for (const auto& psk : c->keys) {
        if (dk_key_opens_header(psk.c_str(), salt, sealed_header, key) == 0) {
            c->chosen = psk;
            return 0;
        }
    }
    return -1;
}

std::vector<uint8_t> wire_of(const char* psk, const std::string& text) {
    dk_cipher_stream* stream = dk_cipher_stream_new(psk);
    uint8_t* out = nullptr;
    size_t length = 0;
    EXPECT_EQ(dk_cipher_stream_seal(stream, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &out, &length),
              DK_ENCRYPT_RESULT_OK);
    std::vector<uint8_t> wire(out, out + length);
    std::free(out);
    dk_cipher_stream_free(stream);
    return wire;
}

// Feeds `wire` in pieces cut at `cuts`, through open or open_in_place; returns what opened.
std::string feed(dk_cipher_stream* stream, const std::vector<uint8_t>& wire, const std::vector<size_t>& cuts,
                 bool in_place, int* last_result) {
    std::string opened;
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(wire.size());
    for (size_t end : ends) {
        if (end <= at || end > wire.size()) continue;
        const size_t headroom = 64;
        std::vector<uint8_t> block(headroom + end - at);
        std::memcpy(block.data() + headroom, wire.data() + at, end - at);
        uint8_t* out = nullptr;
        size_t out_length = 0;
        if (in_place) {
            bool owned = false;
            *last_result = dk_cipher_stream_open_in_place(stream, block.data() + headroom, end - at, headroom, &out,
                                                          &owned, &out_length, nullptr, nullptr);
            if (out != nullptr) opened.append(reinterpret_cast<char*>(out), out_length);
            if (owned) std::free(out);
        } else {
            *last_result = dk_cipher_stream_open(stream, block.data() + headroom, end - at, &out, &out_length, nullptr,
                                                 nullptr);
            if (out != nullptr) opened.append(reinterpret_cast<char*>(out), out_length);
            std::free(out);
        }
        if (*last_result == DK_ENCRYPT_RESULT_ERROR) break;
        at = end;
    }
    return opened;
}

TEST(KeyChooser, TheKeyIsChosenOnceWhereverTheBytesAreCut) {
    ASSERT_GE(sodium_init(), 0);
    const std::string text = "hello through the second key";
    const std::vector<uint8_t> wire = wire_of("key-two", text);
    std::vector<size_t> one_by_one;
    for (size_t i = 1; i < wire.size(); ++i) one_by_one.push_back(i);
    const std::vector<std::vector<size_t>> kCuts = {
        {},          // whole
        one_by_one,  // a byte at a time
        {16},        // the salt alone
        {17},        // one byte past it
        {38},        // one short of the first header
        {39},        // exactly salt and header
        {40},
        {10, 30},    // cut inside the salt and inside the header
    };
    for (bool in_place : {false, true}) {
        for (const auto& cuts : kCuts) {
            SCOPED_TRACE(std::to_string(in_place) + " cuts " + std::to_string(cuts.size()) +
                         (cuts.empty() ? "" : " first " + std::to_string(cuts[0])));
            chooser c;
            c.keys = {"key-one", "key-two", "key-three"};
            dk_cipher_stream* stream = dk_cipher_stream_new("unused");
            stream->choose_key = choose;
            stream->choose_context = &c;
            int result = 0;
            EXPECT_EQ(feed(stream, wire, cuts, in_place, &result), text);
            EXPECT_EQ(c.calls, 1);
            EXPECT_EQ(c.chosen, "key-two");
            dk_cipher_stream_free(stream);
        }
    }
}

TEST(KeyChooser, NoKeyThatOpensIsAnError) {
    const std::vector<uint8_t> wire = wire_of("stranger", "x");
    for (bool in_place : {false, true}) {
        chooser c;
        c.keys = {"key-one"};
        dk_cipher_stream* stream = dk_cipher_stream_new("unused");
        stream->choose_key = choose;
        stream->choose_context = &c;
        int result = 0;
        EXPECT_EQ(feed(stream, wire, {20}, in_place, &result), "");
        EXPECT_EQ(result, DK_ENCRYPT_RESULT_ERROR);
        EXPECT_EQ(c.calls, 1);
        // Nothing past the salt and the header was kept waiting.
        EXPECT_LE(dk_cipher_stream_held(stream), DK_SALT_SIZE + DK_SEALED_HEADER_SIZE);
        dk_cipher_stream_free(stream);
    }
}

}  // namespace
