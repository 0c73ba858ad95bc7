// What the DNS forwarder reads of the messages it carries, and its answer cache.
// A message is never trusted: every count and length is checked against the bytes
// that arrived, names are read with c-ares' ares_expand_name (compression pointers
// and their loops included), and a message that does not read cleanly is refused
// whole. Nothing here does I/O or logs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

inline constexpr size_t DK_DNS_HEADER = 12;
inline constexpr size_t DK_DNS_MAX_MESSAGE = 65535;  // what the TCP length prefix can say
inline constexpr size_t DK_DNS_PLAIN_UDP_MAX = 512;  // an asker without EDNS takes this much over UDP

inline constexpr uint8_t DK_DNS_RCODE_SERVFAIL = 2;

// The one question of a query, and what else in it changes the answer.
struct dk_dns_question {
    uint16_t id;
    // The question as a cache key: the name in lower case as ares_expand_name writes
    // it, type, class, the RD and CD bits, whether EDNS is used and its DO bit.
    std::string key;
    std::string name;  // lower case, without a final dot ("" for the root)
    uint16_t type;
    uint16_t klass;
    uint16_t udp_limit;   // the largest answer the asker takes over UDP
    size_t question_end;  // where the question section ends in the query
};

// Reads a query: QR clear, opcode 0, one question, no answer or authority records,
// at most one additional record (EDNS' OPT). False when it is anything else.
// Allocates (the strings): may throw std::bad_alloc.
bool dk_dns_query_parse(const uint8_t* message, size_t length, dk_dns_question* out);

// An answer read against the question it answers.
struct dk_dns_answer {
    uint8_t rcode;
    bool truncated;
    // The least TTL of its records (OPT excepted) and where each TTL field sits, so
    // that a cached copy can be served with its TTLs lowered; `cacheable` is false
    // without any record, with more than DK_DNS_MAX_TTLS of them or with a TTL of 0.
    bool cacheable;
    uint32_t least_ttl;
    size_t ttl_count;
    uint16_t ttl_at[64];
};
inline constexpr size_t DK_DNS_MAX_TTLS = 64;

// Reads an answer: QR set, the question of `question` (name in any case, type and
// class), every record whole within `length`. False otherwise.
bool dk_dns_answer_parse(const uint8_t* message, size_t length, const dk_dns_question& question,
                         dk_dns_answer* out);

// The SERVFAIL answer to a parsed query: its header and question, written to `out`,
// which has room for question.question_end bytes. Returns that length.
size_t dk_dns_servfail(const uint8_t* query, const dk_dns_question& question, uint8_t* out);

// The id a message carries, and writing another into it (length >= 2).
uint16_t dk_dns_id(const uint8_t* message);
void dk_dns_set_id(uint8_t* message, uint16_t id);

// A bounded cache of whole answers by question. Entries live for their answer's least
// TTL (at most DK_DNS_CACHE_MAX_TTL_S); past `capacity` entries the least recently
// used goes. Answers longer than DK_DNS_CACHE_MAX_ANSWER, truncated ones and
// failures other than NXDOMAIN are not kept. Loop thread only.
inline constexpr uint32_t DK_DNS_CACHE_MAX_TTL_S = 86400;
inline constexpr size_t DK_DNS_CACHE_MAX_ANSWER = 4096;
struct dk_dns_cache {
    struct entry {
        std::vector<uint8_t> answer;
        std::vector<uint16_t> ttl_at;
        uint64_t stored_ms;
        uint64_t expires_ms;
        std::list<std::string>::iterator use;  // its place in `uses`
    };
    size_t capacity = 0;  // 0: nothing is kept
    std::unordered_map<std::string, entry> entries;
    std::list<std::string> uses;  // keys, most recently used first
};

// Keeps a copy of `answer` for `question`. False when it was not kept (not
// cacheable, or out of memory).
bool dk_dns_cache_put(dk_dns_cache* cache, const dk_dns_question& question, const uint8_t* answer, size_t length,
                      const dk_dns_answer& read, uint64_t now_ms) noexcept;
// The cached answer to `question` of at most `limit` bytes, with the asker's id and
// its TTLs lowered by the time it has been kept, into *out. False when there is none
// (an expired entry is dropped then).
bool dk_dns_cache_get(dk_dns_cache* cache, const dk_dns_question& question, size_t limit, uint64_t now_ms,
                      std::vector<uint8_t>* out) noexcept;
