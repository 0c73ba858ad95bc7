// The configuration file: whole INI texts through inih with dk_config_handler, each
// key's effect checked against the key table, and dk_split_listen on the raw text.
// The input is the file's text; it is NUL-terminated here (a NUL inside ends it).
#include <ini.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/users.h"
#include "fuzz_util.h"

namespace {

// How a listen value splits, worked out from the rule rather than from the code:
// the last colon with at least one character on each side, a strtol port of 1 to
// 65535, a host short enough for listen_host.
struct split_result {
    bool ok = false;
    std::string host;
    uint16_t port = 0;
};

split_result split_model(const char* value) {
    split_result result;
    const std::string text(value);
    if (text.size() < 3) return result;
    size_t colon = std::string::npos;
    for (size_t i = text.size() - 2; i >= 1; --i) {
        if (text[i] == ':') {
            colon = i;
            break;
        }
    }
    if (colon == std::string::npos) return result;
    errno = 0;
    const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    if (errno == ERANGE || port < 1 || port > 65535) return result;
    if (colon + 1 > DK_LISTEN_HOST_SIZE) return result;
    result.ok = true;
    result.host = text.substr(0, colon);
    result.port = static_cast<uint16_t>(port);
    return result;
}

// Calls dk_split_listen with poisoned outputs and compares with the model.
void check_split(const char* value) {
    char host[DK_LISTEN_HOST_SIZE];
    std::memset(host, 0x7f, sizeof host);
    uint16_t port = 4242;
    const int rc = dk_split_listen(value, host, &port);
    const split_result want = split_model(value);
    DK_FUZZ_CHECK(rc == 0 || rc == -1);
    if (!want.ok) {
        DK_FUZZ_CHECK(rc == -1);
        // Outputs are written only on success.
        DK_FUZZ_CHECK(port == 4242);
        for (char c : host) DK_FUZZ_CHECK(c == 0x7f);
        return;
    }
    DK_FUZZ_CHECK(rc == 0);
    DK_FUZZ_CHECK(port == want.port);
    DK_FUZZ_CHECK(std::memchr(host, '\0', sizeof host) != nullptr);
    DK_FUZZ_CHECK(want.host == host);
}

bool terminated(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

// Wraps the key handler: applies the line through dk_config_handler and checks that
// exactly the key's field changed, as the key table says.
int checking_handler(void* user, const char* section, const char* name, const char* value) {
    auto* config = static_cast<dk_config*>(user);
    const dk_config before = *config;
    const int rc = dk_config_handler(config, section, name, value);
    dk_config want = before;
    int want_rc = 1;

    if (std::strcmp(section, "drelk-server") == 0) {
        if (std::strcmp(name, "listen") == 0) {
            const split_result split = split_model(value);
            if (split.ok) {
                std::memset(want.listen_host, 0, sizeof want.listen_host);
                std::memcpy(want.listen_host, split.host.c_str(), split.host.size() + 1);
                want.listen_port = split.port;
            } else {
                want_rc = 0;
            }
            check_split(value);
        } else if (std::strcmp(name, "psk") == 0) {
            // inih lines are shorter than the field, so every value fits.
            DK_FUZZ_CHECK(std::strlen(value) < sizeof want.psk);
            std::memset(want.psk, 0, sizeof want.psk);
            std::memcpy(want.psk, value, std::strlen(value) + 1);
        } else if (std::strcmp(name, "ipv6") == 0) {
            want.ipv6 = std::strchr("yYtT1", value[0]) != nullptr && value[0] != '\0';
        } else if (std::strcmp(name, "obfs") == 0) {
            if (std::strcmp(value, "http") == 0) {
                want.obfs = DK_OBFS_TYPE_HTTP;
            } else if (std::strcmp(value, "off") == 0 || std::strcmp(value, "tls") == 0) {
                want.obfs = DK_OBFS_TYPE_NONE;
            } else {
                want_rc = 0;
            }
        } else if (std::strcmp(name, "block_private") == 0) {
            want.block_private = std::strchr("yYtT1", value[0]) != nullptr && value[0] != '\0';
        } else if (std::strcmp(name, "probe_reaction") == 0) {
            if (std::strcmp(value, "close") == 0) {
                want.probe_reaction = DK_PROBE_REACTION_CLOSE;
            } else if (std::strcmp(value, "drain") == 0) {
                want.probe_reaction = DK_PROBE_REACTION_DRAIN;
            } else if (std::strcmp(value, "fallback") == 0) {
                want.probe_reaction = DK_PROBE_REACTION_FALLBACK;
            } else {
                want_rc = 0;
            }
        } else if (std::strcmp(name, "fallback") == 0) {
            const split_result split = split_model(value);
            if (split.ok) {
                std::memset(want.fallback_host, 0, sizeof want.fallback_host);
                std::memcpy(want.fallback_host, split.host.c_str(), split.host.size() + 1);
                want.fallback_port = split.port;
            } else {
                want_rc = 0;
            }
        } else if (std::strcmp(name, "proxy_protocol") == 0 || std::strcmp(name, "fallback_proxy_protocol") == 0) {
            const bool listener = std::strcmp(name, "proxy_protocol") == 0;
            dk_proxy_version& field = listener ? want.proxy_protocol : want.fallback_proxy_protocol;
            if (std::strcmp(value, "off") == 0) {
                field = DK_PROXY_OFF;
            } else if (std::strcmp(value, "v1") == 0) {
                field = DK_PROXY_V1;
            } else if (std::strcmp(value, "v2") == 0) {
                field = DK_PROXY_V2;
            } else if (listener && std::strcmp(value, "any") == 0) {
                field = DK_PROXY_ANY;
            } else {
                want_rc = 0;
            }
        } else if (std::strcmp(name, "proxy_protocol_from") == 0) {
            // The list reader has a fuzz target of its own; here: all or nothing.
            dk_proxy_network networks[DK_PROXY_FROM_MAX] = {};
            const int count = dk_proxy_parse_networks(value, networks, DK_PROXY_FROM_MAX);
            if (count > 0) {
                std::memcpy(want.proxy_protocol_from, networks, sizeof networks);
                want.proxy_protocol_from_count = static_cast<uint32_t>(count);
            } else {
                want_rc = 0;
            }
        } else if (std::strcmp(name, "probe_fallback_max") == 0) {
            char* end = nullptr;
            errno = 0;
            const long number = std::strtol(value, &end, 10);
            if (end != value && *end == '\0' && errno != ERANGE && number >= 0 && number <= 1000000) {
                want.probe_fallback_max = static_cast<uint32_t>(number);
            } else {
                want_rc = 0;
            }
        } else if (std::strcmp(name, "metrics") == 0 || std::strcmp(name, "auth_log") == 0 ||
                   std::strcmp(name, "access_log") == 0 || std::strcmp(name, "state") == 0 ||
                   std::strcmp(name, "pid_file") == 0 || std::strcmp(name, "workers") == 0 ||
                   std::strcmp(name, "key_threads") == 0) {
            // Their values are checked by the config tests' tables; here the verdict is
            // the handler's own, and no field checked below may move.
            want_rc = rc;
        } else if (std::strcmp(name, "probe_drain_max") == 0) {
            // Digits only (an optional sign and leading blanks, as strtol reads them), 0 to 1,000,000.
            char* end = nullptr;
            errno = 0;
            const long number = std::strtol(value, &end, 10);
            if (end != value && *end == '\0' && errno != ERANGE && number >= 0 && number <= 1000000) {
                want.probe_drain_max = static_cast<uint32_t>(number);
            } else {
                want_rc = 0;
            }
        }
    }

    DK_FUZZ_CHECK((rc != 0) == (want_rc != 0));
    DK_FUZZ_CHECK(config->block_private == want.block_private);
    DK_FUZZ_CHECK(config->probe_reaction == want.probe_reaction);
    DK_FUZZ_CHECK(std::strcmp(config->fallback_host, want.fallback_host) == 0);
    DK_FUZZ_CHECK(config->fallback_port == want.fallback_port);
    DK_FUZZ_CHECK(config->probe_drain_max == want.probe_drain_max);
    DK_FUZZ_CHECK(config->probe_fallback_max == want.probe_fallback_max);
    DK_FUZZ_CHECK(config->proxy_protocol == want.proxy_protocol);
    DK_FUZZ_CHECK(config->fallback_proxy_protocol == want.fallback_proxy_protocol);
    DK_FUZZ_CHECK(config->proxy_protocol_from_count == want.proxy_protocol_from_count);
    DK_FUZZ_CHECK(std::memcmp(config->proxy_protocol_from, want.proxy_protocol_from,
                              sizeof want.proxy_protocol_from) == 0);
    DK_FUZZ_CHECK(terminated(config->listen_host, sizeof config->listen_host));
    DK_FUZZ_CHECK(terminated(config->psk, sizeof config->psk));
    DK_FUZZ_CHECK(std::strcmp(config->listen_host, want.listen_host) == 0);
    DK_FUZZ_CHECK(config->listen_port == want.listen_port);
    DK_FUZZ_CHECK(std::strcmp(config->psk, want.psk) == 0);
    DK_FUZZ_CHECK(config->obfs == want.obfs);
    DK_FUZZ_CHECK(config->ipv6 == want.ipv6);
    DK_FUZZ_CHECK(std::strcmp(config->config_path, before.config_path) == 0);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dk_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the input's bytes and a terminator, so reading past either is caught.
    std::vector<char> text(data, data + size);
    text.push_back('\0');

    dk_config config;
    dk_config_reset(&config);
    ini_parse_string(text.data(), checking_handler, &config);
    DK_FUZZ_CHECK(config.listen_port != 0);

    // The handler's plain use, as start-up makes it.
    dk_config plain;
    dk_config_reset(&plain);
    ini_parse_string(text.data(), dk_config_handler, &plain);
    DK_FUZZ_CHECK(std::strcmp(plain.listen_host, config.listen_host) == 0 && plain.listen_port == config.listen_port);
    DK_FUZZ_CHECK(std::strcmp(plain.psk, config.psk) == 0);

    // With a user list, as the loader reads the file: the [user NAME] sections and
    // their keys, then the checks made at start-up and reload.
    dk_config with_users;
    dk_config_reset(&with_users);
    dk_user_list users;
    with_users.users = &users;
    ini_parse_string(text.data(), dk_config_handler, &with_users);
    DK_FUZZ_CHECK(std::strcmp(with_users.psk, plain.psk) == 0);
    const std::string problem = dk_user_list_check(users, with_users.psk);
    for (const auto& user : users.users) {
        DK_FUZZ_CHECK(dk_user_name_valid(user.name.c_str()));
        DK_FUZZ_CHECK(user.rate_bps <= 1000ull * 1000 * 1000 * 1000);
        DK_FUZZ_CHECK(user.quota_bytes <= 1ull << 60);
        // A user without a key never passes the checks.
        if (user.psk.empty()) DK_FUZZ_CHECK(!problem.empty());
        // A port of its own is kept only when it can be opened as the main one is.
        char host[DK_LISTEN_HOST_SIZE];
        uint16_t port = 0;
        if (!user.listen.empty()) DK_FUZZ_CHECK(dk_split_listen(user.listen.c_str(), host, &port) == 0);
    }
    if (!users.error.empty()) DK_FUZZ_CHECK(problem == users.error);
    const auto sharing = std::count_if(users.users.begin(), users.users.end(),
                                       [](const dk_user_settings& user) { return user.listen.empty(); });
    if (static_cast<size_t>(sharing) > DK_USERS_PER_PORT_MAX) DK_FUZZ_CHECK(!problem.empty());

    check_split(text.data());
    return 0;
}
