#include "client/client.h"

#include <argtable2.h>
#include <ini.h>
#include <malloc.h>
#include <signal.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/ready.h"
#include "client/forward.h"
#include "client/http_proxy.h"
#include "client/io.h"
#include "client/pool.h"
#include "client/socks5.h"
#include "client/tunnel.h"
#include "log/log.h"
#include "protocol/protocol.h"
#include "util/heap_trim.h"
#include "util/lifetime.h"

#ifdef DK_SANITIZE_BUILD
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr const char* kTag = "client_main";
constexpr uint64_t kPingTimeoutMs = 10000;

// Exit statuses of --ping.
constexpr int kPingOk = 0;
constexpr int kPingUnreachable = 2;
constexpr int kPingRefused = 3;  // closed without an answer, or undecryptable: wrong PSK or disguise
constexpr int kPingTimeout = 4;

struct ping_state {
    dk_client* client;
    dk_client_tunnel* tunnel;
    uv_timer_t* timer;
    uint64_t started_ns;
    int result;
    bool done;
};

void ping_finish(ping_state* p, int result) {
    if (p->done) return;
    p->done = true;
    p->result = result;
    if (p->tunnel != nullptr) {
        dk_client_tunnel_close(p->tunnel);
        p->tunnel = nullptr;
    }
    dk_close_handle(p->timer);
}

void ping_on_data(void* holder, dk_client_tunnel*, uint8_t* data, size_t length, const int32_t*, uint32_t) {
    auto* p = static_cast<ping_state*>(holder);
    const bool pong = length >= 1 && data[0] == DK_REPLY_STATUS_PONG;
    std::free(data);
    if (!pong) {
        dk_log(kTag, DK_LOG_ERR, "Unexpected answer to the ping");
        ping_finish(p, kPingRefused);
        return;
    }
    const double ms = static_cast<double>(uv_hrtime() - p->started_ns) / 1e6;
    std::printf("Pong from %s:%u: %.3f ms\n", p->client->config.server_host.c_str(), p->client->config.server_port, ms);
    std::fflush(stdout);
    ping_finish(p, kPingOk);
}

void ping_on_eof(void* holder, dk_client_tunnel*) {
    dk_log(kTag, DK_LOG_ERR, "The server ended the stream without answering the ping");
    ping_finish(static_cast<ping_state*>(holder), kPingRefused);
}

void ping_on_drained(void*, dk_client_tunnel*) {}

void ping_on_closed(void* holder, dk_client_tunnel*, dk_client_tunnel_error error, int status) {
    auto* p = static_cast<ping_state*>(holder);
    p->tunnel = nullptr;
    switch (error) {
        case DK_CLIENT_TUNNEL_CONNECT_FAILED:
            dk_log(kTag, DK_LOG_ERR, "Server %s:%u unreachable: %s", p->client->config.server_host.c_str(),
                   p->client->config.server_port, uv_strerror(status));
            ping_finish(p, kPingUnreachable);
            return;
        case DK_CLIENT_TUNNEL_DECRYPT_FAILED:
            dk_log(kTag, DK_LOG_ERR, "The server's answer does not decrypt: wrong PSK?");
            break;
        case DK_CLIENT_TUNNEL_OBFS_FAILED:
            dk_log(kTag, DK_LOG_ERR, "The server did not answer with the HTTP disguise: obfs setting differs?");
            break;
        default:
            dk_log(kTag, DK_LOG_ERR, "The server closed the connection without answering: wrong PSK or obfs setting?");
            break;
    }
    ping_finish(p, kPingRefused);
}

constexpr dk_client_tunnel_events kPingEvents = {ping_on_data, ping_on_eof, ping_on_drained, ping_on_closed};

void ping_on_timeout(uv_timer_t* timer) noexcept {
    auto* p = static_cast<ping_state*>(timer->data);
    if (p == nullptr) return;
    dk_log(kTag, DK_LOG_ERR, "No answer from the server within %lu ms", static_cast<unsigned long>(kPingTimeoutMs));
    ping_finish(p, kPingTimeout);
}

int run_ping(dk_client* client) {
    ping_state p{};
    p.client = client;
    p.tunnel = dk_client_open_tunnel(client);
    if (p.tunnel == nullptr) return kPingUnreachable;
    dk_client_tunnel_set_holder(p.tunnel, &kPingEvents, &p);
    uint8_t ping[DK_REQUEST_MAX];
    if (dk_client_tunnel_send(p.tunnel, ping, dk_request_build(DK_COMMAND_PING, "", "", 0, ping)) != 0) {
        dk_client_tunnel_close(p.tunnel);
        return kPingUnreachable;
    }
    // From here on: the connection, the server's work and the way back (the one-time
    // set-up of our own cryptography is behind us).
    p.started_ns = uv_hrtime();
    p.timer = new uv_timer_t{};
    uv_timer_init(client->loop, p.timer);
    p.timer->data = &p;
    uv_timer_start(p.timer, ping_on_timeout, kPingTimeoutMs, 0);
    uv_run(client->loop, UV_RUN_DEFAULT);
    return p.result;
}

#ifdef DK_SANITIZE_BUILD
// Lets the tests ask a running client for a leak check (SIGUSR2).
void on_leak_check_signal(uv_signal_t*, int) noexcept {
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

}  // namespace

int dk_client_resolve_server(dk_client* client) {
    const dk_client_config& config = client->config;
    if (dk_client_parse_address(config.server_host.c_str(), config.server_port, &client->server_address) == 0) {
        return 0;
    }
    // A name: looked up once, at start-up, before the loop serves anything.
    char service[8];
    std::snprintf(service, sizeof service, "%u", config.server_port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    uv_getaddrinfo_t req{};
    const int rc = uv_getaddrinfo(client->loop, &req, nullptr, config.server_host.c_str(), service, &hints);
    if (rc != 0 || req.addrinfo == nullptr) {
        dk_log(kTag, DK_LOG_ERR, "Cannot resolve server %s: %s", config.server_host.c_str(),
               rc != 0 ? uv_strerror(rc) : "no address");
        if (req.addrinfo != nullptr) uv_freeaddrinfo(req.addrinfo);
        return rc != 0 ? rc : UV_EAI_NONAME;
    }
    std::memcpy(&client->server_address, req.addrinfo->ai_addr, req.addrinfo->ai_addrlen);
    uv_freeaddrinfo(req.addrinfo);
    char text[64];
    dk_log(kTag, DK_LOG_INFO, "Server %s is %s", config.server_host.c_str(),
           dk_client_address_text(reinterpret_cast<sockaddr*>(&client->server_address), text));
    return 0;
}

dk_client_tunnel* dk_client_open_tunnel(dk_client* client) {
    const dk_client_tunnel_settings settings = {
        reinterpret_cast<const sockaddr*>(&client->server_address),
        client->config.server_host.c_str(),
        client->config.psk.c_str(),
        client->config.obfs == DK_OBFS_TYPE_HTTP,
    };
    return dk_client_tunnel_open(client->loop, &settings);
}

dk_client_tunnel* dk_client_get_tunnel(dk_client* client, bool* reused) {
    dk_client_tunnel* tunnel = client->pool != nullptr ? dk_client_pool_take(client->pool) : nullptr;
    *reused = tunnel != nullptr;
    return tunnel != nullptr ? tunnel : dk_client_open_tunnel(client);
}

int dk_client_main(int argc, char** argv) {
    dk_log(kTag, DK_LOG_NOTIFY, "drelk-client v%d.%d.%d (%s %s)", 4, 0, 0, __DATE__, __TIME__);
    signal(SIGPIPE, SIG_IGN);
    // Every read and every sealed block is a fresh allocation of about 256 KiB. Left to
    // glibc's defaults they are mapped and unmapped (or the heap top trimmed) each
    // time, and the page faults cost more than the cryptography; kept in the heap they
    // are reused.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);

    struct arg_lit* help = arg_lit0(nullptr, "help", "display this help and exit");
    struct arg_lit* version = arg_lit0("v", "version", "display version info and exit");
    struct arg_lit* ping = arg_lit0(nullptr, "ping", "ping the server once, print the round-trip time and exit");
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
    if (help->count > 0) {
        print_help(argv[0], table);
        arg_freetable(table, kEntries);
        return 0;
    }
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
    static dk_client client{};
    if (config_file->count > 0) client.config.config_path = config_file->filename[0];
    const bool ping_only = ping->count > 0;
    arg_freetable(table, kEntries);

    if (ini_parse(client.config.config_path.c_str(), dk_client_config_handler, &client.config) < 0) {
        dk_log(kTag, DK_LOG_ERR, "Can't load '%s'.", client.config.config_path.c_str());
        return 1;
    }
    if (client.config.psk.empty()) {
        dk_log(kTag, DK_LOG_ERR, "Parameter 'psk' must be provided.");
        return 1;
    }
    if (client.config.server_host.empty()) {
        dk_log(kTag, DK_LOG_ERR, "Parameter 'server' must be provided.");
        return 1;
    }
    if (!dk_client_config_check(client.config)) return 1;
    if (sodium_init() < 0) {
        dk_log(kTag, DK_LOG_ERR, "libsodium init failed");
        return 1;
    }
    dk_client_credentials_set(&client.socks_credentials, client.config.socks_user, client.config.socks_pass);
    dk_client_credentials_set(&client.http_credentials, client.config.http_user, client.config.http_pass);
    client.loop = uv_default_loop();
    dk_heap_trim_start(client.loop);
    if (dk_client_resolve_server(&client) != 0) return 1;
    if (ping_only) return run_ping(&client);

    client.pool = dk_client_pool_new(client.loop, DK_CLIENT_POOL_MAX_IDLE, DK_CLIENT_POOL_IDLE_MS);
    dk_log(kTag, DK_LOG_NOTIFY, "Server %s:%u%s", client.config.server_host.c_str(), client.config.server_port,
           client.config.obfs == DK_OBFS_TYPE_HTTP ? ", obfs enabled (HTTP)" : "");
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
    if (listeners == 0) {
        dk_log(kTag, DK_LOG_ERR, "Nothing to do: SOCKS5 is off, no HTTP port and no 'forward' line is given.");
        return 1;
    }
#ifdef DK_SANITIZE_BUILD
    static uv_signal_t leak_signal;
    uv_signal_init(client.loop, &leak_signal);
    uv_signal_start(&leak_signal, on_leak_check_signal, SIGUSR2);
#endif
    dk_notify_ready();
    const int rc = uv_run(client.loop, UV_RUN_DEFAULT);
    dk_log(kTag, DK_LOG_NOTIFY, "Terminated");
    return rc;
}
