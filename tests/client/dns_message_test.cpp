// What the DNS forwarder reads of queries and answers, and its answer cache.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/dns_message.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Concatenates two byte strings, so that messages can be built from the pieces below.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Length-prefixed labels and the closing root byte, 17 bytes in all. The capital W is read back as
// "www", so the parsed name is lower case.
const Bytes kName = {3, 'W', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
// Type 1 (A) and class 1 (IN), each as two big-endian bytes.
const Bytes kTypeAClassIn = {0, 1, 0, 1};

// Header: id 0x1234, the flags bytes and the four counts.
Bytes header(uint8_t flags, uint8_t flags2, uint8_t qd, uint8_t an, uint8_t ns, uint8_t ar) {
    // Each count is the low byte of its 16-bit field. In the first flags byte, 0x01 is recursion
    // desired, 0x80 adds the response bit and 0x02 is truncation. In the second, 0x80 is recursion
    // available and the low four bits are the rcode.
    return {0x12, 0x34, flags, flags2, 0, qd, 0, an, 0, ns, 0, ar};
}

// An A record owned by the question's name (pointer to offset 12).
Bytes a_record(uint8_t ttl_high, uint8_t ttl_low, uint8_t last) {
    // The upper two TTL bytes are 0, so a_record(1, 0, 1) has a TTL of 256 s. Each record is 16
    // bytes and ends in the address 10.0.0.last.
    return {0xc0, 12, 0, 1, 0, 1, 0, 0, ttl_high, ttl_low, 0, 4, 10, 0, 0, last};
}

// EDNS' OPT: root, type 41, UDP size 4096, DO set or not, no options.
Bytes opt(bool dnssec_ok) { return {0, 0, 41, 0x10, 0, 0, 0, static_cast<uint8_t>(dnssec_ok ? 0x80 : 0), 0, 0, 0}; }

// 33 bytes: the 12-byte header, the name, and the type and class.
const Bytes kQuery = header(0x01, 0, 1, 0, 0, 0) + kName + kTypeAClassIn;

dk_dns_question parsed_query() {
    dk_dns_question q;
    EXPECT_TRUE(dk_dns_query_parse(kQuery.data(), kQuery.size(), &q));
    return q;
}

TEST(ClientDnsMessage, Queries) {
    // udp_limit is 512 without an OPT record and the OPT class, 4096, with one.
    static const struct {
        const char* name;
        Bytes message;
        bool ok;
        uint16_t udp_limit;
    } kCases[] = {
        {"plain", kQuery, true, 512},
        {"EDNS", header(0x01, 0, 1, 0, 0, 1) + kName + kTypeAClassIn + opt(false), true, 4096},
        {"EDNS with DO", header(0x01, 0, 1, 0, 0, 1) + kName + kTypeAClassIn + opt(true), true, 4096},
        {"header only", header(0x01, 0, 0, 0, 0, 0), false, 0},
        {"short header", {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0}, false, 0},
        {"an answer", header(0x81, 0, 1, 0, 0, 0) + kName + kTypeAClassIn, false, 0},
        {"opcode 2", header(0x11, 0, 1, 0, 0, 0) + kName + kTypeAClassIn, false, 0},
        {"two questions", header(0x01, 0, 2, 0, 0, 0) + kName + kTypeAClassIn + kName + kTypeAClassIn, false, 0},
        {"name past the end", header(0x01, 0, 1, 0, 0, 0) + Bytes{9, 'w', 'w'}, false, 0},
        {"name pointing at itself", header(0x01, 0, 1, 0, 0, 0) + Bytes{0xc0, 12} + kTypeAClassIn, false, 0},
        // Its bytes change in the SERVFAIL, so the echoed question would not read back.
        {"name pointing into the header", header(0x01, 0, 1, 0, 0, 0) + Bytes{3, 'w', 'w', 'w', 0xc0, 0} + kTypeAClassIn,
         false, 0},
        {"no type", header(0x01, 0, 1, 0, 0, 0) + kName + Bytes{0, 1}, false, 0},
        {"bytes after the question", kQuery + Bytes{0}, false, 0},
        {"additional record not OPT", header(0x01, 0, 1, 0, 0, 1) + kName + kTypeAClassIn + a_record(0, 60, 1), false,
         0},
        {"OPT longer than the message", header(0x01, 0, 1, 0, 0, 1) + kName + kTypeAClassIn +
                                            Bytes{0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 9},
         false, 0},
    };
    // Only the first three cases parse, so three keys are enough. A parsed question ends at 12 +
    // 17 + 4 = 33.
    std::string keys[3];
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const auto& c = kCases[i];
        SCOPED_TRACE(c.name);
        dk_dns_question q;
        ASSERT_EQ(dk_dns_query_parse(c.message.data(), c.message.size(), &q), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(q.id, 0x1234);
        EXPECT_EQ(q.name, "www.example.com");
        EXPECT_EQ(q.type, 1);
        EXPECT_EQ(q.udp_limit, c.udp_limit);
        EXPECT_EQ(q.question_end, 12 + kName.size() + 4);
        keys[i] = q.key;
    }
    // EDNS and its DO bit each change what the answer may hold.
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[1], keys[2]);
    EXPECT_NE(keys[0], keys[2]);
}

TEST(ClientDnsMessage, Answers) {
    const dk_dns_question q = parsed_query();
    // Two answers are announced, so cases that append fewer records or cut one short must fail.
    const Bytes head = header(0x81, 0x80, 1, 2, 0, 0) + kName + kTypeAClassIn;
    // least_ttl is the smallest record TTL, 60 against 256 in the first case. A TTL of 0, or an
    // rcode-3 answer with no records, parses but is not cacheable. A truncated message (first
    // flags byte 0x83) may end inside a record and still parse, but it is not cacheable.
    static const struct {
        const char* name;
        Bytes message;
        bool ok;
        bool cacheable;
        uint32_t least_ttl;
    } kCases[] = {
        {"two records", head + a_record(1, 0, 1) + a_record(0, 60, 2), true, true, 60},
        {"a TTL of 0", head + a_record(1, 0, 1) + a_record(0, 0, 2), true, false, 0},
        {"no records", header(0x81, 0x83, 1, 0, 0, 0) + kName + kTypeAClassIn, true, false, 0},
        {"another name", header(0x81, 0x80, 1, 0, 0, 0) + Bytes{1, 'x', 0} + kTypeAClassIn, false, false, 0},
        {"another type", header(0x81, 0x80, 1, 0, 0, 0) + kName + Bytes{0, 28, 0, 1}, false, false, 0},
        {"a query", header(0x01, 0, 1, 0, 0, 0) + kName + kTypeAClassIn, false, false, 0},
        {"one record missing", head + a_record(1, 0, 1), false, false, 0},
        {"record data past the end", head + a_record(1, 0, 1) + Bytes{0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 40, 1},
         false, false, 0},
        {"truncated inside a record", header(0x83, 0x80, 1, 2, 0, 0) + kName + kTypeAClassIn + a_record(1, 0, 1) +
                                          Bytes{0xc0, 12, 0},
         true, false, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        dk_dns_answer read;
        ASSERT_EQ(dk_dns_answer_parse(c.message.data(), c.message.size(), q, &read), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(read.cacheable, c.cacheable);
        if (c.cacheable) {
            EXPECT_EQ(read.least_ttl, c.least_ttl);
        }
    }
}

TEST(ClientDnsMessage, ServfailEchoesTheQuestion) {
    const dk_dns_question q = parsed_query();
    uint8_t out[64];
    // The reply is the query's header and question with the response, recursion-available and
    // SERVFAIL bits set, and with the answer, authority and additional counts at zero.
    const size_t length = dk_dns_servfail(kQuery.data(), q, out);
    const Bytes expected = header(0x81, 0x82, 1, 0, 0, 0) + kName + kTypeAClassIn;
    EXPECT_EQ(Bytes(out, out + length), expected);
}

TEST(ClientDnsMessage, CacheLowersTtlsRewritesIdsAndStaysWithinItsBound) {
    dk_dns_question q = parsed_query();
    const Bytes answer = header(0x81, 0x80, 1, 2, 0, 0) + kName + kTypeAClassIn + a_record(1, 0, 1) + a_record(0, 60, 2);
    dk_dns_answer read;
    ASSERT_TRUE(dk_dns_answer_parse(answer.data(), answer.size(), q, &read));
    dk_dns_cache cache;
    cache.capacity = 2;
    // Stored at time 1000 ms.
    ASSERT_TRUE(dk_dns_cache_put(&cache, q, answer.data(), answer.size(), read, 1000));

    Bytes out;
    q.id = 0xbeef;
    // The lookup is at 11000 ms, 10 s after storing, and an answer one byte over the asker's limit
    // is not served.
    EXPECT_FALSE(dk_dns_cache_get(&cache, q, answer.size() - 1, 11000, &out));  // longer than the asker takes
    ASSERT_TRUE(dk_dns_cache_get(&cache, q, answer.size(), 11000, &out));
    // The served copy carries the new id 0xbeef and TTLs lowered by 10 s. The answer section
    // starts at byte 33, and each TTL's low two bytes sit at offsets 8 and 9 of its 16-byte
    // record.
    Bytes expected = answer;
    expected[0] = 0xbe;
    expected[1] = 0xef;
    expected[12 + kName.size() + 4 + 8] = 0;
    expected[12 + kName.size() + 4 + 9] = 0xf6;  // 256 - 10 s
    expected[12 + kName.size() + 4 + 16 + 8] = 0;
    expected[12 + kName.size() + 4 + 16 + 9] = 50;  // 60 - 10 s
    EXPECT_EQ(out, expected);
    // At 61000 ms the least TTL of 60 s has run out, and this lookup removes the entry.
    EXPECT_FALSE(dk_dns_cache_get(&cache, q, answer.size(), 61000, &out));  // the least TTL is over
    EXPECT_TRUE(cache.entries.empty());

    // Three questions into two places: the least recently used goes.
    const Bytes query_b = header(0x01, 0, 1, 0, 0, 0) + Bytes{1, 'b', 0} + kTypeAClassIn;
    const Bytes query_c = header(0x01, 0, 1, 0, 0, 0) + Bytes{1, 'c', 0} + kTypeAClassIn;
    dk_dns_question qb, qc;
    ASSERT_TRUE(dk_dns_query_parse(query_b.data(), query_b.size(), &qb));
    ASSERT_TRUE(dk_dns_query_parse(query_c.data(), query_c.size(), &qc));
    // Time 0 is used so that no TTL runs out during the eviction checks.
    ASSERT_TRUE(dk_dns_cache_put(&cache, q, answer.data(), answer.size(), read, 0));
    ASSERT_TRUE(dk_dns_cache_put(&cache, qb, answer.data(), answer.size(), read, 0));
    ASSERT_TRUE(dk_dns_cache_get(&cache, q, answer.size(), 0, &out));  // q is used again: qb is the oldest
    ASSERT_TRUE(dk_dns_cache_put(&cache, qc, answer.data(), answer.size(), read, 0));
    // entries and uses stay the same size, held at the capacity of 2.
    EXPECT_EQ(cache.entries.size(), 2u);
    EXPECT_EQ(cache.uses.size(), 2u);
    EXPECT_TRUE(dk_dns_cache_get(&cache, q, answer.size(), 0, &out));
    EXPECT_FALSE(dk_dns_cache_get(&cache, qb, answer.size(), 0, &out));
    EXPECT_TRUE(dk_dns_cache_get(&cache, qc, answer.size(), 0, &out));

    // Truncated answers and failures are never kept.
    dk_dns_answer truncated = read;
    truncated.truncated = true;
    // Put refuses both by the parsed flags alone, with the same answer bytes that it accepted
    // before.
    EXPECT_FALSE(dk_dns_cache_put(&cache, qb, answer.data(), answer.size(), truncated, 0));
    dk_dns_answer servfail = read;
    servfail.rcode = DK_DNS_RCODE_SERVFAIL;
    EXPECT_FALSE(dk_dns_cache_put(&cache, qb, answer.data(), answer.size(), servfail, 0));
}

}  // namespace
