// Per-destination rules of drelk-client: an ordered list of "ACTION MATCH" lines,
// the first that matches a destination deciding whether it goes through the server
// (proxy), is connected by the client itself (direct) or is refused (block). No
// rule matching: proxy.
//
// MATCH is one of
//   domain:example.com   the name and every name under it
//   keyword:text         text anywhere in the name
//   ip:CIDR              an IPv4 or IPv6 prefix (a bare address: a full-length one)
//   port:N, port:N-M     the destination port
//   lan                  loopback, private, link-local, unique-local and CGNAT addresses
//   all                  everything
//
// Matching costs no walk over the rules: domains sit in a hash table probed once per
// suffix of the name, prefixes in one hash table per prefix length in use, and each
// table keeps the smallest rule number for its key, so that the first match is the
// smallest number found. Keywords and port ranges are scanned, in rule order and only
// while they could still come first.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

enum dk_rule_action : uint8_t {
    DK_RULE_PROXY = 0,
    DK_RULE_DIRECT = 1,
    DK_RULE_BLOCK = 2,
};

enum dk_rule_kind : uint8_t {
    DK_RULE_DOMAIN = 0,
    DK_RULE_KEYWORD,
    DK_RULE_IP,
    DK_RULE_PORT,
    DK_RULE_LAN,
    DK_RULE_ALL,
};

// The word of an action ("proxy", "direct", "block").
const char* dk_rule_action_name(dk_rule_action action);

struct dk_rules;
struct dk_rules_deleter {
    void operator()(dk_rules* rules) const noexcept;
};
using dk_rules_ptr = std::unique_ptr<dk_rules, dk_rules_deleter>;

// An empty list (everything: proxy). Null when out of memory.
dk_rules_ptr dk_rules_new();

// Parses one "ACTION MATCH" text (blanks around and between the two words) and
// appends it as the next rule. 0, or -1 with *error pointing to a static text that
// says what is wrong; the list is then unchanged.
int dk_rules_add(dk_rules* rules, std::string_view line, const char** error);

// The rules of a file, appended in their order: one "ACTION MATCH" a line, blank
// lines and "#" comments skipped, lines of any length. A bad line is logged (WARN,
// `tag`, with the file and line number) and skipped; after DK_RULES_BAD_LINES_LOGGED
// of them a file's further bad lines are only counted in one closing line.
// 0, or -1 after an ERR line when the file cannot be read (the list is then
// unchanged). *added (when given) receives the number of rules taken.
inline constexpr size_t DK_RULES_BAD_LINES_LOGGED = 10;
int dk_rules_add_file(dk_rules* rules, const char* path, const char* tag, size_t* added = nullptr);

// The same for a text already in memory; `name` stands for the file in log lines.
// Returns the number of bad lines.
size_t dk_rules_add_text(dk_rules* rules, std::string_view text, const char* name, const char* tag,
                         size_t* added = nullptr);

size_t dk_rules_count(const dk_rules* rules);
// Whether some rule looks at addresses (ip: or lan): only then is a name worth
// looking up to match them.
bool dk_rules_match_addresses(const dk_rules* rules);
// Whether some rule says direct (the DNS forwarder then needs a direct upstream).
bool dk_rules_have(const dk_rules* rules, dk_rule_action action);

// The action for a destination: `host` as a client asked for it (a name, in any case
// and with or without a final dot, or a numeric IPv4 or IPv6 address, bracketed or
// not), its port, and, for a name, an address it was looked up to (null when it was
// not). A name is matched by domain and keyword rules, an address by ip and lan ones.
// Port 0 meets no port rule.
dk_rule_action dk_rules_match(const dk_rules* rules, std::string_view host, uint16_t port,
                              const sockaddr* looked_up = nullptr);

// Whether the first rule that matches `name` on its own (no port, no lookup: domain,
// keyword and all rules, or ip and lan ones for a numeric address) says direct; false
// for null rules. For a DNS forwarder, which knows a name but not where it will lead.
bool dk_rules_name_is_direct(const dk_rules* rules, std::string_view name);

// Each rule in order, as parsed: its action, kind and value (the domain or keyword in
// lower case, the prefix as "address/length", the ports as "N-M", empty for lan and
// all). Stops early when `visit` returns false.
template <class Visit>
void dk_rules_each(const dk_rules* rules, Visit&& visit);

// What dk_rules_each walks; part of the module, not for other callers.
struct dk_rule_view {
    dk_rule_action action;
    dk_rule_kind kind;
    std::string value;
};
bool dk_rules_view(const dk_rules* rules, size_t index, dk_rule_view* out);

template <class Visit>
void dk_rules_each(const dk_rules* rules, Visit&& visit) {
    dk_rule_view view;
    for (size_t i = 0; dk_rules_view(rules, i, &view); ++i) {
        if (!visit(view)) return;
    }
}
