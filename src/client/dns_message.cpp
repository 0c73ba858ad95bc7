#include "client/dns_message.h"

#include <ares.h>
#include <ares_dns.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr uint16_t kTypeOpt = 41;
constexpr size_t kQuestionFixed = 4;  // type, class
constexpr size_t kRecordFixed = 10;   // type, class, TTL, data length
constexpr uint8_t kOpcodeQuery = 0;
constexpr uint8_t kRcodeNxdomain = 3;
constexpr uint32_t kDoBit = 0x8000;  // in the OPT record's TTL field
// TTLs with the top bit set are read as 0 (RFC 2181 section 8).
constexpr uint32_t kTtlMax = 0x7fffffff;

struct ares_string_deleter {
    void operator()(char* text) const noexcept { ares_free_string(text); }
};

// The name at `at`, read with c-ares (pointers followed, never past `length`), in
// lower case without a final dot, into *name (when given); *next is the offset after
// it. False when it does not read.
bool read_name(const uint8_t* message, size_t length, size_t at, std::string* name, size_t* next) {
    if (at >= length || length > DK_DNS_MAX_MESSAGE) return false;
    char* raw = nullptr;
    long used = 0;
    if (ares_expand_name(message + at, message, static_cast<int>(length), &raw, &used) != ARES_SUCCESS) return false;
    std::unique_ptr<char, ares_string_deleter> owned(raw);
    if (used <= 0 || static_cast<size_t>(used) > length - at) return false;
    *next = at + static_cast<size_t>(used);
    if (name != nullptr) {
        name->assign(raw);
        std::transform(name->begin(), name->end(), name->begin(),
                       [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    }
    return true;
}

uint32_t read32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

void write32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// One resource record at *at: its type and TTL field offset; *at moves past it.
bool read_record(const uint8_t* message, size_t length, size_t* at, uint16_t* type, size_t* ttl_at) {
    size_t fixed = 0;
    if (!read_name(message, length, *at, nullptr, &fixed)) return false;
    if (length - fixed < kRecordFixed) return false;
    const uint8_t* record = message + fixed;
    const size_t data_length = DNS_RR_LEN(record);
    if (length - fixed - kRecordFixed < data_length) return false;
    *type = DNS_RR_TYPE(record);
    *ttl_at = fixed + 4;
    *at = fixed + kRecordFixed + data_length;
    return true;
}

// Whether the name at `at` is written out label by label. The only name before a
// query's question is none: a compression pointer there can only point into the
// header, whose bytes differ in the answer, so the question would not read back.
bool name_uncompressed(const uint8_t* message, size_t length, size_t at) {
    while (at < length) {
        const uint8_t label = message[at];
        if (label == 0) return true;
        if ((label & 0xC0) != 0) return false;
        at += 1 + static_cast<size_t>(label);
    }
    return false;
}

}  // namespace

uint16_t dk_dns_id(const uint8_t* message) { return DNS_HEADER_QID(message); }

void dk_dns_set_id(uint8_t* message, uint16_t id) {
    message[0] = static_cast<uint8_t>(id >> 8);
    message[1] = static_cast<uint8_t>(id);
}

bool dk_dns_query_parse(const uint8_t* message, size_t length, dk_dns_question* out) {
    if (length < DK_DNS_HEADER || length > DK_DNS_MAX_MESSAGE) return false;
    if (DNS_HEADER_QR(message) != 0 || DNS_HEADER_OPCODE(message) != kOpcodeQuery) return false;
    if (DNS_HEADER_QDCOUNT(message) != 1 || DNS_HEADER_ANCOUNT(message) != 0 || DNS_HEADER_NSCOUNT(message) != 0 ||
        DNS_HEADER_ARCOUNT(message) > 1) {
        return false;
    }
    size_t at = 0;
    if (!name_uncompressed(message, length, DK_DNS_HEADER)) return false;
    if (!read_name(message, length, DK_DNS_HEADER, &out->name, &at)) return false;
    if (length - at < kQuestionFixed) return false;
    out->type = DNS_QUESTION_TYPE(message + at);
    out->klass = DNS_QUESTION_CLASS(message + at);
    at += kQuestionFixed;
    out->question_end = at;
    out->udp_limit = DK_DNS_PLAIN_UDP_MAX;
    bool dnssec_ok = false;
    if (DNS_HEADER_ARCOUNT(message) == 1) {
        uint16_t type = 0;
        size_t ttl_at = 0;
        const size_t record = at;
        if (!read_record(message, length, &at, &type, &ttl_at)) return false;
        // Only EDNS' OPT, owned by the root, may come with a query here.
        if (type != kTypeOpt || message[record] != 0) return false;
        out->udp_limit = std::max<uint16_t>(static_cast<uint16_t>(DK_DNS_PLAIN_UDP_MAX),
                                            DNS_RR_CLASS(message + record + 1));
        dnssec_ok = (read32(message + ttl_at) & kDoBit) != 0;
    }
    if (at != length) return false;
    out->id = DNS_HEADER_QID(message);
    // An answer to an EDNS query may carry an OPT record, which an asker without EDNS
    // must not get: EDNS is part of the question too.
    const bool edns = DNS_HEADER_ARCOUNT(message) == 1;
    const char flags = static_cast<char>('0' + (DNS_HEADER_RD(message) | (message[3] & 0x10) >> 3 |
                                                (dnssec_ok ? 4 : 0) | (edns ? 8 : 0)));  // RD, CD, DO, EDNS
    char fixed[16];
    const int n = std::snprintf(fixed, sizeof fixed, "/%u/%u/%c", out->type, out->klass, flags);
    out->key = out->name;
    out->key.append(fixed, static_cast<size_t>(n));
    return true;
}

bool dk_dns_answer_parse(const uint8_t* message, size_t length, const dk_dns_question& question,
                         dk_dns_answer* out) {
    if (length < DK_DNS_HEADER || length > DK_DNS_MAX_MESSAGE) return false;
    if (DNS_HEADER_QR(message) == 0 || DNS_HEADER_QDCOUNT(message) != 1) return false;
    std::string name;
    size_t at = 0;
    try {
        if (!read_name(message, length, DK_DNS_HEADER, &name, &at)) return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (length - at < kQuestionFixed || name != question.name || DNS_QUESTION_TYPE(message + at) != question.type ||
        DNS_QUESTION_CLASS(message + at) != question.klass) {
        return false;
    }
    at += kQuestionFixed;
    out->rcode = static_cast<uint8_t>(DNS_HEADER_RCODE(message));
    out->truncated = DNS_HEADER_TC(message) != 0;
    out->cacheable = true;
    out->least_ttl = kTtlMax;
    out->ttl_count = 0;
    const size_t records = static_cast<size_t>(DNS_HEADER_ANCOUNT(message)) + DNS_HEADER_NSCOUNT(message) +
                           DNS_HEADER_ARCOUNT(message);
    for (size_t i = 0; i < records; ++i) {
        uint16_t type = 0;
        size_t ttl_at = 0;
        if (!read_record(message, length, &at, &type, &ttl_at)) {
            if (!out->truncated) return false;
            out->cacheable = false;  // a truncated answer may end inside a record
            return true;
        }
        if (type == kTypeOpt) continue;  // its TTL field holds EDNS flags
        if (out->ttl_count == DK_DNS_MAX_TTLS) {
            out->cacheable = false;
            continue;
        }
        uint32_t ttl = read32(message + ttl_at);
        if (ttl > kTtlMax) ttl = 0;
        out->least_ttl = std::min(out->least_ttl, ttl);
        out->ttl_at[out->ttl_count++] = static_cast<uint16_t>(ttl_at);
    }
    if (at != length) return false;
    if (out->ttl_count == 0 || out->least_ttl == 0) out->cacheable = false;
    return true;
}

size_t dk_dns_servfail(const uint8_t* query, const dk_dns_question& question, uint8_t* out) {
    std::memcpy(out, query, question.question_end);
    out[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x01));  // QR, opcode 0, RD as asked
    out[3] = static_cast<uint8_t>(0x80 | DK_DNS_RCODE_SERVFAIL);  // RA
    std::memset(out + 6, 0, 6);  // no answer, authority or additional records
    return question.question_end;
}

bool dk_dns_cache_put(dk_dns_cache* cache, const dk_dns_question& question, const uint8_t* answer, size_t length,
                      const dk_dns_answer& read, uint64_t now_ms) noexcept {
    if (cache->capacity == 0 || !read.cacheable || read.truncated || length > DK_DNS_CACHE_MAX_ANSWER) return false;
    if (read.rcode != 0 && read.rcode != kRcodeNxdomain) return false;
    try {
        auto found = cache->entries.find(question.key);
        if (found == cache->entries.end()) {
            if (cache->entries.size() >= cache->capacity) {
                cache->entries.erase(cache->uses.back());
                cache->uses.pop_back();
            }
            cache->uses.push_front(question.key);
            found = cache->entries.emplace(question.key, dk_dns_cache::entry{}).first;
            found->second.use = cache->uses.begin();
        } else {
            cache->uses.splice(cache->uses.begin(), cache->uses, found->second.use);
        }
        dk_dns_cache::entry& entry = found->second;
        entry.answer.assign(answer, answer + length);
        entry.ttl_at.assign(read.ttl_at, read.ttl_at + read.ttl_count);
        entry.stored_ms = now_ms;
        entry.expires_ms = now_ms + uint64_t{std::min(read.least_ttl, DK_DNS_CACHE_MAX_TTL_S)} * 1000;
        return true;
    } catch (const std::bad_alloc&) {
        // The entry may be half made: drop it so that nothing stale is served.
        auto found = cache->entries.find(question.key);
        if (found != cache->entries.end()) {
            cache->uses.erase(found->second.use);
            cache->entries.erase(found);
        }
        return false;
    }
}

bool dk_dns_cache_get(dk_dns_cache* cache, const dk_dns_question& question, size_t limit, uint64_t now_ms,
                      std::vector<uint8_t>* out) noexcept {
    auto found = cache->entries.find(question.key);
    if (found == cache->entries.end()) return false;
    dk_dns_cache::entry& entry = found->second;
    if (now_ms >= entry.expires_ms) {
        cache->uses.erase(entry.use);
        cache->entries.erase(found);
        return false;
    }
    if (entry.answer.size() > limit) return false;
    try {
        *out = entry.answer;
    } catch (const std::bad_alloc&) {
        return false;
    }
    cache->uses.splice(cache->uses.begin(), cache->uses, entry.use);
    dk_dns_set_id(out->data(), question.id);
    const auto spent = static_cast<uint32_t>((now_ms - entry.stored_ms) / 1000);
    for (uint16_t at : entry.ttl_at) {
        uint32_t ttl = read32(out->data() + at);
        write32(out->data() + at, ttl > kTtlMax || ttl < spent ? 0 : ttl - spent);
    }
    return true;
}
