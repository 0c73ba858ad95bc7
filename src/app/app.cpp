#include "app/app.h"

#include <argtable2.h>
#include <execinfo.h>
#include <ini.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>
#include <uv.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/ready.h"
#include "app/version.h"
#include "config/config.h"
#include "config/users.h"
#include "crypto/crypto.h"
#include "log/log.h"
#include "net/address.h"
#include "metrics/endpoint.h"
#include "metrics/metrics.h"
#include "resolver/resolver.h"
#include "server/listener.h"
#include "server/workers.h"
#include "tunnel/tunnel.h"
#include "users/users.h"
#include "util/heap_trim.h"

#ifdef DK_SANITIZE_BUILD
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr const char* kTag = "server_main";
// The version c-ares is reported as; the installed library may be newer.
constexpr const char* kCaresVersionText = "1.17.0";

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUnknownLogLevel = 255;
// Not an exit status: start-up goes on to its next step.
constexpr int kContinue = -1;

constexpr int kMaxParseErrors = 20;
constexpr int kBacktraceDepth = 50;
constexpr uint64_t kFdLimitCeiling = 102400;
constexpr int kResolverTimeoutSeconds = 8;

// The [user NAME] sections, as last loaded (start-up or reload).
dk_user_list g_user_list;

// Runs on the faulting stack and never returns, so plain stdio is acceptable here.
void dk_on_fatal_signal(int signum) noexcept {
    void* frames[kBacktraceDepth];
    int count = backtrace(frames, kBacktraceDepth);
    std::fprintf(stderr, "Error: signal %d:\n", signum);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    std::exit(kExitFailure);
}

void print_help(const char* program, void** table) {
    std::printf("Usage: %s", program);
    arg_print_syntax(stdout, table, "\n");
    std::puts("An encrypted proxy service.\n");
    arg_print_glossary(stdout, table, "  %-25s %s\n");
}

// Frees the option table on every way out of the command-line step.
struct option_table_guard {
    void** table;
    size_t entries;
    ~option_table_guard() { arg_freetable(table, entries); }
};

// Parses the command line and answers the informational options. Returns an exit
// status, or kContinue with `g_config.config_path`, the log mask and
// `*wizard_requested` set.
int handle_command_line(int argc, char** argv, bool* wizard_requested) {
    arg_lit* help = arg_lit0(nullptr, "help", "display this help and exit");
    arg_lit* version = arg_lit0("v", "version", "display version info and exit");
    arg_lit* license = arg_lit0(nullptr, "license", "display license info and exit");
    arg_lit* wizard = arg_lit0(nullptr, "wizard", "use wizard to create a new server config");
    arg_str* loglevel = arg_str0("l", "loglevel", "log level", "set log level");
    arg_file* config = arg_file0("c", nullptr, "config", "config file");
    struct arg_end* end = arg_end(kMaxParseErrors);
    void* table[] = {help, version, license, wizard, loglevel, config, end};
    option_table_guard guard{table, sizeof table / sizeof table[0]};
    if (arg_nullcheck(table) != 0) {
        dk_log(kTag, DK_LOG_ERR, "Out of memory");
        return kExitFailure;
    }

    const int errors = arg_parse(argc, argv, table);
    const char* program = argc > 0 ? argv[0] : "drelk-server";

    // The informational options win over everything else, errors included.
    if (license->count > 0) {
        dk_print_licenses();
        return kExitOk;
    }
    if (version->count > 0) {
        // The version itself is the banner, already on standard error.
        if (help->count > 0) print_help(program, table);
        return kExitOk;
    }
    if (help->count > 0) {
        print_help(program, table);
        return kExitOk;
    }

    if (config->count > 0) {
        const char* path = config->filename[0];
        // Truncating would silently load (or let the wizard overwrite) another file.
        if (std::strlen(path) >= sizeof g_config.config_path) {
            dk_log(kTag, DK_LOG_ERR, "Config path too long (max %zu bytes)", sizeof g_config.config_path - 1);
            return kExitFailure;
        }
        std::strcpy(g_config.config_path, path);
    }
    *wizard_requested = wizard->count > 0;
    if (loglevel->count > 0) {
        const int mask = dk_log_mask_from_name(loglevel->sval[0]);
        if (mask == 0) {
            dk_log(kTag, DK_LOG_ERR, "Unknown log level: %s", loglevel->sval[0]);
            return kExitUnknownLogLevel;
        }
        dk_log_set_mask(mask);
    }
    if (errors > 0) {
        arg_print_errors(stdout, end, program);
        std::printf("Try '%s --help' for more information.\n", program);
        return kExitFailure;
    }
    return kContinue;
}

// Creates the configuration file with the wizard, or loads it into g_config.
// Returns an exit status (the interactive branch always ends the program), or
// kContinue once the file is loaded.
int prepare_config(bool wizard_requested) {
    const char* path = g_config.config_path;
    if (access(path, F_OK) != 0) {
        std::printf("Config file doesn't exist. (%s)\nCreate new? [Y/n]\n", path);
        std::fflush(stdout);
        return dk_ask_yes_no(true) ? dk_wizard_write_config(path) : kExitOk;
    }
    if (wizard_requested) {
        std::printf("Create a new config in %s\n", path);
        std::puts("Config file already exists. Overwrite? [y/N]");
        std::fflush(stdout);
        return dk_ask_yes_no(false) ? dk_wizard_write_config(path) : kExitOk;
    }

    g_config.ipv6 = false;
    // A positive result is only the first rejected line, which has been logged.
    if (dk_config_load(path, &g_config, &g_user_list) < 0) {
        dk_log(kTag, DK_LOG_ERR, "Can't load '%s'.", path);
        return kExitFailure;
    }
    return kContinue;
}


// The metrics page; `arg` is the version text.
void write_metrics_page(void* arg, std::string& out) { dk_metrics_write_server(out, static_cast<const char*>(arg)); }

// Serves the metrics page when `metrics` is set. 0, or 1 after an ERR line.
int start_metrics(uv_loop_t* loop) {
    if (g_config.metrics_host[0] == '\0') return 0;
    static char version[] = DK_VERSION_TEXT;
    return dk_metrics_endpoint_start(loop, g_config.metrics_host, g_config.metrics_port, write_metrics_page, version,
                                     kTag) == 0
               ? 0
               : 1;
}

// Several users: the [user NAME] sections read at start-up, the reload on SIGHUP, and
// the state file written at SIGTERM and SIGINT. None of it without a user section or
// `state`: then every signal keeps its default action.
bool users_wanted() { return !g_user_list.users.empty() || g_config.state_path[0] != '\0'; }

// Logs the settings a reload cannot change: they need the socket (or the process) again.
void note_restart_needed(const dk_config& next) {
    auto note = [](const char* key) { dk_log(kTag, DK_LOG_WARN, "Reload: '%s' changes only at restart", key); };
    if (std::strcmp(next.listen_host, g_config.listen_host) != 0 || next.listen_port != g_config.listen_port) {
        note("listen");
    }
    if (next.obfs != g_config.obfs) note("obfs");
    if (next.ipv6 != g_config.ipv6) note("ipv6");
    if (next.block_private != g_config.block_private) note("block_private");
    if (next.probe_reaction != g_config.probe_reaction || next.probe_drain_max != g_config.probe_drain_max ||
        std::strcmp(next.fallback_host, g_config.fallback_host) != 0 || next.fallback_port != g_config.fallback_port) {
        note("probe_reaction");
    }
    if (std::strcmp(next.state_path, g_config.state_path) != 0) note("state");
    if (std::strcmp(next.pid_file, g_config.pid_file) != 0) note("pid_file");
    if (next.workers != g_config.workers) note("workers");
    if (next.key_threads != g_config.key_threads) note("key_threads");
}

// A user's own port, like the main one, is opened at start-up only.
void note_user_ports_changed(const dk_user_list& next) {
    for (const auto& user : next.users) {
        const std::string* before = nullptr;
        for (const auto& old : g_user_list.users) {
            if (old.name == user.name) before = &old.listen;
        }
        if (before != nullptr ? *before != user.listen : !user.listen.empty()) {
            dk_log(kTag, DK_LOG_WARN, "Reload: 'listen' of user '%s' changes only at restart", user.name.c_str());
        }
    }
}

void reload_config() {
    dk_config next;
    dk_config_reset(&next);
    dk_user_list users;
    if (dk_config_load(g_config.config_path, &next, &users) < 0) {
        dk_log(kTag, DK_LOG_ERR, "Reload failed, running settings kept: can't load '%s'", g_config.config_path);
        return;
    }
    std::string problem = dk_user_list_check(users, next.psk);
    if (problem.empty() && next.psk[0] == '\0' && users.users.empty()) problem = "Parameter 'psk' must be provided.";
    if (!problem.empty()) {
        dk_log(kTag, DK_LOG_ERR, "Reload failed, running settings kept: %s", problem.c_str());
        return;
    }
    note_restart_needed(next);
    note_user_ports_changed(users);
    dk_users_apply(users, next.psk);
    g_user_list = std::move(users);
}

void on_user_signal(uv_signal_t* handle, int signum) noexcept {
    if (signum == SIGHUP) {
        dk_log(kTag, DK_LOG_NOTIFY, "Reloading '%s'", g_config.config_path);
        reload_config();
        return;
    }
    (void)dk_users_save_state();
    // Then the signal's own default action, as without users.
    uv_signal_stop(handle);
    signal(signum, SIG_DFL);
    raise(signum);
}

void watch_user_signals(uv_loop_t* loop) {
    // Live as long as the process; unreferenced so that they never keep the loop alive.
    static uv_signal_t watchers[3];
    static constexpr int kSignals[3] = {SIGHUP, SIGTERM, SIGINT};
    for (int i = 0; i < 3; ++i) {
        if (uv_signal_init(loop, &watchers[i]) != 0) continue;
        uv_signal_start(&watchers[i], on_user_signal, kSignals[i]);
        uv_unref(reinterpret_cast<uv_handle_t*>(&watchers[i]));
    }
}

// The pid for drelk-admin's reload when no service manager runs the server.
void write_pid_file() {
    if (g_config.pid_file[0] == '\0') return;
    FILE* file = std::fopen(g_config.pid_file, "w");
    if (file == nullptr) {
        dk_log(kTag, DK_LOG_ERR, "Can't write pid file %s: %s", g_config.pid_file, strerror(errno));
        return;
    }
    std::fprintf(file, "%ld\n", static_cast<long>(getpid()));
    std::fclose(file);
}

#ifdef DK_SANITIZE_BUILD
// Lets a test ask the running server whether anything (a tunnel, say) leaked,
// without stopping it.
void on_leak_check_signal(uv_signal_t*, int) noexcept {
    const int leaked = __lsan_do_recoverable_leak_check();
    std::fprintf(stderr, "leak check done: %d\n", leaked);
}

void watch_leak_check_signal(uv_loop_t* loop) {
    // Lives as long as the process; unreferenced so that it never keeps the loop alive.
    static uv_signal_t watcher;
    if (uv_signal_init(loop, &watcher) != 0) return;
    uv_signal_start(&watcher, on_leak_check_signal, SIGUSR2);
    uv_unref(reinterpret_cast<uv_handle_t*>(&watcher));
}
#endif

// The resolver channel of `loop`'s thread.
void start_resolver(uv_loop_t* loop) {
    ares_options options;
    std::memset(&options, 0, sizeof options);
    options.flags = ARES_FLAG_EDNS;
    options.timeout = kResolverTimeoutSeconds;
    // Without a channel lookups fall back to the thread pool, so its result does not stop start-up.
    dk_resolver_init(loop, &options, ARES_OPT_FLAGS | ARES_OPT_TIMEOUT);
}

// What every further worker's loop gets before its listener opens, on its own thread.
int prepare_worker_loop(uv_loop_t* loop) noexcept {
    dk_heap_trim_start(loop);
    start_resolver(loop);
    dk_server_keys_start(loop);
    return 0;
}

}  // namespace

uint64_t dk_fd_limit_target(uint64_t hard_limit) {
    if (hard_limit == 0) return 0;
    // One below the hard limit, not the limit itself.
    return hard_limit <= kFdLimitCeiling ? hard_limit - 1 : kFdLimitCeiling;
}

void dk_raise_fd_limit(const char* tag) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const uint64_t soft = limit.rlim_cur;
    const uint64_t target = dk_fd_limit_target(limit.rlim_max);
    dk_log(tag, DK_LOG_INFO, "Current file descriptor limit: %llu", static_cast<unsigned long long>(soft));
    if (target <= soft) return;
    dk_log(tag, DK_LOG_INFO, "Increase file descriptor limit to %llu", static_cast<unsigned long long>(target));
    limit.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        dk_log(tag, DK_LOG_ERR, "Failed to increase file descriptor limit: %s", strerror(errno));
        return;
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    dk_log(tag, DK_LOG_INFO, "New file descriptor limit: %llu", static_cast<unsigned long long>(limit.rlim_cur));
}

int dk_app_main(int argc, char** argv) {
    dk_log(kTag, DK_LOG_NOTIFY, "drelk-server v%s (%s %s)", DK_VERSION_TEXT, __DATE__, __TIME__);

    signal(SIGPIPE, SIG_IGN);
    signal(SIGSEGV, dk_on_fatal_signal);
    signal(SIGABRT, dk_on_fatal_signal);

    bool wizard_requested = false;
    int status = handle_command_line(argc, argv, &wizard_requested);
    if (status != kContinue) return status;

    dk_log(kTag, DK_LOG_INFO, "libuv %s", uv_version_string());
    dk_log(kTag, DK_LOG_INFO, "lib-c-ares %s", kCaresVersionText);

    status = prepare_config(wizard_requested);
    if (status != kContinue) return status;

    if (const std::string problem = dk_user_list_check(g_user_list, g_config.psk); !problem.empty()) {
        dk_log(kTag, DK_LOG_ERR, "%s", problem.c_str());
        return kExitFailure;
    }
    // Once a user exists, the key of [drelk-server] may be left out.
    if (g_config.psk[0] == '\0' && g_user_list.users.empty()) {
        dk_log(kTag, DK_LOG_ERR, "Parameter 'psk' must be provided.");
        return kExitFailure;
    }
    if (const int rc = sodium_init(); rc != 0) {
        dk_log(kTag, DK_LOG_ERR, "libsodium init failed '%d'", rc);
        return kExitFailure;
    }
    dk_raise_fd_limit(kTag);
    dk_tune_allocator();
    // The cipher's set-up happens here, not in the first tunnel.
    dk_crypto_warm_up();
    if (g_config.key_threads > 0) {
        // The pool is sized by its first use, which has not happened yet; a size the
        // environment gives stands.
        if (std::getenv("UV_THREADPOOL_SIZE") == nullptr) {
            setenv("UV_THREADPOOL_SIZE", std::to_string(g_config.key_threads).c_str(), 1);
        }
        dk_log(kTag, DK_LOG_NOTIFY, "Keys derived on %u threads", g_config.key_threads);
    }

    uv_loop_t* loop = uv_default_loop();
    dk_heap_trim_start(loop);
#ifdef DK_SANITIZE_BUILD
    // Before the start line is logged, so whoever has read that line may signal at once.
    watch_leak_check_signal(loop);
#endif

    start_resolver(loop);
    dk_server_keys_start(loop);

    // block_private refuses the host's own addresses too; without them it would not
    // hold what it says, so the server does not start.
    if (g_config.block_private) {
        if (const int error = dk_own_addresses_start(loop); error != 0) {
            dk_log(kTag, DK_LOG_ERR, "Own addresses cannot be read: %s", uv_strerror(error));
            return kExitFailure;
        }
    }

    dk_log(kTag, DK_LOG_NOTIFY, "Start drelk server on %s:%u", g_config.listen_host, g_config.listen_port);
    if (g_config.obfs == DK_OBFS_TYPE_HTTP) dk_log(kTag, DK_LOG_NOTIFY, "Obfs enabled (HTTP)");

    if (users_wanted()) {
        dk_users_start(loop, g_user_list, g_config.psk, g_config.state_path);
        watch_user_signals(loop);
        write_pid_file();
    }
    if (dk_listener_start(loop) != 0) return kExitFailure;
    for (const auto& user : g_user_list.users) {
        if (!user.listen.empty() && dk_listener_start_user(loop, user.listen.c_str(), user.name.c_str()) != 0) {
            return kExitFailure;
        }
    }
    if (start_metrics(loop) != 0) return kExitFailure;
    if (g_config.workers > 1) {
        // The page's user list grows only here, before other threads can look at it.
        (void)dk_metrics_user_default();
        if (dk_workers_start(g_config.workers, prepare_worker_loop) != 0) return kExitFailure;
        dk_log(kTag, DK_LOG_NOTIFY, "Workers: %u", g_config.workers);
    }
    dk_notify_ready();

    const int result = uv_run(loop, UV_RUN_DEFAULT);
    dk_log(kTag, DK_LOG_NOTIFY, "Terminated");
    return result;
}
