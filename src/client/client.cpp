/*
 * Runs the proxy client. It reads the command line and the ini configuration and checks them, then
 * starts libsodium and builds the server set on the default libuv loop. With --ping it pings every
 * server and turns the outcomes into the exit status. Otherwise it loads the routing rules and a
 * resolver for direct connections, watches SIGHUP when a rules file is used, and opens the SOCKS5,
 * HTTP, forward and DNS entry points before reporting readiness and running the loop. One static
 * dk_client holds the configuration, loop, servers and rules that every callback reaches. The rule
 * helpers decide an action per destination; when the rules match addresses, they first run an
 * asynchronous lookup whose result the owner receives through a callback.
 */
#include "client/client.h"

#include <argtable2.h>
#include <ini.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "app/app.h"
#include "app/ready.h"
#include "crypto/crypto.h"
#include "app/version.h"
#include "client/dns.h"
#include "client/forward.h"
#include "client/handshakes.h"
#include "client/http_proxy.h"
#include "client/io.h"
#include "client/metrics.h"
#include "client/servers.h"
#include "client/socks5.h"
#include "client/tunnel.h"
#include "log/log.h"
#include "metrics/endpoint.h"
#include "protocol/protocol.h"
#include "resolver/resolver.h"
#include "util/heap_trim.h"
#include "util/lifetime.h"

#ifdef DK_SANITIZE_BUILD
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr const char* kTag = "client_main";
// Each server has this long to answer the ping, and the timeout message quotes the same value.
constexpr uint64_t kPingTimeoutMs = 10000;
// What one DNS server may take to answer a direct connection's lookup.
constexpr int kDirectLookupTimeoutMs = 5000;

// Exit statuses of --ping.
constexpr int kPingOk = 0;
// This is also the starting value of every ping slot, so a server whose ping never reports keeps
// status 2.
constexpr int kPingUnreachable = 2;
constexpr int kPingRefused = 3;  // closed without an answer, or undecryptable: wrong PSK or disguise
constexpr int kPingTimeout = 4;

// What a failed ping means for the exit status, and the line that says so.
int ping_failure(const dk_client_ping_result* result, const char* name, char* text, size_t size) {
    // A pong leaves the switch with an empty text and kPingOk. Every other outcome writes its line
    // into text, which snprintf cuts to size.
    switch (result->outcome) {
        case DK_CLIENT_PING_PONG: break;
        case DK_CLIENT_PING_UNEXPECTED: std::snprintf(text, size, "Unexpected answer to the ping"); return kPingRefused;
        case DK_CLIENT_PING_EOF:
            std::snprintf(text, size, "The server ended the stream without answering the ping");
            return kPingRefused;
        case DK_CLIENT_PING_TIMEOUT:
            std::snprintf(text, size, "No answer from the server within %lu ms",
                          static_cast<unsigned long>(kPingTimeoutMs));
            return kPingTimeout;
        case DK_CLIENT_PING_CLOSED:
            // A closed stream is sorted by the tunnel's error. Only a connect failure counts as
            // unreachable and carries the libuv status. Every other error, including values not
            // listed, counts as refused.
            switch (result->error) {
                case DK_CLIENT_TUNNEL_CONNECT_FAILED:
                    std::snprintf(text, size, "Server %s unreachable: %s", name, uv_strerror(result->status));
                    return kPingUnreachable;
                case DK_CLIENT_TUNNEL_DECRYPT_FAILED:
                    std::snprintf(text, size, "The server's answer does not decrypt: wrong PSK?");
                    return kPingRefused;
                case DK_CLIENT_TUNNEL_OBFS_FAILED:
                    std::snprintf(text, size,
                                  "The server did not answer with the HTTP disguise: obfs setting differs?");
                    return kPingRefused;
                default:
                    std::snprintf(text, size,
                                  "The server closed the connection without answering: wrong PSK or obfs setting?");
                    return kPingRefused;
            }
    }
    // Reached only for a pong, or for an outcome value outside those listed.
    text[0] = '\0';
    return kPingOk;
}

// One slot per server, held in run_ping's vector. on_ping_done writes the result through the
// pointer that was passed to dk_client_server_ping, so the vector must stay in place while pings
// run.
struct ping_slot {
    int result;
    bool several;  // more than one server: a line on stdout for a failure too
};

// Records one server's outcome in its slot. A pong is printed with its round trip. A failure is
// logged, and it is also printed on stdout only when several servers are pinged.
void on_ping_done(void* arg, dk_client_server* server, const dk_client_ping_result* result) {
    auto* slot = static_cast<ping_slot*>(arg);
    const char* name = dk_client_server_name(server);
    if (result->outcome == DK_CLIENT_PING_PONG) {
        std::printf("Pong from %s: %.3f ms\n", name, result->rtt_ms);
        std::fflush(stdout);
        slot->result = kPingOk;
        return;
    }
    char text[256];
    slot->result = ping_failure(result, name, text, sizeof text);
    dk_log(kTag, DK_LOG_ERR, "%s", text);
    if (slot->several) {
        std::printf("No pong from %s: %s\n", name, text);
        std::fflush(stdout);
    }
}

// Pings every server at once. 0 when at least one answered; otherwise the first
// server's failure status.
int run_ping(dk_client* client) {
    // Example with three servers: the first times out (4), the second is refused (3), the third
    // answers (0), so 0 is returned. Without the third pong, the result would be 4, the first
    // slot's status.
    const size_t count = dk_client_servers_count(client->servers);
    std::vector<ping_slot> slots(count);
    for (size_t i = 0; i < count; ++i) {
        slots[i] = {kPingUnreachable, count > 1};
        // A ping that cannot start leaves its slot at 2. With a single server nothing is printed
        // here.
        if (dk_client_server_ping(dk_client_servers_at(client->servers, i), kPingTimeoutMs, on_ping_done, &slots[i]) !=
                0 &&
            count > 1) {
            std::printf("No pong from %s: the connection cannot be started\n",
                        dk_client_server_name(dk_client_servers_at(client->servers, i)));
        }
    }
    // Blocks until the loop has no referenced work left, the pending pings included, and only then
    // reads the slots.
    uv_run(client->loop, UV_RUN_DEFAULT);
    for (const ping_slot& slot : slots) {
        if (slot.result == kPingOk) return kPingOk;
    }
    // With no pong anywhere, the first server's status stands for all of them.
    return slots[0].result;
}

#ifdef DK_SANITIZE_BUILD
// Lets the tests ask a running client for a leak check (SIGUSR2).
void on_leak_check_signal(uv_signal_t*, int) noexcept {
    // The recoverable check leaves the process running, and the logged count is what a test reads.
    const int leaks = __lsan_do_recoverable_leak_check();
    dk_log(kTag, DK_LOG_NOTIFY, "leak check done: %d", leaks);
}
#endif


void print_help(const char* program, void** table) {
    std::printf("Usage: %s", program);
    arg_print_syntax(stdout, table, "\n");
    std::printf("The client of drelk-server: a local SOCKS5 and HTTP proxy and port forwarder.\n\n");
    arg_print_glossary(stdout, table, "  %-25s %s\n");
}

// SIGHUP: the rules files are read again; connections keep going, and new ones
// follow the new rules. When a file cannot be read the previous rules stay.
void on_reload_signal(uv_signal_t* signal, int) noexcept {
    // data points at the static client, set where this watcher is started.
    auto* client = static_cast<dk_client*>(signal->data);
    dk_rules_ptr rules;
    // A false answer from dk_client_guard ends the reload before anything changes.
    if (!dk_client_guard(kTag, [&] { rules = dk_client_rules_load(client->config); })) return;
    if (rules == nullptr) {
        dk_log(kTag, DK_LOG_ERR, "Rules not reloaded: the previous rules stay");
        return;
    }
    dk_log(kTag, DK_LOG_NOTIFY, "Rules reloaded: %zu rules", dk_rules_count(rules.get()));
    // Only a complete new set replaces the running one. A file that fails half-way yields nullptr
    // above, so rules from two loads never mix.
    client->rules = std::move(rules);
}

// The DNS forwarder's question: whether a direct rule takes this name. The rules
// are looked up at each query, so that a SIGHUP's new rules count at once.
bool dns_name_is_direct(void* arg, const char* name) {
    const auto* client = static_cast<const dk_client*>(arg);
    return dk_rules_name_is_direct(client->rules.get(), name);
}

}  // namespace

// Builds a fresh set from the sources in their configured order. A file source that fails to read
// discards the whole set and returns nullptr. Inline sources were validated when their config line
// was read, so their error is ignored here.
dk_rules_ptr dk_client_rules_load(const dk_client_config& config) {
    dk_rules_ptr rules = dk_rules_new();
    if (rules == nullptr) {
        dk_log(kTag, DK_LOG_ERR, "Out of memory for the rules");
        return nullptr;
    }
    for (const dk_client_rule_source& source : config.rules) {
        if (source.file) {
            if (dk_rules_add_file(rules.get(), source.text.c_str(), kTag) != 0) return nullptr;
            continue;
        }
        const char* error = nullptr;
        (void)dk_rules_add(rules.get(), source.text, &error);  // checked when the line was read
    }
    return rules;
}

dk_rule_action dk_client_rule_for(dk_client* client, const char* host, uint16_t port, dk_client_port_kind kind,
                                  const sockaddr* looked_up) {
    // With no rules configured, every destination goes through the proxy.
    if (client->rules == nullptr) return DK_RULE_PROXY;
    const dk_rule_action action = dk_rules_match(client->rules.get(), host, port, looked_up);
    // A block is logged and counted under this port kind; the caller still receives the action and
    // must act on it.
    if (action == DK_RULE_BLOCK) {
        dk_log(kTag, DK_LOG_INFO, "Blocked by the rules: %s:%u", host, port);
        ++g_client_metrics.requests[kind][DK_CLIENT_RESULT_BLOCKED];
    }
    return action;
}

// One pending lookup made only to match address rules. It lives on the heap until on_rule_lookup
// takes it over or dk_client_rule_wait_cancel deletes it. host holds a copy of at most 255
// characters plus the terminator, so the caller's buffer need not outlive the lookup.
struct dk_client_rule_wait {
    dk_client* client;
    dk_resolve_request* lookup;
    dk_client_rule_decided decided;
    void* owner;
    dk_client_port_kind kind;
    uint16_t port;
    char host[256];
};

namespace {

void on_rule_lookup(void* arg, const dk_lookup_result& result) noexcept {
    // The unique_ptr frees the wait when this returns, after decided has run. lookup is cleared
    // because that request has finished.
    std::unique_ptr<dk_client_rule_wait> wait{static_cast<dk_client_rule_wait*>(arg)};
    wait->lookup = nullptr;
    // A failed lookup leaves the name to the rules that match names.
    const sockaddr* address = dk_lookup_succeeded(result) ? result.address : nullptr;
    const dk_rule_action action = dk_client_rule_for(wait->client, wait->host, wait->port, wait->kind, address);
    // The wait is deleted right after decided returns, so decided must not cancel it.
    wait->decided(wait->owner, action);
}

}  // namespace

// nullptr means no lookup was started and decided will not be called for this request. Otherwise
// decided runs later from the loop, unless the wait is cancelled first.
dk_client_rule_wait* dk_client_rule_wait_start(dk_client* client, const char* host, uint16_t port,
                                               dk_client_port_kind kind, dk_client_rule_decided decided, void* owner) {
    // A lookup is worth making only when rules_resolve is on and the loaded set has rules that
    // match addresses.
    if (!client->config.rules_resolve || client->rules == nullptr || !dk_rules_match_addresses(client->rules.get())) {
        return nullptr;
    }
    in6_addr number{};
    if (std::strlen(host) > 255 || uv_inet_pton(AF_INET, host, &number) == 0 ||
        uv_inet_pton(AF_INET6, host, &number) == 0 || host[0] == '[') {
        return nullptr;
    }
    // An allocation failure is treated as no lookup.
    auto* wait = new (std::nothrow) dk_client_rule_wait{client, nullptr, decided, owner, kind, port, {}};
    if (wait == nullptr) return nullptr;
    std::snprintf(wait->host, sizeof wait->host, "%s", host);
    // AF_UNSPEC lets an answer of either family be matched against the rules.
    const dk_lookup_query query{wait->host, port, AF_UNSPEC, false};
    int error = 0;
    wait->lookup = dk_resolver_lookup(client->loop, query, on_rule_lookup, wait, &error);
    if (wait->lookup == nullptr) {
        // A positive error is the resolver's own refusal; a negative one is a libuv code.
        dk_log(kTag, DK_LOG_VERBOSE, "No lookup of %s for the rules: %s", host,
               error > 0 ? "refused by the resolver" : uv_strerror(error));
        delete wait;
        return nullptr;
    }
    return wait;
}

void dk_client_rule_wait_cancel(dk_client_rule_wait* wait) {
    if (wait == nullptr) return;
    // nullptr is accepted, so callers may pass whatever dk_client_rule_wait_start returned. The
    // lookup is handed to dk_detach before the wait is freed.
    dk_detach(wait->lookup);
    delete wait;
}

// The server set's current choice is reported through server when asked, even if opening the
// tunnel then fails.
dk_client_tunnel* dk_client_open_tunnel(dk_client* client, dk_client_server** server) {
    dk_client_server* chosen = dk_client_servers_current(client->servers);
    if (server != nullptr) *server = chosen;
    return dk_client_server_open_tunnel(chosen);
}

// Makes the same choice as dk_client_open_tunnel, but may return an existing tunnel, which it
// reports through reused.
dk_client_tunnel* dk_client_get_tunnel(dk_client* client, bool* reused, dk_client_server** server) {
    dk_client_server* chosen = dk_client_servers_current(client->servers);
    if (server != nullptr) *server = chosen;
    return dk_client_server_get_tunnel(chosen, reused);
}

// Returns the exit status. That is 0 after help or version, 255 for an unknown log level, 1 for
// any start-up failure, the ping status with --ping, and otherwise the loop's result.
int dk_client_main(int argc, char** argv) {
    dk_log(kTag, DK_LOG_NOTIFY, "drelk-client v%s (%s %s)", DK_VERSION_TEXT, __DATE__, __TIME__);
    signal(SIGPIPE, SIG_IGN);
    dk_tune_allocator();

    struct arg_lit* help = arg_lit0(nullptr, "help", "display this help and exit");
    struct arg_lit* version = arg_lit0("v", "version", "display version info and exit");
    struct arg_lit* ping = arg_lit0(nullptr, "ping", "ping every server once, print the round-trip times and exit");
    struct arg_str* level = arg_str0("l", "loglevel", "log level", "set log level");
    struct arg_file* config_file = arg_file0("c", nullptr, "config", "config file (default drelk-client.conf)");
    struct arg_end* end = arg_end(20);
    void* table[] = {help, version, ping, level, config_file, end};
    constexpr size_t kEntries = sizeof table / sizeof table[0];
    if (arg_nullcheck(table) != 0) {
        dk_log(kTag, DK_LOG_ERR, "Out of memory");
        return 1;
    }
    const int errors = arg_parse(argc, argv, table);
    // Help and version are answered before parse errors are examined, so a bad option next to
    // --help still prints the help.
    if (help->count > 0) {
        print_help(argv[0], table);
        arg_freetable(table, kEntries);
        return 0;
    }
    // The banner logged on entry is the whole version output.
    if (version->count > 0) {
        arg_freetable(table, kEntries);
        return 0;
    }
    if (level->count > 0) {
        const int mask = dk_log_mask_from_name(level->sval[0]);
        if (mask == 0) {
            dk_log(kTag, DK_LOG_ERR, "Unknown log level: %s", level->sval[0]);
            arg_freetable(table, kEntries);
            return 255;
        }
        dk_log_set_mask(mask);
    }
    if (errors > 0) {
        arg_print_errors(stdout, end, argv[0]);
        std::printf("Try '%s --help' for more information.\n", argv[0]);
        arg_freetable(table, kEntries);
        return 1;
    }
    // Static, so the client that handles and callbacks point into lives until the process exits,
    // beyond any single scope.
    static dk_client client{};
    // Assigning to the std::string copies the path, so the copy survives arg_freetable on the next
    // lines.
    if (config_file->count > 0) client.config.config_path = config_file->filename[0];
    const bool ping_only = ping->count > 0;
    arg_freetable(table, kEntries);

    // Only a negative result stops start-up: inih returns -1 when the file cannot be opened and -2
    // when memory runs out. A positive result, the first bad line, lets start-up go on.
    if (ini_parse(client.config.config_path.c_str(), dk_client_config_handler, &client.config) < 0) {
        dk_log(kTag, DK_LOG_ERR, "Can't load '%s'.", client.config.config_path.c_str());
        return 1;
    }
    dk_client_config_finish(&client.config);
    // Every server needs its own psk. An empty list passes this loop and is rejected by the check
    // after it.
    for (const dk_client_server_config& server : client.config.servers) {
        if (server.psk.empty()) {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'psk' must be provided.");
            return 1;
        }
    }
    if (client.config.servers.empty()) {
        dk_log(kTag, DK_LOG_ERR, "Parameter 'server' must be provided.");
        return 1;
    }
    if (!dk_client_config_check(client.config)) return 1;
    // sodium_init returns 1 when already initialised, so only a negative value is a failure.
    if (sodium_init() < 0) {
        dk_log(kTag, DK_LOG_ERR, "libsodium init failed");
        return 1;
    }
    dk_crypto_warm_up();
    dk_client_credentials_set(&client.socks_credentials, client.config.socks_user, client.config.socks_pass);
    dk_client_credentials_set(&client.http_credentials, client.config.http_user, client.config.http_pass);
    client.loop = uv_default_loop();
    dk_heap_trim_start(client.loop);
    client.servers = dk_client_servers_new(client.loop, &client.config);
    if (client.servers == nullptr) return 1;
    // --ping stops here. No rules, signals, listeners or metrics are set up, and run_ping's status
    // becomes the exit status.
    if (ping_only) return run_ping(&client);
    if (!client.config.rules.empty()) {
        client.rules = dk_client_rules_load(client.config);
        if (client.rules == nullptr) return 1;
        dk_log(kTag, DK_LOG_NOTIFY, "Rules: %zu rules", dk_rules_count(client.rules.get()));
        // The forwarder must never be asked the names it sends direct: they need a resolver of their own.
        if (client.config.dns_enabled && !client.config.dns_direct_enabled &&
            dk_rules_have(client.rules.get(), DK_RULE_DIRECT)) {
            dk_log(kTag, DK_LOG_ERR, "Parameter 'dns_direct' must be provided with 'dns' when rules say direct.");
            return 1;
        }
        // Direct connections look their destinations up themselves.
        ares_options options{};
        options.flags = ARES_FLAG_EDNS;
        options.timeout = kDirectLookupTimeoutMs;
        dk_resolver_init(client.loop, &options, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS);
    }
    // Inline rules cannot change, so a watcher is needed only when some source is a file. Being
    // unreferenced, it never keeps the loop running alone.
    static uv_signal_t reload_signal;
    bool has_rules_file = false;
    for (const dk_client_rule_source& source : client.config.rules) has_rules_file = has_rules_file || source.file;
    if (has_rules_file) {
        uv_signal_init(client.loop, &reload_signal);
        reload_signal.data = &client;
        uv_signal_start(&reload_signal, on_reload_signal, SIGHUP);
        uv_unref(reinterpret_cast<uv_handle_t*>(&reload_signal));
    }

    // A default shell's soft limit (1024) is soon spent: raised as the server raises its own.
    dk_raise_fd_limit(kTag);
    // Caps on handshakes still in progress, one overall and one per source.
    client.handshakes = dk_client_handshakes_new(client.config.max_unfinished, client.config.max_unfinished_per_source);
    if (client.handshakes == nullptr) {
        dk_log(kTag, DK_LOG_ERR, "Out of memory");
        return 1;
    }
    dk_client_servers_start(client.servers);
    // Counts every local entry point. The DNS forwarder counts too, so a config with only dns
    // still runs.
    int listeners = 0;
    if (client.config.socks_enabled) {
        uv_tcp_t* listener = nullptr;
        if (dk_socks5_listen(&client, client.config.socks_host.c_str(), client.config.socks_port, &listener) != 0) {
            return 1;
        }
        ++listeners;
    }
    if (client.config.http_enabled) {
        uv_tcp_t* listener = nullptr;
        if (dk_http_proxy_listen(&client, client.config.http_host.c_str(), client.config.http_port, &listener) != 0) {
            return 1;
        }
        ++listeners;
    }
    for (const dk_client_forward& forward : client.config.forwards) {
        uv_tcp_t* listener = nullptr;
        if (dk_forward_listen(&client, &forward, &listener) != 0) return 1;
        ++listeners;
    }
    if (client.config.dns_enabled) {
        if (dk_client_dns_start(&client, dns_name_is_direct, &client) != 0) return 1;
        ++listeners;
    }
    // Zero means no proxy, forward or DNS forwarder was enabled.
    if (listeners == 0) {
        dk_log(kTag, DK_LOG_ERR, "Nothing to do: SOCKS5 is off, no HTTP port and no 'forward' line is given.");
        return 1;
    }
    if (client.config.metrics_enabled &&
        dk_metrics_endpoint_start(client.loop, client.config.metrics_host.c_str(), client.config.metrics_port,
                                  dk_client_write_metrics, &client, kTag) != 0) {
        return 1;
    }
#ifdef DK_SANITIZE_BUILD
    static uv_signal_t leak_signal;
    uv_signal_init(client.loop, &leak_signal);
    uv_signal_start(&leak_signal, on_leak_check_signal, SIGUSR2);
#endif
    // Sent only after every entry point and the metrics page have opened, so a supervisor that
    // sees readiness can reach the ports.
    dk_notify_ready();
    // Returns once no referenced handles remain, and the result becomes the exit status.
    const int rc = uv_run(client.loop, UV_RUN_DEFAULT);
    dk_log(kTag, DK_LOG_NOTIFY, "Terminated");
    return rc;
}
