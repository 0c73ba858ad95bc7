/*
 * Tests the server role of the HTTP disguise. Decode drops the client's request head from the
 * first read, and encode puts a 101 answer in front of the first write; each happens once. The
 * answer's Server version and accept value are drawn from rand() and shared between objects until
 * dk_obfs_http_forget_shared clears them, so the fixture clears them around every test. Tests call
 * srand first, so replay_rand can predict each draw. run also checks that the out-parameters stay
 * unchanged on any result but DK_OBFS_OK.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "obfs/obfs.h"
#include "obfs/obfs_internal.h"

namespace {

using namespace std::string_literals;

struct obfs_deleter {
    void operator()(dk_obfs* obfs) const { dk_obfs_free(obfs); }
};
using obfs_ptr = std::unique_ptr<dk_obfs, obfs_deleter>;

// Uses EXPECT rather than ASSERT because ASSERT cannot return from a function that returns a
// value.
obfs_ptr new_http() {
    obfs_ptr obfs{dk_obfs_http_new()};
    EXPECT_NE(obfs, nullptr);
    return obfs;
}

// What one encode or decode call did. On anything but DK_OBFS_OK the out-parameters must be left
// alone, which `untouched` records; on DK_OBFS_OK the output is copied into `out` and freed.
struct outcome {
    int result;
    std::string out;
    bool out_null;
    bool untouched;
};

outcome run(dk_obfs_transform transform, dk_obfs* obfs, std::string_view in) {
    // The marker's address and 12345 are sentinels: a result other than DK_OBFS_OK must leave both
    // exactly as set.
    static uint8_t marker;
    uint8_t* out = &marker;
    size_t out_length = 12345;
    // An empty block is handed over as a null pointer, as a caller may well do.
    const auto* data = in.empty() ? nullptr : reinterpret_cast<const uint8_t*>(in.data());
    outcome o{transform(obfs, data, in.size(), &out, &out_length), {}, false, false};
    if (o.result == DK_OBFS_OK) {
        o.out_null = out == nullptr;
        if (out != nullptr) {
            o.out.assign(reinterpret_cast<const char*>(out), out_length);
        } else {
            // An OK result with no bytes must report a null buffer together with zero length.
            EXPECT_EQ(out_length, 0u);
        }
        std::free(out);
    } else {
        o.untouched = out == &marker && out_length == 12345;
    }
    return o;
}

outcome encode(dk_obfs* obfs, std::string_view in) { return run(obfs->encode, obfs, in); }
outcome decode(dk_obfs* obfs, std::string_view in) { return run(obfs->decode, obfs, in); }

// The upgrade answer split at its CR LF line ends: six header lines, the empty line, then the rest.
struct response {
    std::vector<std::string> lines;
    std::string body;
};

::testing::AssertionResult parse_response(const std::string& block, response* r) {
    size_t pos = 0;
    // Reads exactly seven lines, the six header lines and the empty one; fewer CR LF pairs fail,
    // and everything after the seventh becomes the body.
    for (int i = 0; i < 7; ++i) {
        size_t end = block.find("\r\n", pos);
        if (end == std::string::npos) return ::testing::AssertionFailure() << "line " << i << " has no CR LF";
        std::string line = block.substr(pos, end - pos);
        // A lone CR or LF inside a line means the line ends are malformed.
        if (line.find_first_of("\r\n") != std::string::npos)
            return ::testing::AssertionFailure() << "stray line end in line " << i << ": " << line;
        r->lines.push_back(line);
        pos = end + 2;
    }
    r->body = block.substr(pos);
    return ::testing::AssertionSuccess();
}

std::string after(const std::string& line, std::string_view prefix) {
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    // min keeps substr in range when the line is shorter than the prefix, returning an empty
    // string instead of throwing.
    return line.substr(std::min(prefix.size(), line.size()));
}

// The first n values rand() yields after srand(seed).
std::vector<int> replay_rand(unsigned seed, int n) {
    // Resets the global generator, so callers must call srand again before the code under test
    // draws.
    std::srand(seed);
    std::vector<int> values;
    for (int i = 0; i < n; ++i) values.push_back(std::rand());
    return values;
}

// Finds a seed whose first minor draw is (or is not) 0 and whose second is not.
unsigned seed_with_first_minor_zero(bool zero) {
    for (unsigned seed = 1; seed <= 10000; ++seed) {
        std::vector<int> v = replay_rand(seed, 4);
        // The first answer takes minor v[0] and patch v[1]; a zero minor is drawn again at the
        // next answer from v[2] and v[3], so v[2] must be non-zero for that second draw to stick.
        if ((v[0] % 14 == 0) == zero && v[2] % 14 != 0) return seed;
    }
    // A non-fatal failure; seed 1 is returned so the test can go on.
    ADD_FAILURE() << "no suitable seed";
    return 1;
}

class ObfsHttp : public ::testing::Test {
protected:
    void SetUp() override {
        // sodium_init returns 1 when already initialised, which is also accepted.
        ASSERT_GE(sodium_init(), 0);
        dk_obfs_http_forget_shared();
    }
    void TearDown() override { dk_obfs_http_forget_shared(); }

    // Encodes `in` as the first block of a fresh object and splits the answer.
    response first_answer(std::string_view in) {
        obfs_ptr obfs = new_http();
        outcome o = encode(obfs.get(), in);
        EXPECT_EQ(o.result, DK_OBFS_OK);
        response r;
        EXPECT_TRUE(parse_response(o.out, &r));
        // Pads a failed parse to seven lines so later indexing of lines[0..6] stays in range.
        if (r.lines.size() != 7) r.lines.resize(7);
        return r;
    }
};

const std::string request = "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n\r\n";

std::string hundred_bytes() {
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>(i * 37 + 1));
    return bytes;
}

TEST_F(ObfsHttp, DecodeSkipsTheRequestHeadOfTheFirstReadOnly) {
    struct decode_case {
        const char* name;
        std::string first;
        int first_result;
        std::string delivered;  // output on DK_OBFS_OK
        std::string second;     // the next read
        int second_result;
    };
    // A failed first read leaves the object still waiting for a head, and the blank line is
    // searched within one read only. So "bare LF LF" is followed by an OK "\r\n\r\n", while a
    // blank line split across two reads fails both times.
    const decode_case cases[] = {
        {"head then 100 bytes", request + hundred_bytes(), DK_OBFS_OK, hundred_bytes(), "xyz", DK_OBFS_PASS},
        {"head alone", request, DK_OBFS_OK, "", "plain second read", DK_OBFS_PASS},
        {"blank line alone", "\r\n\r\n", DK_OBFS_OK, "", request, DK_OBFS_PASS},
        {"blank line inside what follows", request + "a\r\n\r\nb\r\n\r\n", DK_OBFS_OK, "a\r\n\r\nb\r\n\r\n", request,
         DK_OBFS_PASS},
        {"cut inside the blank line", request.substr(0, request.size() - 1), DK_OBFS_ERROR, "", "\n" + hundred_bytes(),
         DK_OBFS_ERROR},
        {"bare LF LF is no blank line", "GET / HTTP/1.1\nHost: x\n\nabc", DK_OBFS_ERROR, "", "\r\n\r\n", DK_OBFS_OK},
        {"three bytes", "\r\n\r", DK_OBFS_ERROR, "", "\n", DK_OBFS_ERROR},
        {"empty block", "", DK_OBFS_ERROR, "", "", DK_OBFS_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        obfs_ptr obfs = new_http();
        outcome first = decode(obfs.get(), c.first);
        ASSERT_EQ(first.result, c.first_result);
        if (first.result == DK_OBFS_OK) {
            EXPECT_EQ(first.out, c.delivered);
            // A head with nothing behind it yields DK_OBFS_OK with a null buffer.
            EXPECT_EQ(first.out_null, c.delivered.empty());
        } else {
            EXPECT_TRUE(first.untouched);
        }
        outcome second = decode(obfs.get(), c.second);
        EXPECT_EQ(second.result, c.second_result);
        if (second.result != DK_OBFS_OK) {
            EXPECT_TRUE(second.untouched);
        }
    }
}

TEST_F(ObfsHttp, EncodeAnswersOnceThenPasses) {
    obfs_ptr obfs = new_http();
    outcome first = encode(obfs.get(), "sealed-1");
    ASSERT_EQ(first.result, DK_OBFS_OK);
    EXPECT_EQ(first.out.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    EXPECT_TRUE(first.out.ends_with("\r\n\r\nsealed-1"));
    for (const char* later : {"sealed-2", "sealed-3"}) {
        SCOPED_TRACE(later);
        outcome o = encode(obfs.get(), later);
        EXPECT_EQ(o.result, DK_OBFS_PASS);
        EXPECT_TRUE(o.untouched);
    }
}

// Each direction keeps its own flag: answering does not skip the client's head, nor the reverse.
TEST_F(ObfsHttp, DirectionsChangeIndependently) {
    obfs_ptr answered_first = new_http();
    EXPECT_EQ(encode(answered_first.get(), "x").result, DK_OBFS_OK);
    EXPECT_EQ(decode(answered_first.get(), request + "y").out, "y");

    obfs_ptr read_first = new_http();
    EXPECT_EQ(decode(read_first.get(), request + "y").out, "y");
    EXPECT_EQ(encode(read_first.get(), "x").result, DK_OBFS_OK);
}

TEST_F(ObfsHttp, AnswerHeadLineByLine) {
    // A zone far from UTC, so that a date taken in local time shows up.
    const char* saved_tz = std::getenv("TZ");
    std::string saved = saved_tz != nullptr ? saved_tz : "";
    setenv("TZ", "XXX+07:30", 1);
    tzset();

    // A first minor of 0 would give "1.0.x" and fail the minor >= 1 check below.
    std::srand(seed_with_first_minor_zero(false));
    // The embedded NUL and blank line check that the body is carried byte for byte after the first
    // blank line.
    const std::string payload = "\x00\x01\r\n\r\nsealed"s;
    std::time_t before = std::time(nullptr);
    response r = first_answer(payload);
    std::time_t later = std::time(nullptr);

    // TZ is restored before any ASSERT can return early from the test.
    if (saved_tz != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();

    EXPECT_EQ(r.lines[0], "HTTP/1.1 101 Switching Protocols");

    std::string version = after(r.lines[1], "Server: nginx/1.");
    int minor = -1, patch = -1;
    ASSERT_EQ(std::sscanf(version.c_str(), "%d.%d", &minor, &patch), 2) << version;
    // Rebuilding the version from the parsed numbers rejects leading zeros, signs and trailing
    // text that sscanf would accept.
    EXPECT_EQ(version, std::to_string(minor) + "." + std::to_string(patch));
    EXPECT_GE(minor, 1);
    EXPECT_LE(minor, 13);
    EXPECT_GE(patch, 0);
    EXPECT_LE(patch, 11);

    std::string date = after(r.lines[2], "Date: ");
    std::tm tm{};
    const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    ASSERT_NE(end, nullptr) << date;
    EXPECT_EQ(*end, '\0') << date;
    char reformatted[64];
    std::strftime(reformatted, sizeof reformatted, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // The round trip through strftime rejects spellings strptime tolerates, such as a one-digit
    // day.
    EXPECT_EQ(date, reformatted);
    // timegm reads the fields as UTC, matching the "GMT" suffix.
    std::time_t stamped = timegm(&tm);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, later);

    EXPECT_EQ(r.lines[3], "Upgrade: websocket");
    EXPECT_EQ(r.lines[4], "Connection: Upgrade");

    std::string accept = after(r.lines[5], "Sec-WebSocket-Accept: ");
    // 24 Base64 characters with padding decode to the 16 bytes checked below.
    ASSERT_EQ(accept.size(), 24u) << accept;
    unsigned char bin[32];
    size_t bin_length = 0;
    EXPECT_EQ(sodium_base642bin(bin, sizeof bin, accept.data(), accept.size(), nullptr, &bin_length, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0)
        << accept;
    EXPECT_EQ(bin_length, 16u);

    EXPECT_EQ(r.lines[6], "");
    EXPECT_EQ(r.body, payload);
}

// The version comes from rand(): the minor first, then the patch, each draw with a fresh accept value.
// Replaying the generator from a series of seeds pins the order and the ranges (every minor 0..13
// and patch 0..11 turns up), and the accept values show the standard alphabet with its '+' and '/'.
TEST_F(ObfsHttp, EachDrawTakesMinorThenPatchFromRand) {
    std::set<int> minors, patches;
    std::set<std::string> accepts;
    bool standard_alphabet_seen = false;
    for (unsigned seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        std::vector<int> values = replay_rand(seed, 2);
        // Each seed's minor and patch are the first two rand() values reduced modulo 14 and 12.
        int minor = values[0] % 14, patch = values[1] % 12;
        // Clearing the shared values makes every answer draw anew; srand comes after replay_rand
        // because the replay consumed the generator.
        dk_obfs_http_forget_shared();
        std::srand(seed);
        response r = first_answer("x");
        ASSERT_EQ(r.lines[1], "Server: nginx/1." + std::to_string(minor) + "." + std::to_string(patch));
        minors.insert(minor);
        patches.insert(patch);
        std::string accept = after(r.lines[5], "Sec-WebSocket-Accept: ");
        accepts.insert(accept);
        if (accept.find_first_of("+/") != std::string::npos) standard_alphabet_seen = true;
    }
    EXPECT_EQ(minors.size(), 14u);
    EXPECT_EQ(patches.size(), 12u);
    // 200 distinct accept values show a fresh value for every draw.
    EXPECT_EQ(accepts.size(), 200u);
    EXPECT_TRUE(standard_alphabet_seen);
}

TEST_F(ObfsHttp, TunnelsShareServerAndAcceptOnceDrawn) {
    std::srand(seed_with_first_minor_zero(false));
    response a = first_answer("a");
    response b = first_answer("b");
    // The second object reuses the first draw instead of drawing again.
    EXPECT_EQ(a.lines[1], b.lines[1]);
    EXPECT_EQ(a.lines[5], b.lines[5]);
}

TEST_F(ObfsHttp, MinorZeroIsDrawnAgainAtTheNextAnswer) {
    unsigned seed = seed_with_first_minor_zero(true);
    std::vector<int> v = replay_rand(seed, 4);
    std::srand(seed);

    response a = first_answer("a");
    // The first minor draw is 0, so the answer shows "1.0." and the patch from v[1].
    EXPECT_EQ(a.lines[1], "Server: nginx/1.0." + std::to_string(v[1] % 12));
    response b = first_answer("b");
    // The next answer draws again from v[2] and v[3], together with a new accept value.
    EXPECT_EQ(b.lines[1], "Server: nginx/1." + std::to_string(v[2] % 14) + "." + std::to_string(v[3] % 12));
    EXPECT_NE(a.lines[5], b.lines[5]);
    response c = first_answer("c");
    // v[2] is non-zero by the seed's choice, so the third answer reuses the second draw.
    EXPECT_EQ(c.lines[1], b.lines[1]);
    EXPECT_EQ(c.lines[5], b.lines[5]);
}

}  // namespace
