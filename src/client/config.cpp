/*
 * Turns the lines of the "[drelk-client]" INI section into a dk_client_config.
 * dk_client_config_handler is called once per key: it checks the value with the shared helpers
 * (host:port splitting, duration parsing, server and forward word splitting) and stores it, or
 * logs an ERR line and returns 0. A server line may come before the section's psk or obfs, so
 * dk_client_config_finish must run after the last line to fill in servers that named neither.
 * dk_client_config_check then refuses settings that only make sense together. A rule line is
 * compiled into a throwaway rule set so that a bad rule fails while the file is parsed, but only
 * its text is kept.
 */
#include "client/config.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/io.h"
#include "client/rules.h"
#include "log/log.h"

namespace {

constexpr const char* kTag = "client_main";
// Keys of any other section are passed over by the handler without being stored.
constexpr const char* kSection = "drelk-client";

// "listen target": two words separated by blanks, nothing else.
bool split_forward(const char* value, dk_client_forward* out) {
    std::string text(value);
    const size_t first_end = text.find_first_of(" \t");
    if (first_end == std::string::npos) return false;
    const size_t second = text.find_first_not_of(" \t", first_end);
    if (second == std::string::npos) return false;
    const size_t second_end = text.find_first_of(" \t", second);
    // Blanks after the target are allowed; a third word is not.
    if (second_end != std::string::npos && text.find_first_not_of(" \t", second_end) != std::string::npos) return false;
    const std::string listen = text.substr(0, first_end);
    const std::string target =
        text.substr(second, second_end == std::string::npos ? std::string::npos : second_end - second);
    dk_client_forward forward;
    // Only the listen side may have port 0, which lets the system pick a port; the target needs a
    // real port.
    if (dk_client_split_host_port(listen.c_str(), true, &forward.listen_host, &forward.listen_port) != 0) return false;
    if (dk_client_split_host_port(target.c_str(), false, &forward.target_host, &forward.target_port) != 0) return false;
    if (forward.target_host.size() > 255) return false;
    *out = std::move(forward);
    return true;
}

// "host:port" followed by optional "psk=WORD" and "obfs=http|off" words.
bool split_server(const char* value, dk_client_server_config* out) {
    // Example: "vpn.example:7177 psk=abc obfs=http" splits into three words. The first is the
    // address and the others set psk and obfs. Any word in any order is refused unless it is one
    // of those two.
    const std::string text(value);
    std::vector<std::string> words;
    // When the last word runs to the end, at becomes npos, and find_first_not_of from npos returns
    // npos, which ends the loop.
    for (size_t at = text.find_first_not_of(" \t"); at != std::string::npos; at = text.find_first_not_of(" \t", at)) {
        const size_t end = text.find_first_of(" \t", at);
        words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    if (words.empty()) return false;
    dk_client_server_config server;
    if (dk_client_split_host_port(words[0].c_str(), false, &server.host, &server.port) != 0) return false;
    if (server.host.size() > 255) return false;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        // "psk=" with nothing after it is refused, and so is a second psk word: both fall through
        // to the final else.
        if (word.rfind("psk=", 0) == 0 && word.size() > 4 && !server.has_psk) {
            server.psk = word.substr(4);
            server.has_psk = true;
        } else if ((word == "obfs=http" || word == "obfs=off") && !server.has_obfs) {
            server.obfs = word == "obfs=http" ? DK_OBFS_TYPE_HTTP : DK_OBFS_TYPE_NONE;
            server.has_obfs = true;
        } else {
            return false;
        }
    }
    *out = std::move(server);
    return true;
}

}  // namespace

// Examples: "0.5" → 500 ms, "2s" → 2000 ms, "250ms" → 250 ms, while "0.004" gives 4 ms and is
// refused because it is under 10 ms.
int dk_client_parse_duration(const char* value, uint64_t* ms) {
    constexpr double kMinMs = 10;
    constexpr double kMaxMs = 86400.0 * 1000;
    errno = 0;
    char* end = nullptr;
    const double number = std::strtod(value, &end);
    // !(number >= 0) refuses negative values and also NaN, which fails every comparison. Infinity
    // gets through here but fails the range check below.
    if (end == value || errno == ERANGE || !(number >= 0)) return -1;
    double scale = 1000;
    if (std::strcmp(end, "ms") == 0) {
        scale = 1;
    } else if (*end != '\0' && std::strcmp(end, "s") != 0) {
        return -1;
    }
    const double result = number * scale;
    if (result < kMinMs || result > kMaxMs) return -1;
    *ms = static_cast<uint64_t>(result + 0.5);
    return 0;
}

void dk_client_config_finish(dk_client_config* config) {
    for (dk_client_server_config& server : config->servers) {
        // The has_ flags, not the values, decide, so a server that gave its own psk or obfs keeps
        // it even when it equals the section's.
        if (!server.has_psk) server.psk = config->psk;
        if (!server.has_obfs) server.obfs = config->obfs;
    }
}

// Example: "[::1]:1080" splits at its last colon into "::1" and 1080. An unbracketed "::1:53" also
// works, because the split uses the last colon.
int dk_client_split_host_port(const char* value, bool allow_zero, std::string* host, uint16_t* port) {
    const size_t length = std::strlen(value);
    const char* colon = std::strrchr(value, ':');
    // Refuses text with no colon, an empty host before the colon, or an empty port after it.
    if (colon == nullptr || colon == value || colon == value + length - 1) return -1;
    std::string h(value, static_cast<size_t>(colon - value));
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h.empty()) return -1;
    const char* digits = colon + 1;
    // Only digits are allowed, so signs, blanks and suffixes are refused before strtol sees them.
    for (const char* c = digits; *c != '\0'; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) return -1;
    }
    errno = 0;
    const long number = std::strtol(digits, nullptr, 10);
    // A very long digit string sets ERANGE or goes past 65535. Port 0 passes only with allow_zero.
    if (errno == ERANGE || number > 65535 || number < (allow_zero ? 0 : 1)) return -1;
    *host = std::move(h);
    *port = static_cast<uint16_t>(number);
    return 0;
}

bool dk_client_config_check(const dk_client_config& config) {
    // Pairs of pointers to members let one loop check both credential pairs and name the right
    // keys in the log line.
    static const struct {
        const std::string dk_client_config::*user;
        const std::string dk_client_config::*pass;
        const char* user_name;
        const char* pass_name;
    } kPairs[] = {
        {&dk_client_config::socks_user, &dk_client_config::socks_pass, "socks_user", "socks_pass"},
        {&dk_client_config::http_user, &dk_client_config::http_pass, "http_user", "http_pass"},
    };
    for (const auto& pair : kPairs) {
        // An error only when exactly one of the pair is empty; two empty values mean no
        // credentials are asked.
        if ((config.*pair.user).empty() != (config.*pair.pass).empty()) {
            dk_log(kTag, DK_LOG_ERR, "Parameters '%s' and '%s' must be given together.", pair.user_name,
                   pair.pass_name);
            return false;
        }
    }
    if (config.dns_enabled && config.dns_upstream_host.empty()) {
        dk_log(kTag, DK_LOG_ERR, "Parameter 'dns_upstream' must be provided with 'dns'.");
        return false;
    }
    return true;
}

int dk_client_config_handler(void* user, const char* section, const char* name, const char* value) {
    auto* config = static_cast<dk_client_config*>(user);
    // Returning 1 accepts a line of another section without storing it.
    if (std::strcmp(section, kSection) != 0) return 1;

    if (std::strcmp(name, "server") == 0) {
        dk_client_server_config server;
        if (!split_server(value, &server)) {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'server' should be like example.com:7177 [psk=...] [obfs=http|off]");
            return 0;
        }
        config->servers.push_back(std::move(server));
    } else if (std::strcmp(name, "check_interval") == 0 || std::strcmp(name, "check_timeout") == 0 ||
               std::strcmp(name, "http_idle_timeout") == 0 || std::strcmp(name, "socks_handshake_timeout") == 0) {
        // Picks which of the four duration fields this key fills. dk_client_parse_duration writes
        // only on success, so a rejected value keeps the default or the earlier value.
        uint64_t* target = std::strcmp(name, "check_interval") == 0      ? &config->check_interval_ms
                           : std::strcmp(name, "check_timeout") == 0     ? &config->check_timeout_ms
                           : std::strcmp(name, "http_idle_timeout") == 0 ? &config->http_idle_ms
                                                                         : &config->socks_handshake_ms;
        if (dk_client_parse_duration(value, target) != 0) {
            dk_log(kTag, DK_LOG_ERR, "Parameter '%s' should be seconds like 10 or 0.5, or milliseconds like 250ms",
                   name);
            return 0;
        }
    } else if (std::strcmp(name, "psk") == 0) {
        config->psk = value;
    } else if (std::strcmp(name, "obfs") == 0) {
        if (std::strcmp(value, "http") == 0) {
            config->obfs = DK_OBFS_TYPE_HTTP;
        } else if (std::strcmp(value, "off") == 0) {
            config->obfs = DK_OBFS_TYPE_NONE;
        } else {
            dk_log(kTag, DK_LOG_ERR, "Unknown obfs type: %s", value);
            return 0;
        }
    } else if (std::strcmp(name, "socks") == 0) {
        // "off" keeps the earlier host and port; only the enabled flag changes.
        if (std::strcmp(value, "off") == 0) {
            config->socks_enabled = false;
        } else if (dk_client_split_host_port(value, true, &config->socks_host, &config->socks_port) == 0) {
            config->socks_enabled = true;
        } else {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'socks' should be like 127.0.0.1:1080 or off");
            return 0;
        }
    } else if (std::strcmp(name, "http") == 0) {
        if (std::strcmp(value, "off") == 0) {
            config->http_enabled = false;
        } else if (dk_client_split_host_port(value, true, &config->http_host, &config->http_port) == 0) {
            config->http_enabled = true;
        } else {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'http' should be like 127.0.0.1:8118 or off");
            return 0;
        }
    } else if (std::strcmp(name, "socks_user") == 0 || std::strcmp(name, "socks_pass") == 0) {
        // RFC 1929 carries each in at most 255 bytes.
        if (std::strlen(value) > 255) {
            dk_log(kTag, DK_LOG_ERR, "Parameter '%s' is longer than 255 bytes", name);
            return 0;
        }
        std::string& field = std::strcmp(name, "socks_user") == 0 ? config->socks_user : config->socks_pass;
        field = value;
    } else if (std::strcmp(name, "http_user") == 0) {
        // Basic credentials are "user:password": the name cannot hold a colon.
        if (std::strchr(value, ':') != nullptr) {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'http_user' cannot contain ':'");
            return 0;
        }
        config->http_user = value;
    } else if (std::strcmp(name, "http_pass") == 0) {
        config->http_pass = value;
    } else if (std::strcmp(name, "forward") == 0) {
        dk_client_forward forward;
        if (!split_forward(value, &forward)) {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'forward' should be like 127.0.0.1:9000 example.com:22");
            return 0;
        }
        config->forwards.push_back(std::move(forward));
    } else if (std::strcmp(name, "rule") == 0) {
        // The compiled set is thrown away at once. The check only proves the line is valid, and
        // the text is kept for dk_client_rules_load.
        dk_rules_ptr check = dk_rules_new();
        // The message used when dk_rules_new returns null; otherwise dk_rules_add is expected to
        // set it.
        const char* error = "out of memory";
        if (check == nullptr || dk_rules_add(check.get(), value, &error) != 0) {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'rule' should be like direct domain:example.com (%s)", error);
            return 0;
        }
        config->rules.push_back({false, value});
    } else if (std::strcmp(name, "rules_file") == 0) {
        // The file is not opened here, so a path that cannot be read shows up only when the rules
        // are loaded.
        if (*value == '\0') {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'rules_file' should be a path");
            return 0;
        }
        config->rules.push_back({true, value});
    } else if (std::strcmp(name, "rules_resolve") == 0) {
        if (std::strcmp(value, "yes") != 0 && std::strcmp(value, "no") != 0) {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'rules_resolve' should be yes or no");
            return 0;
        }
        config->rules_resolve = std::strcmp(value, "yes") == 0;
    } else if (std::strcmp(name, "max_unfinished_handshakes") == 0 ||
               std::strcmp(name, "max_unfinished_per_source") == 0) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long count = std::strtoull(value, &end, 10);
        // strtoull accepts a leading '-' and wraps it into a large value, so the first character
        // is tested separately. Examples: "0" and "1000001" are refused, "64" is stored.
        if (end == value || *end != '\0' || errno != 0 || count == 0 || count > 1000000 || value[0] == '-') {
            dk_log(kTag, DK_LOG_ERR, "Parameter '%s' should be a count from 1 to 1000000", name);
            return 0;
        }
        size_t& field = std::strcmp(name, "max_unfinished_handshakes") == 0 ? config->max_unfinished
                                                                            : config->max_unfinished_per_source;
        field = static_cast<size_t>(count);
    } else if (std::strcmp(name, "metrics") == 0) {
        // Unlike socks, http and dns, metrics has no "off": writing a valid address is what turns
        // it on.
        if (dk_client_split_host_port(value, true, &config->metrics_host, &config->metrics_port) != 0) {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'metrics' should be like 127.0.0.1:9178");
            return 0;
        }
        config->metrics_enabled = true;
    } else if (std::strcmp(name, "dns") == 0) {
        if (std::strcmp(value, "off") == 0) {
            config->dns_enabled = false;
        } else if (dk_client_split_host_port(value, true, &config->dns_host, &config->dns_port) == 0) {
            config->dns_enabled = true;
        } else {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'dns' should be like 127.0.0.1:5353 or off");
            return 0;
        }
    } else if (std::strcmp(name, "dns_upstream") == 0) {
        std::string host;
        uint16_t port = 0;
        // A name is allowed here because the server looks it up; port 0 is not.
        if (dk_client_split_host_port(value, false, &host, &port) != 0 || host.size() > 255) {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'dns_upstream' should be like 9.9.9.9:53");
            return 0;
        }
        config->dns_upstream_host = std::move(host);
        config->dns_upstream_port = port;
    } else if (std::strcmp(name, "dns_direct") == 0) {
        // A numeric address: a name would have to be looked up, by the forwarder itself.
        std::string host;
        uint16_t port = 0;
        sockaddr_storage numeric;
        if (dk_client_split_host_port(value, false, &host, &port) != 0 ||
            dk_client_parse_address(host.c_str(), port, &numeric) != 0) {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'dns_direct' should be a numeric address like 192.168.1.1:53");
            return 0;
        }
        config->dns_direct_host = std::move(host);
        config->dns_direct_port = port;
        config->dns_direct_enabled = true;
    } else if (std::strcmp(name, "dns_timeout") == 0) {
        if (dk_client_parse_duration(value, &config->dns_timeout_ms) != 0) {
            dk_log(kTag, DK_LOG_ERR, "Parameter '%s' should be seconds like 10 or 0.5, or milliseconds like 250ms",
                   name);
            return 0;
        }
    } else if (std::strcmp(name, "dns_max_queries") == 0) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long count = std::strtoull(value, &end, 10);
        // The same checks as the unfinished-handshake counts, with an upper limit of 65536.
        if (end == value || *end != '\0' || errno != 0 || count == 0 || count > 65536 || value[0] == '-') {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'dns_max_queries' should be a count from 1 to 65536");
            return 0;
        }
        config->dns_max_queries = static_cast<size_t>(count);
    } else {
        dk_log(kTag, DK_LOG_WARN, "Unknown key '%s' ignored", name);
        // Returns 0 like a rejected value, so inih counts the line as an error even though only a
        // warning is logged.
        return 0;
    }
    return 1;
}
