// drelk-client's rules: a whole rules text through dk_rules_add_text, as a rules file
// is read, then every line of it through dk_rules_match as a destination name. Each
// rule taken must come back from dk_rules_each in a form that parses to itself, and
// every line is either taken or counted as bad.
#include <cstdint>
#include <string>
#include <string_view>

#include "client/rules.h"
#include "fuzz_util.h"

namespace {

// Gives the text a rule kind is written with in a rules line; for lan and all the value follows
// with no colon, and an unknown kind gives "?".
const char* kind_prefix(dk_rule_kind kind) {
    switch (kind) {
        case DK_RULE_DOMAIN: return "domain:";
        case DK_RULE_KEYWORD: return "keyword:";
        case DK_RULE_IP: return "ip:";
        case DK_RULE_PORT: return "port:";
        case DK_RULE_LAN: return "lan";
        case DK_RULE_ALL: return "all";
    }
    return "?";
}

// Counts the lines that hold anything but whitespace before a '#', which are the lines
// dk_rules_add_text must either take or count as bad; for "  # x\ndomain:a" that is 1.
size_t rule_lines(std::string_view text) {
    size_t lines = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline still counts.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        line = line.substr(0, line.find('#'));
        if (line.find_first_not_of(" \t\r\v\f") != std::string_view::npos) ++lines;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dk_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    dk_rules_ptr rules = dk_rules_new();
    size_t added = 0;
    // The return value is the bad-line count; the taken count comes back through `added`.
    const size_t bad = dk_rules_add_text(rules.get(), text, "fuzz", "fuzz", &added);
    DK_FUZZ_CHECK(added == dk_rules_count(rules.get()));
    DK_FUZZ_CHECK(added + bad == rule_lines(text));

    dk_rules_ptr again = dk_rules_new();
    dk_rules_each(rules.get(), [&](const dk_rule_view& rule) {
        // Rewrites the rule as the action name, a space, the kind prefix and the value.
        const std::string line = std::string(dk_rule_action_name(rule.action)) + " " + kind_prefix(rule.kind) + rule.value;
        const char* error = nullptr;
        DK_FUZZ_CHECK(dk_rules_add(again.get(), line, &error) == 0);
        dk_rule_view back;
        // The rule just added is the newest, at index count - 1.
        DK_FUZZ_CHECK(dk_rules_view(again.get(), dk_rules_count(again.get()) - 1, &back));
        DK_FUZZ_CHECK(back.action == rule.action && back.kind == rule.kind && back.value == rule.value);
        return true;
    });

    std::string_view rest = text;
    for (int i = 0; i < 64 && !rest.empty(); ++i) {
        const size_t end = rest.find('\n');
        const std::string_view host = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // The port differs per line and stays in range: i is below 64, so 63 * 1021 = 64323 is the
        // largest.
        const dk_rule_action action = dk_rules_match(rules.get(), host, static_cast<uint16_t>(i * 1021));
        DK_FUZZ_CHECK(action == dk_rules_match(again.get(), host, static_cast<uint16_t>(i * 1021)));
        const size_t colon = host.find(':');
        // The text after the first colon is matched too, with port 80; this result is not checked.
        if (colon != std::string_view::npos) (void)dk_rules_match(rules.get(), host.substr(colon + 1), 80);
    }
    return 0;
}
