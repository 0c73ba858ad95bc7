/*
 * Generates a proxy auto-config script whose FindProxyForURL follows the client's rules in their
 * order: each rule becomes a check that returns "DIRECT" or the proxy string P, and a request that
 * no rule matches goes to P. The script's prelude classifies the host as an IPv4 literal, an IPv6
 * literal or a name and derives the port. Rule values enter the script through js_string, and IPv4
 * ranges enter through v4_net as isInNet arguments.
 */
#include "client/pac.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A string literal for the script; rule values hold no quote or backslash, but a
// keyword may hold any byte.
std::string js_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        // Quotes, backslashes, control bytes and bytes from 0x7f up become \x escapes, so a"b
        // becomes "a\x22b" and the literal stays plain ASCII.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// "a.b.c.d/len" as isInNet's address and mask.
bool v4_net(const std::string& cidr, std::string* address, std::string* mask) {
    const size_t slash = cidr.find('/');
    // Only a value with a slash and no colon is read as an IPv4 range; for any other value the
    // caller decides.
    if (slash == std::string::npos || cidr.find(':') != std::string::npos) return false;
    const unsigned length = static_cast<unsigned>(std::stoul(cidr.substr(slash + 1)));
    // The prefix length becomes leading one bits, so /12 gives the mask 255.240.0.0. A length of 0
    // is taken apart because shifting a 32-bit value by 32 is undefined.
    const uint32_t bits = length == 0 ? 0 : ~0U << (32 - length);
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bits >> 24, bits >> 16 & 255, bits >> 8 & 255, bits & 255);
    *address = cidr.substr(0, slash);
    *mask = text;
    return true;
}

constexpr const char* kLanNets[][2] = {
    {"127.0.0.0", "255.0.0.0"},   {"10.0.0.0", "255.0.0.0"},      {"172.16.0.0", "255.240.0.0"},
    {"192.168.0.0", "255.255.0.0"}, {"169.254.0.0", "255.255.0.0"}, {"100.64.0.0", "255.192.0.0"},
};

}  // namespace

std::string dk_client_pac(const dk_rules* rules, const std::string& proxy) {
    // under() tests the host and each suffix after a dot, so a.b.com tries a.b.com, b.com and com.
    // The loop stops when indexOf gives -1, since -1 + 1 is 0 and 0 || -1 is -1. Address literals
    // never enter the loop. The port is the URL's explicit one, or 443 for https and wss, else 80.
    std::string out =
        "// drelk-client: generated from its rules.\n"
        "function FindProxyForURL(url, host) {\n"
        "  var P = " + js_string(proxy) + ";\n"
        "  host = host.toLowerCase();\n"
        "  if (host.charAt(0) == \"[\") host = host.substring(1, host.length - 1);\n"
        "  var v4 = /^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$/.test(host);\n"
        "  var v6 = host.indexOf(\":\") >= 0;\n"
        "  var name = !v4 && !v6;\n"
        "  var m = /^([a-z0-9+.-]+):\\/\\/(?:[^@\\/]*@)?(?:\\[[^\\]]*\\]|[^:\\/]*)(?::([0-9]+))?/i.exec(url);\n"
        "  var port = m && m[2] ? parseInt(m[2], 10) :\n"
        "      (m && (m[1].toLowerCase() == \"https\" || m[1].toLowerCase() == \"wss\") ? 443 : 80);\n"
        "  function under(table) {\n"
        "    for (var at = name ? 0 : -1; at >= 0; at = host.indexOf(\".\", at) + 1 || -1) {\n"
        "      if (table.hasOwnProperty(host.substring(at))) return true;\n"
        "    }\n"
        "    return false;\n"
        "  }\n";
    // Without rules, every request goes through the proxy.
    if (rules == nullptr) return out + "  return P;\n}\n";
    // A run of consecutive domain rules with one answer shares a single table, so one suffix walk
    // serves all of them.
    std::string domains;  // a run of domain rules of one answer, emitted as one table
    std::string run_answer;
    const auto flush = [&] {
        if (domains.empty()) return;
        out += "  if (under({" + domains + "})) return " + run_answer + ";\n";
        domains.clear();
    };
    dk_rules_each(rules, [&](const dk_rule_view& rule) {
        const bool direct = rule.action == DK_RULE_DIRECT;
        const std::string answer = direct ? "\"DIRECT\"" : "P";
        // Any other kind, or a domain with another answer, flushes the run first; the checks then
        // keep the rules' order, and the first match wins.
        if (rule.kind != DK_RULE_DOMAIN || answer != run_answer) flush();
        switch (rule.kind) {
            case DK_RULE_DOMAIN:
                run_answer = answer;
                domains += (domains.empty() ? "" : ",") + js_string(rule.value) + ":1";
                break;
            case DK_RULE_KEYWORD:
                out += "  if (name && host.indexOf(" + js_string(rule.value) + ") >= 0) return " + answer + ";\n";
                break;
            case DK_RULE_PORT: {
                const size_t dash = rule.value.find('-');
                const std::string low = rule.value.substr(0, dash);
                const std::string high = dash == std::string::npos ? low : rule.value.substr(dash + 1);
                // A single port has no dash, so low and high are the same: 8080 gives port >= 8080
                // && port <= 8080.
                out += "  if (port >= " + low + " && port <= " + high + ") return " + answer + ";\n";
                break;
            }
            case DK_RULE_IP: {
                std::string address;
                std::string mask;
                if (v4_net(rule.value, &address, &mask)) {
                    out += "  if (v4 && isInNet(host, \"" + address + "\", \"" + mask + "\")) return " + answer + ";\n";
                } else if (!direct) {
                    out += "  if (v6) return P;\n";  // not expressed: such literals go to the proxy
                }
                break;
            }
            case DK_RULE_LAN:
                out += "  if (v4 && (";
                for (size_t i = 0; i < std::size(kLanNets); ++i) {
                    out += std::string(i ? " ||\n      " : "") + "isInNet(host, \"" + kLanNets[i][0] + "\", \"" +
                           kLanNets[i][1] + "\")";
                }
                out += ")) return " + answer + ";\n";
                if (!direct) out += "  if (v6) return P;\n";
                break;
            // A catch-all returns unconditionally, and any check emitted after it never runs.
            case DK_RULE_ALL: out += "  return " + answer + ";\n"; break;
        }
        return true;
    });
    // The last run of domain rules has no later rule to flush it.
    flush();
    return out + "  return P;\n}\n";
}
