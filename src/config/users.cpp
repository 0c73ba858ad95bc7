// The [user NAME] sections: their keys, units and the checks made once the whole
// file has been read.
#include "config/users.h"

#include <ini.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "config/config.h"
#include "log/log.h"

namespace {

constexpr const char* kTag = "server_main";
constexpr const char* kUserPrefix = "user ";
constexpr size_t kUserPrefixLength = 5;
// What inih keeps of a section name (its MAX_SECTION less the terminator).
constexpr size_t kSectionKept = 49;
// Caps far above any real link or month, so the arithmetic on them cannot overflow.
constexpr uint64_t kRateMax = 1000ULL * 1000 * 1000 * 1000;        // 1 Tbit/s
constexpr uint64_t kQuotaMax = 1ULL << 60;                          // 1 EiB
constexpr long kCountMax = 1000000;

// Any word whose first letter is y, Y, t, T or 1 counts as true ("yes", "true", "1"). For an empty
// value strchr finds the terminator, so the second test is what makes "" false.
bool is_true_word(const char* value) { return std::strchr("yYtT1", value[0]) != nullptr && value[0] != '\0'; }

// A number followed by at most one unit letter from `units` (upper-cased), each
// letter worth `base` times the one before it.
bool parse_with_unit(const char* text, const char* units, uint64_t base, uint64_t max, uint64_t* out) {
    // A leading digit is required because strtoull would also take blanks and a minus sign, and
    // "-1" would wrap to a huge value.
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(text, &end, 10);
    if (errno == ERANGE) return false;
    uint64_t factor = 1;
    // The factor is `base` raised to the unit's position plus one. For example, "20M" with "KMG"
    // and base 1000 finds M at index 1, loops twice, and gives 20 * 1,000,000. A second letter, as
    // in "20MB", is refused.
    if (*end != '\0') {
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(*end)));
        const char* at = std::strchr(units, letter);
        if (letter == '\0' || at == nullptr || end[1] != '\0') return false;
        for (const char* u = units; u <= at; ++u) factor *= base;
    }
    // Dividing the cap keeps the range test itself from overflowing. For example, quota "2T" has a
    // factor of 2^40, so up to 2^20 passes. The output is written only on success.
    if (number > max / factor) return false;
    *out = number * factor;
    return true;
}

// Zero is accepted and means no limit. A sign or leading blank is refused by the digit test.
bool parse_count(const char* text, uint32_t* out) {
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || number > kCountMax) return false;
    *out = static_cast<uint32_t>(number);
    return true;
}

// The entry for `name`, made at its first sight.
dk_user_settings* user_named(dk_user_list* list, const char* name) {
    for (auto& user : list->users) {
        if (user.name == name) return &user;
    }
    list->users.emplace_back();
    list->users.back().name = name;
    return &list->users.back();
}

// Every fault is logged, but only the first is kept, and that is the one dk_user_list_check
// reports.
void note_error(dk_user_list* list, std::string text) {
    dk_log(kTag, DK_LOG_ERR, "%s", text.c_str());
    if (list->error.empty()) list->error = std::move(text);
}

// Reading the file line by line lets the loader see each section header as it is
// written, before inih cuts it.
struct line_reader {
    FILE* file;
    // Null when the loader collects no users; headers then pass unexamined.
    dk_user_list* users;
};

// Has fgets' shape so inih can use it as its stream reader. Every line is returned untouched;
// headers are only inspected.
char* read_line(char* str, int num, void* stream) {
    auto* reader = static_cast<line_reader*>(stream);
    char* line = std::fgets(str, num, reader->file);
    if (line == nullptr || reader->users == nullptr) return line;
    const char* at = line;
    while (*at == ' ' || *at == '\t') ++at;
    if (*at != '[') return line;
    const char* close = std::strchr(at, ']');
    if (close == nullptr) return line;
    const std::string section(at + 1, close);
    if (section.compare(0, kUserPrefixLength, kUserPrefix) != 0) return line;
    const std::string name = section.substr(kUserPrefixLength);
    // inih cuts a longer header to 49 bytes, and the cut name could otherwise pass as a different,
    // valid user.
    if (section.size() > kSectionKept || !dk_user_name_valid(name.c_str())) {
        note_error(reader->users, "Invalid user name '" + name + "'");
        return line;
    }
    // A section without any key still names a user, who then lacks a psk.
    user_named(reader->users, name.c_str());
    return line;
}

}  // namespace

// "default" is refused because the key of [drelk-server] is counted under that name.
bool dk_user_name_valid(const char* name) {
    const size_t length = std::strlen(name);
    if (length == 0 || length > DK_USER_NAME_MAX || std::strcmp(name, DK_DEFAULT_USER) == 0) return false;
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

bool dk_parse_rate(const char* text, uint64_t* bits_per_second) {
    return parse_with_unit(text, "KMG", 1000, kRateMax, bits_per_second);
}

bool dk_parse_quota(const char* text, uint64_t* bytes) { return parse_with_unit(text, "KMGT", 1024, kQuotaMax, bytes); }

int dk_user_config_line(dk_user_list* list, const char* name_part, const char* key, const char* value) {
    if (!dk_user_name_valid(name_part)) {
        // The loader's reader has said so already when it saw the header.
        if (list->error.empty()) note_error(list, std::string("Invalid user name '") + name_part + "'");
        return 0;
    }
    dk_user_settings* user = user_named(list, name_part);
    if (std::strcmp(key, "psk") == 0) {
        if (value[0] == '\0') {
            dk_log(kTag, DK_LOG_ERR, "User '%s': parameter 'psk' must not be empty", name_part);
            return 0;
        }
        // Stored as given; clashes with other keys are found only in dk_user_list_check.
        user->psk = value;
        return 1;
    }
    if (std::strcmp(key, "rate") == 0) {
        // On a rejected value the previous rate stays, since the parser writes nothing then.
        if (!dk_parse_rate(value, &user->rate_bps)) {
            dk_log(kTag, DK_LOG_ERR, "User '%s': parameter 'rate' should be like 20M (bits per second)", name_part);
            return 0;
        }
        return 1;
    }
    if (std::strcmp(key, "quota") == 0) {
        if (!dk_parse_quota(value, &user->quota_bytes)) {
            dk_log(kTag, DK_LOG_ERR, "User '%s': parameter 'quota' should be like 100G (bytes per month)", name_part);
            return 0;
        }
        return 1;
    }
    if (std::strcmp(key, "max_tunnels") == 0 || std::strcmp(key, "max_addresses") == 0) {
        // The fifth character is 't' in "max_tunnels" and 'a' in "max_addresses".
        uint32_t* field = key[4] == 't' ? &user->max_tunnels : &user->max_addresses;
        if (!parse_count(value, field)) {
            dk_log(kTag, DK_LOG_ERR, "User '%s': parameter '%s' should be a number from 0 to %ld", name_part, key,
                   kCountMax);
            return 0;
        }
        return 1;
    }
    if (std::strcmp(key, "listen") == 0) {
        char host[DK_LISTEN_HOST_SIZE];
        uint16_t port = 0;
        if (dk_split_listen(value, host, &port) != 0) {
            dk_log(kTag, DK_LOG_ERR, "User '%s': parameter 'listen' should be like 0.0.0.0:8389", name_part);
            return 0;
        }
        user->listen = value;
        return 1;
    }
    if (std::strcmp(key, "enabled") == 0) {
        // Any other first character, or an empty value, disables the user.
        user->enabled = is_true_word(value);
        return 1;
    }
    // Unknown keys are accepted without a word.
    return 1;
}

std::string dk_user_list_check(const dk_user_list& list, const char* main_psk) {
    // The first recorded fault takes precedence over the key and port checks below.
    if (!list.error.empty()) return list.error;
    std::unordered_map<std::string, const std::string*> owners;
    if (main_psk != nullptr && main_psk[0] != '\0') {
        // No user can be named "[drelk-server]" because '[' fails dk_user_name_valid. Comparing
        // against this text therefore identifies the main key.
        static const std::string kMain = "[drelk-server]";
        owners.emplace(main_psk, &kMain);
    }
    for (const auto& user : list.users) {
        if (user.psk.empty()) return "User '" + user.name + "' has no psk";
        // The map holds pointers to names in `list`, which is const here, so they stay valid for
        // the whole check.
        auto [at, fresh] = owners.emplace(user.psk, &user.name);
        if (!fresh) {
            const std::string& other = *at->second;
            if (other == "[drelk-server]") return "User '" + user.name + "' has the same psk as [drelk-server]";
            return "Users '" + other + "' and '" + user.name + "' have the same psk";
        }
    }
    std::unordered_map<std::string, const std::string*> ports;
    // Counts users served on the main port. Each one costs a key derivation per stranger.
    size_t sharing = 0;
    for (const auto& user : list.users) {
        if (user.listen.empty()) {
            ++sharing;
            continue;
        }
        auto [at, fresh] = ports.emplace(user.listen, &user.name);
        if (!fresh) return "Users '" + *at->second + "' and '" + user.name + "' have the same listen";
    }
    if (sharing > DK_USERS_PER_PORT_MAX) {
        return "At most " + std::to_string(DK_USERS_PER_PORT_MAX) + " users share the listening port";
    }
    return {};
}

int dk_config_load(const char* path, dk_config* config, dk_user_list* users) {
    std::unique_ptr<FILE, int (*)(FILE*)> file{std::fopen(path, "r"), std::fclose};
    if (!file) return -1;
    // The handler sends user sections here only during this parse. The pointer is cleared
    // afterwards so `config` does not keep it.
    config->users = users;
    line_reader reader{file.get(), users};
    // read_line is passed as the reader so headers are checked before inih cuts them. The file is
    // closed by `file` on return.
    const int rc = ini_parse_stream(read_line, &reader, dk_config_handler, config);
    config->users = nullptr;
    return rc;
}
