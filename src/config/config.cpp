#include "config/config.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/users.h"
#include "log/log.h"

namespace {

constexpr const char* kTag = "server_main";
constexpr const char* kSection = "drelk-server";
// Each draining connection holds a descriptor: beyond a million the open-file limit binds first.
constexpr long kProbeDrainMaxLimit = 1000000;

// Copies `src` into `dst` (capacity `size`); false when it does not fit.
bool copy_text(char* dst, size_t size, const char* src, size_t length) {
    if (length >= size) return false;
    std::memcpy(dst, src, length);
    dst[length] = '\0';
    return true;
}

bool is_true_word(const char* value) {
    switch (value[0]) {
        case 'y':
        case 'Y':
        case 't':
        case 'T':
        case '1': return true;
        default: return false;
    }
}

constexpr dk_config kDefaults = {
    .config_path = "drelk-server.conf",
    .listen_host = "0.0.0.0",
    .listen_port = 7177,
    .psk = "",
    .obfs = DK_OBFS_TYPE_NONE,
    .ipv6 = false,
    .block_private = false,
    .probe_reaction = DK_PROBE_REACTION_CLOSE,
    .fallback_host = "",
    .fallback_port = 0,
    .probe_drain_max = 1024,
    .probe_fallback_max = 1024,
    .fallback_proxy_protocol = DK_PROXY_OFF,
    .proxy_protocol = DK_PROXY_OFF,
    .proxy_protocol_from_count = 0,
    .proxy_protocol_from = {},
    .metrics_host = "",
    .metrics_port = 0,
    .auth_log = false,
    .access_log = false,
    .state_path = "",
    .pid_file = "",
    .users = nullptr,
    .workers = 1,
    .key_threads = 0,
};

// The CPUs this process may run on (its affinity mask, which taskset and cgroup
// cpusets narrow), at least 1 and at most DK_WORKERS_MAX.
uint32_t usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    if (count < 1) return 1;
    return static_cast<uint32_t>(count) < DK_WORKERS_MAX ? static_cast<uint32_t>(count) : DK_WORKERS_MAX;
}

// The PROXY protocol keys: 1 accepted, 0 refused (after an ERR line), -1 not one of them.
int proxy_protocol_key(dk_config* config, const char* name, const char* value) {
    if (std::strcmp(name, "proxy_protocol") == 0 || std::strcmp(name, "fallback_proxy_protocol") == 0) {
        const bool listener = std::strcmp(name, "proxy_protocol") == 0;
        dk_proxy_version version = DK_PROXY_OFF;
        if (std::strcmp(value, "v1") == 0) {
            version = DK_PROXY_V1;
        } else if (std::strcmp(value, "v2") == 0) {
            version = DK_PROXY_V2;
        } else if (listener && std::strcmp(value, "any") == 0) {
            version = DK_PROXY_ANY;
        } else if (std::strcmp(value, "off") != 0) {
            dk_log(kTag, DK_LOG_ERR, "Parameter '%s' should be %s", name,
                   listener ? "off, v1, v2 or any" : "off, v1 or v2");
            return 0;
        }
        (listener ? config->proxy_protocol : config->fallback_proxy_protocol) = version;
        return 1;
    }
    if (std::strcmp(name, "proxy_protocol_from") == 0) {
        dk_proxy_network networks[DK_PROXY_FROM_MAX] = {};
        const int count = dk_proxy_parse_networks(value, networks, DK_PROXY_FROM_MAX);
        if (count < 0) {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'proxy_protocol_from' should be like 10.0.0.0/8, ::1 (at most %zu)",
                   DK_PROXY_FROM_MAX);
            return 0;
        }
        std::memcpy(config->proxy_protocol_from, networks, sizeof networks);
        config->proxy_protocol_from_count = static_cast<uint32_t>(count);
        return 1;
    }
    if (std::strcmp(name, "probe_fallback_max") == 0) {
        char* end = nullptr;
        errno = 0;
        long number = std::strtol(value, &end, 10);
        if (end == value || *end != '\0' || errno == ERANGE || number < 0 || number > kProbeDrainMaxLimit) {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'probe_fallback_max' should be a number from 0 to %ld",
                   kProbeDrainMaxLimit);
            return 0;
        }
        config->probe_fallback_max = static_cast<uint32_t>(number);
        return 1;
    }
    return -1;
}

// "host:port" with a numeric port from 0 to 65535 (0: the system picks one).
// False when malformed; outputs are written only on success.
bool split_metrics_address(const char* value, char* host, uint16_t* port) {
    const char* colon = std::strrchr(value, ':');
    if (colon == nullptr || colon == value || colon[1] == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(colon + 1, &end, 10);
    if (*end != '\0' || errno == ERANGE || number < 0 || number > 65535 || colon[1] == '-' || colon[1] == '+') {
        return false;
    }
    size_t length = static_cast<size_t>(colon - value);
    // "[v6]:port" loses its brackets.
    if (value[0] == '[' && colon[-1] == ']') {
        ++value;
        length -= 2;
    }
    if (length == 0 || !copy_text(host, DK_LISTEN_HOST_SIZE, value, length)) return false;
    *port = static_cast<uint16_t>(number);
    return true;
}

}  // namespace

dk_config g_config = kDefaults;

void dk_config_reset(dk_config* config) { *config = kDefaults; }

int dk_split_listen(const char* value, char* host, uint16_t* port) {
    const size_t length = std::strlen(value);
    if (length < 3) return -1;

    // The last colon that leaves at least one character on each side; an IPv6
    // host keeps its own colons because only the last one counts.
    size_t colon = 0;
    for (size_t i = length - 2; i >= 1; --i) {
        if (value[i] == ':') {
            colon = i;
            break;
        }
    }
    if (colon == 0) return -1;

    // strtol semantics on purpose: leading blanks and a sign are read, trailing
    // junk is ignored, and an out-of-range number saturates and is refused below.
    errno = 0;
    long number = std::strtol(value + colon + 1, nullptr, 10);
    if (errno == ERANGE || number < 1 || number > 65535) return -1;

    if (colon >= DK_LISTEN_HOST_SIZE) return -1;
    std::memcpy(host, value, colon);
    host[colon] = '\0';
    *port = static_cast<uint16_t>(number);
    return 0;
}

int dk_config_handler(void* user, const char* section, const char* name, const char* value) {
    dk_config* config = user != nullptr ? static_cast<dk_config*>(user) : &g_config;
    // Several users: their sections, and the keys of [drelk-server] that go with them.
    if (std::strncmp(section, "user ", 5) == 0) {
        return config->users != nullptr ? dk_user_config_line(config->users, section + 5, name, value) : 1;
    }
    if (std::strcmp(section, kSection) == 0 && (std::strcmp(name, "state") == 0 || std::strcmp(name, "pid_file") == 0)) {
        char* field = name[0] == 's' ? config->state_path : config->pid_file;
        if (!copy_text(field, DK_CONFIG_PATH_SIZE, value, std::strlen(value))) return 0;
        return 1;
    }

    // Keys outside our section (and before any section) are someone else's business.
    if (std::strcmp(section, kSection) != 0) return 1;
    if (const int handled = proxy_protocol_key(config, name, value); handled >= 0) return handled;

    if (std::strcmp(name, "listen") == 0) {
        char host[DK_LISTEN_HOST_SIZE];
        uint16_t port = 0;
        if (dk_split_listen(value, host, &port) != 0) {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'listen' should be like 0.0.0.0:3000");
            return 0;
        }
        std::memcpy(config->listen_host, host, sizeof host);
        config->listen_port = port;
        return 1;
    }
    if (std::strcmp(name, "psk") == 0) {
        // A line is shorter than the field, so this only fails for a caller that
        // bypasses the INI reader; the previous PSK then stays.
        return copy_text(config->psk, sizeof config->psk, value, std::strlen(value)) ? 1 : 0;
    }
    if (std::strcmp(name, "ipv6") == 0) {
        config->ipv6 = is_true_word(value);
        return 1;
    }
    if (std::strcmp(name, "block_private") == 0) {
        config->block_private = is_true_word(value);
        return 1;
    }
    if (std::strcmp(name, "obfs") == 0) {
        if (std::strcmp(value, "http") == 0) {
            config->obfs = DK_OBFS_TYPE_HTTP;
        } else if (std::strcmp(value, "off") == 0 || std::strcmp(value, "tls") == 0) {
            // "tls" names no disguise of its own: older files carry it and mean "none".
            config->obfs = DK_OBFS_TYPE_NONE;
        } else {
            dk_log(kTag, DK_LOG_ERR, "Unknown obfs type: %s", value);
            return 0;
        }
        return 1;
    }
    if (std::strcmp(name, "probe_reaction") == 0) {
        if (std::strcmp(value, "close") == 0) {
            config->probe_reaction = DK_PROBE_REACTION_CLOSE;
        } else if (std::strcmp(value, "drain") == 0) {
            config->probe_reaction = DK_PROBE_REACTION_DRAIN;
        } else if (std::strcmp(value, "fallback") == 0) {
            config->probe_reaction = DK_PROBE_REACTION_FALLBACK;
        } else {
            dk_log(kTag, DK_LOG_ERR, "Unknown probe_reaction: %s", value);
            return 0;
        }
        return 1;
    }
    if (std::strcmp(name, "fallback") == 0) {
        char host[DK_LISTEN_HOST_SIZE];
        uint16_t port = 0;
        if (dk_split_listen(value, host, &port) != 0) {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'fallback' should be like 127.0.0.1:8080");
            return 0;
        }
        std::memcpy(config->fallback_host, host, sizeof host);
        config->fallback_port = port;
        return 1;
    }
    if (std::strcmp(name, "probe_drain_max") == 0) {
        char* end = nullptr;
        errno = 0;
        long number = std::strtol(value, &end, 10);
        if (end == value || *end != '\0' || errno == ERANGE || number < 0 || number > kProbeDrainMaxLimit) {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'probe_drain_max' should be a number from 0 to %ld",
                   kProbeDrainMaxLimit);
            return 0;
        }
        config->probe_drain_max = static_cast<uint32_t>(number);
        return 1;
    }
    // Metrics endpoint and the operator's log lines.
    if (std::strcmp(name, "metrics") == 0) {
        if (!split_metrics_address(value, config->metrics_host, &config->metrics_port)) {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'metrics' should be like 127.0.0.1:9177");
            return 0;
        }
        return 1;
    }
    if (std::strcmp(name, "auth_log") == 0) {
        config->auth_log = is_true_word(value);
        return 1;
    }
    if (std::strcmp(name, "access_log") == 0) {
        config->access_log = is_true_word(value);
        return 1;
    }
    if (std::strcmp(name, "workers") == 0) {
        if (std::strcmp(value, "auto") == 0) {
            config->workers = usable_cpus();
            return 1;
        }
        char* end = nullptr;
        errno = 0;
        long number = std::strtol(value, &end, 10);
        if (end == value || *end != '\0' || errno == ERANGE || number < 1 || number > static_cast<long>(DK_WORKERS_MAX)) {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'workers' should be auto or a number from 1 to %u", DK_WORKERS_MAX);
            return 0;
        }
        config->workers = static_cast<uint32_t>(number);
        return 1;
    }
    if (std::strcmp(name, "key_threads") == 0) {
        char* end = nullptr;
        errno = 0;
        long number = std::strtol(value, &end, 10);
        if (end == value || *end != '\0' || errno == ERANGE || number < 0 ||
            number > static_cast<long>(DK_KEY_THREADS_MAX)) {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'key_threads' should be a number from 0 to %u", DK_KEY_THREADS_MAX);
            return 0;
        }
        config->key_threads = static_cast<uint32_t>(number);
        return 1;
    }
    return 1;
}

bool dk_ask_yes_no(bool default_yes, FILE* in) {
    const int first = std::fgetc(in);
    if (first != '\n' && first != EOF) {
        // Only the first character counts; the rest of the answer line is dropped
        // so that it cannot answer a later question.
        int c;
        do {
            c = std::fgetc(in);
        } while (c != EOF && c != '\n');
    }
    if (default_yes) return first != 'n' && first != 'N';
    return first == 'y' || first == 'Y';
}
