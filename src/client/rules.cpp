/*
 * Parses "ACTION MATCH" rule lines into a dk_rules index and, for a destination, finds the action
 * of the lowest-numbered rule that matches it. dk_rules_add parses a line with parse_rule and
 * parse_match, then files the rule by kind: a domain hash table, a keyword list with a gram index,
 * one hash table per IPv4 or IPv6 prefix length, a port-range list, or a single smallest number
 * for lan and all. It then appends the rule's record to `list`, whose position is the rule number.
 * dk_rules_match keeps the smallest number found so far in `best` and lets each structure skip
 * work once it can no longer beat it; no match means proxy.
 */
#include "client/rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <unordered_map>
#include <vector>

#include "log/log.h"

namespace {

// Stands for "no rule": as the largest uint32_t it loses every std::min against a real rule
// number, so `best = min(best, x)` needs no special case. dk_rules_add stops below kNone - 1, so
// no rule ever gets this number.
constexpr uint32_t kNone = UINT32_MAX;
// Longest name a DNS name can be, its final dot left out; longer ones are still
// matched, from a heap copy.
constexpr size_t kNameBuffer = 256;

// Transparent, together with std::equal_to<> in dk_rules::domains, so that domains.find can take a
// std::string_view suffix of the name without building a std::string.
struct string_hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// The 16 address bytes as two big-endian 64-bit halves built by load64, so that masking to a
// prefix length is integer shifts on the halves.
struct v6_key {
    uint64_t high;
    uint64_t low;
    bool operator==(const v6_key&) const = default;
};
struct v6_hash {
    // Mixes both halves, so keys that differ only in `low` or only in `high` still tend to land in
    // different buckets.
    size_t operator()(const v6_key& key) const noexcept {
        return static_cast<size_t>((key.high * 0x9e3779b97f4a7c15ULL) ^ (key.low + 0x7f4a7c159e3779b9ULL + (key.high << 6)));
    }
};

// One prefix length's table: masked address -> smallest rule number.
template <class Key, class Hash>
struct prefix_table {
    // Keys are already masked to this table's prefix length; try_emplace keeps the first, and
    // therefore smallest, rule number when a prefix is repeated.
    std::unordered_map<Key, uint32_t, Hash> entries;
    // Lets dk_rules_match skip the whole table when even its smallest number cannot beat the best
    // found so far.
    uint32_t first = kNone;  // the smallest rule number in the table
};

struct port_range {
    // Both bounds are inclusive, and parse_match keeps them in 1..65535 with low <= high.
    uint16_t low;
    uint16_t high;
    uint32_t index;
};

struct keyword_rule {
    // Already in lower case; `index` is the rule number, not the position in `keywords`.
    std::string text;
    uint32_t index;
};

// Up to this many keywords are scanned one by one; beyond, they are found through
// an index of their first (up to) four bytes, probed at every position of the name.
constexpr size_t kKeywordScan = 8;

uint64_t gram_key(const char* bytes, size_t length) {
    // Packs up to 4 bytes big-endian under the length, so grams of different lengths never share a
    // key. Example "ab": 2, then 0x261, then 0x26162.
    uint64_t key = length;
    for (size_t i = 0; i < length; ++i) key = key << 8 | static_cast<uint8_t>(bytes[i]);
    return key;
}

// A bit per hashed gram_key in front of the keyword index, so that most positions of
// a name cost one bit test instead of a hash-table probe.
constexpr size_t kGramFilterBits = 1 << 16;
// Keeps the top 16 bits of the product, a bit number in [0, 65536) that matches kGramFilterBits.
size_t gram_bit(uint64_t key) { return static_cast<size_t>((key * 0x9e3779b97f4a7c15ULL) >> 48); }

struct rule_record {
    // What dk_rules_view reports for a rule; `value` is the canonical text built in dk_rules_add.
    dk_rule_action action;
    dk_rule_kind kind;
    std::string value;
};

struct parsed_rule {
    // Which fields are filled depends on `kind`: `text` for domain and keyword,
    // `family`/`address`/`length` for ip, `low`/`high` for port.
    dk_rule_action action;
    dk_rule_kind kind;
    std::string text;  // domain, keyword
    int family = 0;    // ip
    uint8_t address[16] = {};
    unsigned length = 0;
    uint16_t low = 0;  // port
    uint16_t high = 0;
};

// '\n' is not a blank, because dk_rules_add_text splits on it first. '\r' is a blank, so lines
// ending in CRLF are trimmed clean.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// ASCII only and independent of the locale; other bytes pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A decimal number of 1 to 5 digits in [min, max].
bool parse_number(std::string_view text, unsigned min, unsigned max, unsigned* out) {
    // The five-digit cap keeps `value` at most 99999, so the sum cannot overflow. Leading zeros
    // are accepted ("080" is 80), and an empty text fails, so "port:" and "ip:x/" are refused.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < min || value > max) return false;
    *out = value;
    return true;
}

// A numeric address into 4 or 16 bytes; the family, or 0 when `text` is none.
int parse_address(std::string_view text, uint8_t* out) {
    // inet_pton needs a NUL-terminated string, so the view is copied into `buffer`; text too long
    // for it cannot be an address and gives 0.
    char buffer[INET6_ADDRSTRLEN + 1];
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (text.empty() || text.size() >= sizeof buffer) return 0;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    // Without a colon the text can only be IPv4; with one it is tried as IPv6 alone.
    if (text.find(':') == std::string_view::npos) return inet_pton(AF_INET, buffer, out) == 1 ? AF_INET : 0;
    return inet_pton(AF_INET6, buffer, out) == 1 ? AF_INET6 : 0;
}

// Clears the bits after the first `length` of an address of `bytes` bytes.
void mask_address(uint8_t* address, size_t bytes, unsigned length) {
    // Example with length 20 on 4 bytes: bytes 0 and 1 are kept whole; byte 2 (from 16) gets
    // 0xff00 >> 4, cut to 0xf0; byte 3 (from 24) is cleared.
    for (size_t i = 0; i < bytes; ++i) {
        const unsigned from = static_cast<unsigned>(i) * 8;
        if (length >= from + 8) continue;
        address[i] &= length <= from ? 0 : static_cast<uint8_t>(0xff00 >> (length - from));
    }
}

bool domain_valid(std::string_view name) {
    // Expects lower case, since parse_match lowers first. It refuses more than 253 bytes, a
    // leading or trailing dot, and empty labels ("a..b"). It allows '_' and puts no limit on label
    // length.
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
    char previous = '\0';
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok || (c == '.' && previous == '.')) return false;
        previous = c;
    }
    return true;
}

bool parse_match(std::string_view match, parsed_rule* out, const char** error) {
    if (match == "all") {
        out->kind = DK_RULE_ALL;
        return true;
    }
    if (match == "lan") {
        out->kind = DK_RULE_LAN;
        return true;
    }
    const size_t colon = match.find(':');
    if (colon == std::string_view::npos) {
        *error = "unknown match (domain:, keyword:, ip:, port:, lan or all)";
        return false;
    }
    const std::string_view kind = match.substr(0, colon);
    std::string_view value = match.substr(colon + 1);
    if (kind == "domain" || kind == "keyword") {
        out->kind = kind == "domain" ? DK_RULE_DOMAIN : DK_RULE_KEYWORD;
        // Only a domain loses its final dot, so "example.com." and "example.com" are one rule; a
        // keyword keeps every byte it was given.
        if (out->kind == DK_RULE_DOMAIN && !value.empty() && value.back() == '.') value.remove_suffix(1);
        out->text.resize(value.size());
        // Lowered here because dk_rules_match lowers the host too, which makes domain and keyword
        // matching case-insensitive.
        std::transform(value.begin(), value.end(), out->text.begin(), lower);
        if (out->kind == DK_RULE_DOMAIN && !domain_valid(out->text)) {
            *error = "not a domain name";
            return false;
        }
        // A keyword may hold any bytes; only its length is checked.
        if (out->kind == DK_RULE_KEYWORD && (out->text.empty() || out->text.size() > 253)) {
            *error = "keyword empty or longer than a name";
            return false;
        }
        return true;
    }
    if (kind == "ip") {
        out->kind = DK_RULE_IP;
        const size_t slash = value.find('/');
        out->family = parse_address(value.substr(0, slash), out->address);
        // parse_address strips brackets, but a rule must be written without them, so "[::1]/128"
        // is refused here.
        if (out->family == 0 || (value.size() > 0 && value.front() == '[')) {
            *error = "not an IPv4 or IPv6 address";
            return false;
        }
        const unsigned bits = out->family == AF_INET ? 32 : 128;
        out->length = bits;
        if (slash != std::string_view::npos && !parse_number(value.substr(slash + 1), 0, bits, &out->length)) {
            *error = "prefix length out of range";
            return false;
        }
        mask_address(out->address, bits / 8, out->length);
        return true;
    }
    if (kind == "port") {
        out->kind = DK_RULE_PORT;
        const size_t dash = value.find('-');
        unsigned low = 0;
        unsigned high = 0;
        // For a single port `dash` is npos, so the same text is parsed as both low and high. "80-"
        // fails on the empty high side and "90-80" fails high < low. Port 0 is refused, which is
        // why port 0 meets no port rule.
        if (!parse_number(value.substr(0, dash), 1, 65535, &low) ||
            !parse_number(dash == std::string_view::npos ? value.substr(0, dash) : value.substr(dash + 1), 1, 65535,
                          &high) ||
            high < low) {
            *error = "not a port or port range (1-65535)";
            return false;
        }
        out->low = static_cast<uint16_t>(low);
        out->high = static_cast<uint16_t>(high);
        return true;
    }
    *error = "unknown match (domain:, keyword:, ip:, port:, lan or all)";
    return false;
}

bool parse_rule(std::string_view line, parsed_rule* out, const char** error) {
    // The first run of non-blanks is the action and the trimmed rest is the match; a blank inside
    // the match means a third word and is refused.
    line = trim(line);
    size_t end = 0;
    while (end < line.size() && !blank(line[end])) ++end;
    const std::string_view action = line.substr(0, end);
    const std::string_view match = trim(line.substr(end));
    if (action.empty() || match.empty()) {
        *error = "expected ACTION MATCH";
        return false;
    }
    if (std::find_if(match.begin(), match.end(), blank) != match.end()) {
        *error = "more than one MATCH";
        return false;
    }
    if (action == "proxy") {
        out->action = DK_RULE_PROXY;
    } else if (action == "direct") {
        out->action = DK_RULE_DIRECT;
    } else if (action == "block") {
        out->action = DK_RULE_BLOCK;
    } else {
        *error = "unknown action (proxy, direct or block)";
        return false;
    }
    return parse_match(match, out, error);
}

bool is_lan_v4(uint32_t a) {
    // `a` is in host order. The tests cover 127/8, 10/8, 172.16/12, 192.168/16, 169.254/16 and
    // 100.64/10; for example (a >> 22) == 401 keeps the first byte 100 and the next two bits 01.
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168) ||
           (a >> 16) == (169u << 8 | 254) || (a >> 22) == (100u << 2 | 1);
}

bool is_lan_v6(const uint8_t* a) {
    static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Covers ::1, fe80::/10 and fc00::/7. Mapped IPv4 addresses never reach here, since
    // dk_rules_match turns them into IPv4 first.
    return std::memcmp(a, kLoopback, 16) == 0 || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) || (a[0] & 0xfe) == 0xfc;
}

uint64_t load64(const uint8_t* bytes) {
    // Big-endian, so the high bits of each half are the leading address bits and masks can work
    // from the top.
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
    return value;
}

v6_key mask_v6(v6_key key, unsigned length) {
    // Separate cases because shifting a 64-bit value by 64 is undefined. Example length 72: `high`
    // is kept whole and `low` keeps its top byte (~0 << 56).
    if (length == 0) return {0, 0};
    if (length < 64) return {key.high & (~0ULL << (64 - length)), 0};
    if (length == 64) return {key.high, 0};
    if (length < 128) return {key.high, key.low & (~0ULL << (128 - length))};
    return key;
}

}  // namespace

// The index that dk_rules_add builds and dk_rules_match reads; `list` holds every rule by number,
// and the other members hold the same rules sorted by kind.
struct dk_rules {
    std::vector<rule_record> list;
    std::unordered_map<std::string, uint32_t, string_hash, std::equal_to<>> domains;
    // The smallest number among domain rules, so a name skips all suffix probes when a smaller
    // match is already known.
    uint32_t domains_first = kNone;
    std::vector<keyword_rule> keywords;  // in rule order
    // Keyword positions by gram_key of their first min(4, length) bytes, each list in
    // rule order; grams[g] says whether some keyword has a first gram of g bytes.
    std::unordered_map<uint64_t, std::vector<uint32_t>> keyword_grams;
    bool grams[5] = {};
    // Allocated on the first keyword as 1024 words (65536 bits), so dk_rules_match may index it
    // whenever `keywords` is not empty.
    std::vector<uint64_t> gram_filter;  // kGramFilterBits bits, once there are keywords
    // Indexed by prefix length, so 0..32 needs 33 tables and 0..128 needs 129.
    std::array<prefix_table<uint32_t, std::hash<uint32_t>>, 33> v4;
    std::array<prefix_table<v6_key, v6_hash>, 129> v6;
    std::vector<uint8_t> v4_lengths;  // the lengths in use, longest first
    std::vector<uint8_t> v6_lengths;
    std::vector<port_range> ports;  // in rule order
    uint32_t lan_first = kNone;
    uint32_t all_first = kNone;
    // Indexed by dk_rule_action, whose three values are 0..2.
    bool actions[3] = {};
};

// Defined here because dk_rules is a complete type only in this file.
void dk_rules_deleter::operator()(dk_rules* rules) const noexcept { delete rules; }

const char* dk_rule_action_name(dk_rule_action action) {
    switch (action) {
        case DK_RULE_PROXY: return "proxy";
        case DK_RULE_DIRECT: return "direct";
        case DK_RULE_BLOCK: return "block";
    }
    return "?";
}

dk_rules_ptr dk_rules_new() { return dk_rules_ptr{new (std::nothrow) dk_rules()}; }

int dk_rules_add(dk_rules* rules, std::string_view line, const char** error) {
    // Parsing fills a local parsed_rule, and the index is touched only after it succeeds, so a bad
    // line leaves the rules unchanged.
    parsed_rule rule{};
    if (!parse_rule(line, &rule, error)) return -1;
    // Keeps every rule number below kNone.
    if (rules->list.size() >= kNone - 1) {
        *error = "too many rules";
        return -1;
    }
    const auto index = static_cast<uint32_t>(rules->list.size());
    // Domain and keyword rules keep their lowered text as `value`; ip and port rules replace it
    // below.
    std::string value = rule.text;
    switch (rule.kind) {
        case DK_RULE_DOMAIN:
            rules->domains.try_emplace(rule.text, index);  // an earlier rule for the name keeps it
            rules->domains_first = std::min(rules->domains_first, index);
            break;
        case DK_RULE_KEYWORD: {
            // The first min(4, length) bytes are the keyword's gram: "goo" uses "goo", and
            // "google" uses "goog".
            const size_t gram = std::min<size_t>(rule.text.size(), 4);
            const uint64_t key = gram_key(rule.text.data(), gram);
            if (rules->gram_filter.empty()) rules->gram_filter.resize(kGramFilterBits / 64);
            rules->gram_filter[gram_bit(key) / 64] |= 1ULL << (gram_bit(key) % 64);
            // Stores the position in `keywords`, not the rule number. Pushes happen in rule order,
            // so each list stays ascending and dk_rules_match can stop at the first entry that is
            // too large.
            rules->keyword_grams[key].push_back(
                static_cast<uint32_t>(rules->keywords.size()));
            // Tells dk_rules_match which gram lengths are worth probing at each position.
            rules->grams[gram] = true;
            rules->keywords.push_back({rule.text, index});
            break;
        }
        case DK_RULE_IP: {
            char text[INET6_ADDRSTRLEN];
            inet_ntop(rule.family, rule.address, text, sizeof text);
            value = std::string(text) + "/" + std::to_string(rule.length);
            if (rule.family == AF_INET) {
                auto& table = rules->v4[rule.length];
                // The first four bytes as a big-endian uint32; the other bytes of `address` are
                // zero because parsed_rule starts zeroed.
                table.entries.try_emplace(static_cast<uint32_t>(load64(rule.address) >> 32), index);
                table.first = std::min(table.first, index);
                if (std::find(rules->v4_lengths.begin(), rules->v4_lengths.end(), rule.length) ==
                    rules->v4_lengths.end()) {
                    rules->v4_lengths.push_back(static_cast<uint8_t>(rule.length));
                    // Each length is added once and the vector is kept in descending order, so it
                    // holds at most 33 entries (129 for IPv6).
                    std::sort(rules->v4_lengths.rbegin(), rules->v4_lengths.rend());
                }
            } else {
                auto& table = rules->v6[rule.length];
                table.entries.try_emplace(v6_key{load64(rule.address), load64(rule.address + 8)}, index);
                table.first = std::min(table.first, index);
                if (std::find(rules->v6_lengths.begin(), rules->v6_lengths.end(), rule.length) ==
                    rules->v6_lengths.end()) {
                    rules->v6_lengths.push_back(static_cast<uint8_t>(rule.length));
                    std::sort(rules->v6_lengths.rbegin(), rules->v6_lengths.rend());
                }
            }
            break;
        }
        case DK_RULE_PORT:
            rules->ports.push_back({rule.low, rule.high, index});
            value = rule.low == rule.high ? std::to_string(rule.low)
                                          : std::to_string(rule.low) + "-" + std::to_string(rule.high);
            break;
        case DK_RULE_LAN: rules->lan_first = std::min(rules->lan_first, index); break;
        case DK_RULE_ALL: rules->all_first = std::min(rules->all_first, index); break;
    }
    rules->list.push_back({rule.action, rule.kind, std::move(value)});
    // Only set, never cleared; dk_rules_have reads it.
    rules->actions[rule.action] = true;
    return 0;
}

size_t dk_rules_add_text(dk_rules* rules, std::string_view text, const char* name, const char* tag, size_t* added) {
    // `number` counts every line, blank and comment lines included, so log lines name the true
    // line of the file.
    size_t bad = 0;
    size_t taken = 0;
    size_t number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without '\n' is still read, and a trailing '\n' ends the loop without an
        // extra empty line.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++number;
        // Everything from '#' on is dropped, so a keyword or domain cannot contain '#'.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const char* error = nullptr;
        if (dk_rules_add(rules, line, &error) == 0) {
            ++taken;
            continue;
        }
        // Only the first DK_RULES_BAD_LINES_LOGGED bad lines are logged; the rest are counted for
        // the closing summary.
        if (++bad <= DK_RULES_BAD_LINES_LOGGED) {
            dk_log(tag, DK_LOG_WARN, "%s line %zu: %s; rule skipped", name, number, error);
        }
    }
    if (bad > DK_RULES_BAD_LINES_LOGGED) {
        dk_log(tag, DK_LOG_WARN, "%s: %zu more bad lines skipped", name, bad - DK_RULES_BAD_LINES_LOGGED);
    }
    if (added != nullptr) *added = taken;
    return bad;
}

int dk_rules_add_file(dk_rules* rules, const char* path, const char* tag, size_t* added) {
    // Reads the whole file into memory in 64 KiB chunks before parsing, so line length is bounded
    // only by memory.
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        dk_log(tag, DK_LOG_ERR, "Can't read rules file '%s': %s", path, std::strerror(errno));
        return -1;
    }
    std::string text;
    char chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    // fread returning 0 means either end of file or an error; ferror tells the two apart.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        dk_log(tag, DK_LOG_ERR, "Can't read rules file '%s'", path);
        return -1;
    }
    // Bad lines are already logged here and do not make the file fail, so the count is not needed.
    dk_rules_add_text(rules, text, path, tag, added);
    return 0;
}

size_t dk_rules_count(const dk_rules* rules) { return rules->list.size(); }

bool dk_rules_match_addresses(const dk_rules* rules) {
    return rules->lan_first != kNone || !rules->v4_lengths.empty() || !rules->v6_lengths.empty();
}

bool dk_rules_have(const dk_rules* rules, dk_rule_action action) { return rules->actions[action]; }

bool dk_rules_view(const dk_rules* rules, size_t index, dk_rule_view* out) {
    // Returns false past the end, which is how dk_rules_each knows to stop.
    if (index >= rules->list.size()) return false;
    const rule_record& rule = rules->list[index];
    out->action = rule.action;
    out->kind = rule.kind;
    out->value = rule.value;
    return true;
}

dk_rule_action dk_rules_match(const dk_rules* rules, std::string_view host, uint16_t port, const sockaddr* looked_up) {
    uint32_t best = kNone;
    uint8_t literal[16];
    // A numeric host is parsed first; an address literal never meets domain or keyword rules.
    int family = parse_address(host, literal);
    const uint8_t* address = literal;
    if (family == 0) {
        // A name: lower case, without its final dot.
        if (!host.empty() && host.back() == '.') host.remove_suffix(1);
        char buffer[kNameBuffer];
        std::string heap;
        char* name = buffer;
        // Names of up to 256 bytes fit the stack buffer; only longer ones allocate.
        if (host.size() > sizeof buffer) {
            heap.resize(host.size());
            name = heap.data();
        }
        std::transform(host.begin(), host.end(), name, lower);
        const std::string_view lowered(name, host.size());
        if (rules->domains_first < best) {
            // Probes the whole name, then each suffix after a dot: "a.b.example.com" tries
            // "a.b.example.com", "b.example.com", "example.com" and "com". So domain:example.com
            // matches itself and names under it, but not "notexample.com".
            for (size_t at = 0; at < lowered.size();) {
                const auto found = rules->domains.find(lowered.substr(at));
                if (found != rules->domains.end()) best = std::min(best, found->second);
                const size_t dot = lowered.find('.', at);
                if (dot == std::string_view::npos) break;
                at = dot + 1;
            }
        }
        // With few keywords, a plain scan in rule order is used; the first hit has the smallest
        // number among them, so the scan stops.
        if (rules->keywords.size() <= kKeywordScan) {
            for (const keyword_rule& keyword : rules->keywords) {
                // Later keywords have larger numbers and could not win either.
                if (keyword.index >= best) break;
                if (lowered.find(keyword.text) != std::string_view::npos) {
                    best = keyword.index;
                    break;
                }
            }
        } else if (!rules->keywords.empty() && rules->keywords.front().index < best) {
            // With many keywords, each position of the name is probed with every gram length that
            // some keyword starts with, and candidates are confirmed by a full compare.
            for (size_t at = 0; at < lowered.size(); ++at) {
                for (size_t gram = 1; gram <= 4 && at + gram <= lowered.size(); ++gram) {
                    if (!rules->grams[gram]) continue;
                    const uint64_t key = gram_key(lowered.data() + at, gram);
                    // A clear bit proves that no keyword starts with this gram. A set bit may be a
                    // hash collision, so the hash table still decides.
                    if ((rules->gram_filter[gram_bit(key) / 64] >> (gram_bit(key) % 64) & 1) == 0) continue;
                    const auto found = rules->keyword_grams.find(key);
                    if (found == rules->keyword_grams.end()) continue;
                    for (uint32_t position : found->second) {
                        const keyword_rule& keyword = rules->keywords[position];
                        if (keyword.index >= best) break;
                        // substr is clipped at the end of the name, so a keyword longer than the
                        // rest of the name compares unequal.
                        if (lowered.substr(at, keyword.text.size()) == keyword.text) best = keyword.index;
                    }
                }
            }
        }
        // The looked-up address is used only for a name, and only its address is read; the port
        // argument decides port rules.
        if (looked_up != nullptr && looked_up->sa_family == AF_INET) {
            family = AF_INET;
            address = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(looked_up)->sin_addr);
        } else if (looked_up != nullptr && looked_up->sa_family == AF_INET6) {
            family = AF_INET6;
            address = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(looked_up)->sin6_addr);
        }
    }
    if (family == AF_INET6) {
        // An IPv4 address written as IPv6 (::ffff:a.b.c.d) is matched as IPv4.
        static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        // Only the first 12 bytes are compared; the last four then form the IPv4 address.
        if (std::memcmp(address, kMapped, sizeof kMapped) == 0) {
            address += 12;
            family = AF_INET;
        }
    }
    if (family == AF_INET) {
        // Built big-endian, so masks can work from the top bit as in dk_rules_add.
        const uint32_t value = static_cast<uint32_t>(address[0]) << 24 | static_cast<uint32_t>(address[1]) << 16 |
                               static_cast<uint32_t>(address[2]) << 8 | address[3];
        for (uint8_t length : rules->v4_lengths) {
            const auto& table = rules->v4[length];
            if (table.first >= best) continue;
            // Length 0 is special because shifting a 32-bit value by 32 is undefined; a /0 rule's
            // key is 0, which every address meets.
            const uint32_t key = length == 0 ? 0 : value & (~0U << (32 - length));
            const auto found = table.entries.find(key);
            if (found != table.entries.end()) best = std::min(best, found->second);
        }
        // is_lan_v4 runs only when a lan rule could still win.
        if (rules->lan_first < best && is_lan_v4(value)) best = rules->lan_first;
    } else if (family == AF_INET6) {
        const v6_key value{load64(address), load64(address + 8)};
        for (uint8_t length : rules->v6_lengths) {
            const auto& table = rules->v6[length];
            if (table.first >= best) continue;
            const auto found = table.entries.find(mask_v6(value, length));
            if (found != table.entries.end()) best = std::min(best, found->second);
        }
        if (rules->lan_first < best && is_lan_v6(address)) best = rules->lan_first;
    }
    for (const port_range& range : rules->ports) {
        if (range.index >= best) break;
        // Port 0 falls in no range, because every low is at least 1.
        if (port >= range.low && port <= range.high) {
            best = range.index;
            break;
        }
    }
    // An all rule matches everything, so it wins unless a smaller number already matched.
    best = std::min(best, rules->all_first);
    return best == kNone ? DK_RULE_PROXY : rules->list[best].action;
}

bool dk_rules_name_is_direct(const dk_rules* rules, std::string_view name) {
    // Port 0 and no looked-up address, so only domain, keyword and all rules apply to a name.
    return rules != nullptr && dk_rules_match(rules, name, 0) == DK_RULE_DIRECT;
}
