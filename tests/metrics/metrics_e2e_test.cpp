// The metrics pages, the auth line and the access line of the real binaries:
// counters moved by known traffic, promtool's check of both pages, the auth line
// fed to fail2ban-regex with the shipped filter, the endpoint's bounds driven
// past, and a real Prometheus scraping both programs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "client/client_process.h"
#include "metrics/endpoint.h"
#include "metrics/metrics_support.h"
#include "support/dns_server.h"
#include "support/server_process.h"
#include "support/targets.h"
#include "support/test_client.h"
#include "support/transfer.h"
#include "support/wait.h"
#include "tunnel/tunnel_internal.h"
#include "udp/udp_internal.h"

namespace {

using namespace dk_test;

constexpr uint64_t kTenMiB = 10u << 20;
const std::string kFilter = std::string(DK_TESTS_SOURCE_DIR) + "/../packaging/fail2ban/drelk-server.conf";

std::string series(const char* name, const std::string& labels) { return std::string(name) + "{" + labels + "}"; }

// The value of `name{labels}` once it reaches `want` (bounded), as the page shows it then.
double wait_sample(uint16_t port, const std::string& name, double want) {
    double value = -1;
    wait_until([&] {
        value = sample(scrape(port), name);
        return value >= want;
    });
    return value;
}

void expect_promtool_passes(const std::string& page) {
    ASSERT_FALSE(page.empty());
    bool missing = false;
    const std::string problems = promtool_problems(page, &missing);
    if (missing) {
        std::cout << "promtool not installed (bash scripts/install-deps.sh installs it); page not linted\n";
        return;
    }
    EXPECT_EQ(problems, "") << page;
}

// Connects (from `source`, when given), sends bytes that open nothing, and waits
// until the server has closed the connection.
bool garbage_connection(uint16_t port, const char* source = nullptr) {
    const int fd = connect_from(source, port);
    if (fd < 0) return false;
    std::vector<uint8_t> junk(200);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 37 + 11);
    const bool sent = send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(junk.size());
    const bool closed = sent && peer_closes(fd, 5000);
    close(fd);
    return closed;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// fail2ban-regex over `log` with the shipped filter: the lines it matched, or -1
// when it did not run (the reason in *why).
long fail2ban_matches(const std::string& log, std::string* why) {
    if (access("/usr/bin/fail2ban-regex", X_OK) != 0) {
        *why = "fail2ban-regex not installed (bash scripts/install-deps.sh installs it)";
        return -1;
    }
    char dir_template[] = "/tmp/dk-fail2ban-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) return -1;
    const std::string path = std::string(dir) + "/server.log";
    std::ofstream(path) << log;
    const ProgramResult result = run_program("/usr/bin/fail2ban-regex", {path, kFilter}, 60000);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::smatch match;
    static const std::regex kLines(R"(Lines: \d+ lines, \d+ ignored, (\d+) matched, \d+ missed)");
    if (result.status != 0 || !std::regex_search(result.out, match, kLines)) {
        *why = "fail2ban-regex: " + result.out + result.err;
        return -1;
    }
    return std::stol(match[1]);
}

// ---- drelk-server ----

class ServerMetrics : public ::testing::Test {
protected:
    void start(const std::string& extra, std::vector<std::string> args = {"-l", "verbose"}) {
        ServerOptions options;
        options.extra_config = extra;
        options.args = std::move(args);
        options.nameserver = dns_.address();
        // Below NOTIFY the start line the harness waits for is not written.
        options.wait_listening = options.args == std::vector<std::string>{"-l", "verbose"};
        server_ = std::make_unique<ServerProcess>(options);
        ASSERT_TRUE(dns_.ok());
        ASSERT_TRUE(server_->start()) << server_->log();
        ASSERT_TRUE(wait_until([&] { return port_listening(server_->port()); })) << server_->log();
    }
    uint16_t metrics_port() {
        uint16_t port = 0;
        wait_until([&] { return (port = logged_metrics_port(server_->log())) != 0; });
        return port;
    }

    DnsServer dns_{DnsMode::silent};
    std::unique_ptr<ServerProcess> server_;
};

// Each kind of traffic moves its counters by exactly what it is: a 10 MiB echo,
// five connections that open nothing, a refused target, datagrams beyond the
// queue of a name whose lookup never ends. The access line and the auth line
// describe the same events, and the shipped fail2ban filter matches every auth
// line and nothing else in a verbose log.
TEST_F(ServerMetrics, CountersMoveByTheTrafficTheyCount) {
    start("metrics = 127.0.0.1:0\nauth_log = yes\naccess_log = yes\n");
    const uint16_t port = metrics_port();
    ASSERT_NE(port, 0) << server_->log();
    const std::string before = scrape(port);
    expect_promtool_passes(before);
    const auto delta = [&](const std::string& page, const std::string& name) {
        return sample(page, name) - sample(before, name);
    };
    const std::string up = series("drelk_server_bytes_total", R"(user="default",direction="up")");
    const std::string down = series("drelk_server_bytes_total", R"(user="default",direction="down")");
    const std::string connect_ok =
        series("drelk_server_requests_total", R"(user="default",command="connect",result="ok")");
    const std::string connect_failed =
        series("drelk_server_requests_total", R"(user="default",command="connect",result="connect_failed")");
    const std::string decrypt = series("drelk_server_auth_failures_total", R"(reason="decrypt")");
    const std::string queue_drops =
        series("drelk_server_udp_datagrams_total", R"(direction="up",result="dropped_queue")");

    {  // 10 MiB there and back.
        TargetServer echo;
        ASSERT_TRUE(echo.ok());
        TunnelClient client;
        ASSERT_TRUE(client.connect(server_->port()));
        ASSERT_TRUE(client.send(connect_request(1, "127.0.0.1", echo.port())));
        uint64_t received = 0;
        {
            PatternSender sender(client, 5, kTenMiB, /*eof_after=*/true);
            ASSERT_EQ(client.recv_exact(1), Bytes{0});
            receive_hash(client, kTenMiB, &received, 60000);
        }
        ASSERT_EQ(received, kTenMiB);
        ASSERT_TRUE(client.wait_closed());
    }
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(garbage_connection(server_->port())) << i;
    {  // A target that refuses.
        TunnelClient client;
        ASSERT_TRUE(client.connect(server_->port()));
        ASSERT_TRUE(client.send(connect_request(1, "127.0.0.1", refused_port())));
        ASSERT_TRUE(client.wait_closed());
    }
    const uint32_t datagrams = DK_UDP_NAME_QUEUE_PACKETS + 6;
    {  // Datagrams for a name the silent name server never answers.
        TunnelClient client;
        ASSERT_TRUE(client.connect(server_->port()));
        ASSERT_TRUE(client.send(udp_request()));
        Bytes ready;
        ASSERT_TRUE(client.recv_chunk(ready));
        const Bytes payload = bytes_of("datagram");
        for (uint32_t i = 0; i < datagrams; ++i) ASSERT_TRUE(client.send(udp_frame_name("silent.test", 53, payload)));
        EXPECT_EQ(wait_sample(port, queue_drops, sample(before, queue_drops) + 6), sample(before, queue_drops) + 6);
    }

    const std::string tunnels_open = "drelk_server_tunnels_open";
    ASSERT_EQ(wait_sample(port, "drelk_server_tunnels_total", sample(before, "drelk_server_tunnels_total") + 8),
              sample(before, "drelk_server_tunnels_total") + 8);
    wait_until([&] { return sample(scrape(port), tunnels_open) == sample(before, tunnels_open); });
    const std::string after = scrape(port);
    expect_promtool_passes(after);
    EXPECT_EQ(delta(after, up), kTenMiB);
    EXPECT_EQ(delta(after, down), kTenMiB);
    EXPECT_EQ(delta(after, connect_ok), 1);
    EXPECT_EQ(delta(after, connect_failed), 1);
    EXPECT_EQ(delta(after, decrypt), 5);
    EXPECT_EQ(delta(after, series("drelk_server_probe_reactions_total", R"(reaction="close")")), 5);
    EXPECT_EQ(delta(after, series("drelk_server_requests_total", R"(user="default",command="udp",result="ok")")), 1);
    EXPECT_EQ(delta(after, queue_drops), 6);
    EXPECT_EQ(delta(after, tunnels_open), 0);
    EXPECT_EQ(delta(after, series("drelk_server_user_tunnels_open", R"(user="default")")), 0);
    // The silent name's lookup runs on until c-ares gives up on it.
    EXPECT_LE(sample(after, "drelk_server_dns_lookups_in_flight"), 1);
    EXPECT_EQ(sample(after, series("drelk_server_build_info", R"(version="4.0.0")")), 1);
    EXPECT_GT(sample(after, "process_resident_memory_bytes"), 0);
    EXPECT_GT(sample(after, "process_open_fds"), 0);

    // The same events, one line each.
    const std::string log = server_->log();
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex(
            R"(<NOTIFY> Access: user=default client=127\.0\.0\.1:\d+ command=connect target=127\.0\.0\.1:\d+ up=10485760 down=10485760 ms=\d+ result=ok\n)")))
        << log;
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex(
            R"(<NOTIFY> Access: user=default client=127\.0\.0\.1:\d+ command=connect target=127\.0\.0\.1:\d+ up=0 down=0 ms=\d+ result=connect_failed\n)")));
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex(
            R"(<NOTIFY> Access: user=default client=127\.0\.0\.1:\d+ command=udp target=- up=0 down=0 ms=\d+ result=ok\n)")));
    EXPECT_EQ(count_of(log, "> Auth failed: address=127.0.0.1 reason=decrypt\n"), 5u);

    std::string why;
    const long matched = fail2ban_matches(log, &why);
    if (matched < 0) GTEST_SKIP() << why;
    EXPECT_EQ(matched, 5) << "every auth line and nothing else";
    // The same lines as the journal hands them to fail2ban.
    std::string journal;
    for (size_t at = 0; at < log.size();) {
        const size_t end = log.find('\n', at);
        journal += "vps drelk-server[4242]: " + log.substr(at, end - at) + "\n";
        at = end == std::string::npos ? log.size() : end + 1;
    }
    EXPECT_EQ(fail2ban_matches(journal, &why), 5) << why;
}

// The auth line for each reason, written at -l error too, limited per address
// so that one noisy address cannot hide another; the access line comes at any
// level as well, its peer-supplied host escaped.
TEST_F(ServerMetrics, AuthLinesForEveryReasonAndAddressWhateverTheLevel) {
    start("auth_log = yes\naccess_log = yes\nobfs = http\n", {"-l", "error"});
    const uint16_t port = server_->port();
    // Decrypt: the head passes, the chunk does not open.
    {
        TunnelClient client("wrong-psk", /*http_obfs=*/true);
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send(ping_request()));
        ASSERT_TRUE(client.wait_closed());
    }
    // Replay: a second stream with the salt of one that was served.
    {
        const uint8_t salt[DK_SALT_SIZE] = {7, 7, 7};
        TunnelClient first("test-psk-0123456789", true);
        first.use_salt(salt);
        ASSERT_TRUE(first.connect(port));
        ASSERT_TRUE(first.send(ping_request()));
        ASSERT_EQ(first.recv_exact(1), Bytes{1});
        TunnelClient second("test-psk-0123456789", true);
        second.use_salt(salt);
        ASSERT_TRUE(second.connect(port));
        ASSERT_TRUE(second.send(ping_request()));
        ASSERT_TRUE(second.wait_closed());
    }
    // A head that is no HTTP at all, from one address ten times over its limit's
    // worth and more: the limit, not the message, decides what is written.
    for (uint32_t i = 0; i < DK_AUTH_LOG_PER_ADDRESS + 5; ++i) ASSERT_TRUE(garbage_connection(port, "127.0.0.2"));
    ASSERT_TRUE(garbage_connection(port, "127.0.0.3"));
    // Timeout: nothing at all until the handshake deadline.
    {
        const int fd = connect_from("127.0.0.4", port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(peer_closes(fd, 20000));
        close(fd);
    }
    // A genuine request whose host holds a blank: its access line keeps one field per word.
    {
        dns_.set("no such host", DnsRecord{DnsMode::nxdomain, {}, {}, 0});
        TunnelClient client("test-psk-0123456789", true);
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send(connect_request(1, "no such host", 80)));
        ASSERT_TRUE(server_->wait_for_log("Access:", 20000));
    }

    const std::string log = server_->log();
    EXPECT_EQ(count_of(log, "> Auth failed: address=127.0.0.1 reason=decrypt\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "> Auth failed: address=127.0.0.1 reason=replay\n"), 1u);
    EXPECT_EQ(count_of(log, "> Auth failed: address=127.0.0.2 reason=http_head\n"), DK_AUTH_LOG_PER_ADDRESS);
    EXPECT_EQ(count_of(log, "> Auth failed: address=127.0.0.3 reason=http_head\n"), 1u);
    EXPECT_EQ(count_of(log, "> Auth failed: address=127.0.0.4 reason=timeout\n"), 1u);
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex(
            R"(Access: user=default client=127\.0\.0\.1:\d+ command=connect target=no\\x20such\\x20host:80 up=0 down=0 ms=\d+ result=dns_failed\n)")))
        << log;
    EXPECT_EQ(count_of(log, "<NOTIFY>"), count_of(log, "Auth failed:") + count_of(log, "Access:") + 1)
        << "nothing else beyond the banner at -l error";

    std::string why;
    const long matched = fail2ban_matches(log, &why);
    if (matched < 0) GTEST_SKIP() << why;
    EXPECT_EQ(matched, static_cast<long>(count_of(log, "Auth failed:")));
}

// Each probe reaction is counted as it is taken: a drain, a hand-over to the
// fallback, and a close once the drain limit is reached.
TEST_F(ServerMetrics, ProbeReactionsAreCountedAsTaken) {
    TargetServer fallback;
    ASSERT_TRUE(fallback.ok());
    struct Case {
        const char* name;
        std::string config;
        const char* reaction;
    };
    const Case cases[] = {
        {"drain", "probe_reaction = drain\n", "drain"},
        {"fallback", "probe_reaction = fallback\nfallback = 127.0.0.1:" + std::to_string(fallback.port()) + "\n",
         "fallback"},
        {"drain limit", "probe_reaction = drain\nprobe_drain_max = 0\n", "close"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start("metrics = 127.0.0.1:0\n" + c.config);
        const uint16_t port = metrics_port();
        ASSERT_NE(port, 0) << server_->log();
        std::vector<int> probes;
        for (int i = 0; i < 2; ++i) {
            probes.push_back(connect_from(nullptr, server_->port()));
            ASSERT_GE(probes.back(), 0);
            const std::string junk(100, 'j');
            ASSERT_EQ(send(probes.back(), junk.data(), junk.size(), MSG_NOSIGNAL), 100);
        }
        const std::string name =
            series("drelk_server_probe_reactions_total", std::string("reaction=\"") + c.reaction + "\"");
        EXPECT_EQ(wait_sample(port, name, 2), 2) << server_->log();
        const std::string page = scrape(port);
        EXPECT_EQ(sample(page, series("drelk_server_auth_failures_total", R"(reason="decrypt")")), 2);
        for (const char* other : {"close", "drain", "fallback"}) {
            if (std::string(other) == c.reaction) continue;
            EXPECT_EQ(
                sample(page, series("drelk_server_probe_reactions_total", std::string("reaction=\"") + other + "\"")),
                0);
        }
        for (int fd : probes) close(fd);
        server_->stop();
    }
}

// Without the new keys the server opens no port of its own and writes none of
// the new lines, whatever happens.
TEST_F(ServerMetrics, DefaultConfigurationWritesNoNewLines) {
    start("");
    ASSERT_TRUE(garbage_connection(server_->port()));
    TargetServer echo;
    TunnelClient client;
    ASSERT_TRUE(client.connect(server_->port()));
    ASSERT_TRUE(client.send(connect_request(1, "127.0.0.1", echo.port(), "", bytes_of("hello"))));
    ASSERT_EQ(client.recv_exact(6), with_status(bytes_of("hello")));
    ASSERT_TRUE(client.send_eof());
    ASSERT_TRUE(client.wait_closed());
    ASSERT_TRUE(server_->wait_for_log("dk_server_tunnel_close_all", 5000, 2));
    const std::string log = server_->log();
    EXPECT_EQ(log.find("Metrics"), std::string::npos) << log;
    EXPECT_EQ(log.find("Auth failed"), std::string::npos);
    EXPECT_EQ(log.find("Access:"), std::string::npos);
}

// Past each bound: connections beyond the cap are closed as they come while the
// others are kept, a head over the bound is refused, an idle connection goes
// after the idle time, and a scrape is served throughout as soon as there is room.
TEST_F(ServerMetrics, EndpointBoundsHold) {
    start("metrics = 127.0.0.1:0\n");
    const uint16_t port = metrics_port();
    ASSERT_NE(port, 0);

    std::vector<int> held;
    for (size_t i = 0; i < DK_METRICS_MAX_CONNECTIONS; ++i) {
        held.push_back(connect_from(nullptr, port));
        ASSERT_GE(held.back(), 0);
    }
    // Accepted in order: the one beyond the cap is closed at once.
    const int extra = connect_from(nullptr, port);
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(peer_closes(extra, 5000));
    close(extra);
    for (int fd : held) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "a connection within the cap was closed";
    }
    close(held.back());
    held.pop_back();
    std::string page;
    EXPECT_TRUE(wait_until([&] { return !(page = scrape(port)).empty(); })) << "no room after one connection went";

    const std::string big = "GET /metrics HTTP/1.1\r\nX-Fill: " + std::string(DK_METRICS_HEAD_MAX, 'a') + "\r\n\r\n";
    const std::string refused = http_exchange(port, big);
    EXPECT_EQ(refused.rfind("HTTP/1.1 431 ", 0), 0u) << refused;

    // The held connections never sent a whole request: the idle time ends them all.
    for (int fd : held) {
        EXPECT_TRUE(peer_closes(fd, static_cast<int>(DK_METRICS_IDLE_MS) + 10000));
        close(fd);
    }
    EXPECT_FALSE(scrape(port).empty());
    EXPECT_EQ(http_exchange(port, "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 404 ", 0), 0u);
    EXPECT_EQ(http_exchange(port, "POST /metrics HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 405 ", 0), 0u);
    EXPECT_TRUE(server_->leak_check());
}

// ---- drelk-client, and Prometheus over both ----

class ClientMetrics : public ::testing::Test {
protected:
    void SetUp() override {
        ServerOptions options;
        options.extra_config = "metrics = 127.0.0.1:0\n";
        server_ = std::make_unique<ServerProcess>(options);
        ASSERT_TRUE(server_->start()) << server_->log();
        ASSERT_TRUE(echo_.ok());
        ClientOptions client;
        client.server = "127.0.0.1:" + std::to_string(server_->port());
        client.socks = false;
        client.http = true;
        client.forwards = {"127.0.0.1:" + std::to_string(echo_.port()), "127.0.0.1:" + std::to_string(refused_port())};
        client.extra = {"metrics = 127.0.0.1:0"};
        client_ = std::make_unique<ClientProcess>(client);
        ASSERT_TRUE(client_->start()) << client_->log();
        wait_until([&] { return logged_metrics_port(client_->log()) != 0 && logged_metrics_port(server_->log()); });
        client_metrics_ = logged_metrics_port(client_->log());
        server_metrics_ = logged_metrics_port(server_->log());
        ASSERT_NE(client_metrics_, 0) << client_->log();
        ASSERT_NE(server_metrics_, 0) << server_->log();
    }

    // `length` bytes through the forward to the echo target and back; true when they all came back.
    bool echo_through_forward(size_t length) {
        const int fd = connect_from(nullptr, client_->forward_ports()[0]);
        if (fd < 0) return false;
        const std::string data(length, 'x');
        size_t back = 0;
        bool ok = send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
        char buffer[65536];
        while (ok && back < length) {
            pollfd p{fd, POLLIN, 0};
            const ssize_t n = poll(&p, 1, 5000) > 0 ? recv(fd, buffer, sizeof buffer, 0) : -1;
            ok = n > 0;
            if (ok) back += static_cast<size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        ok = ok && peer_closes(fd, 5000);
        close(fd);
        return ok && back == length;
    }

    TargetServer echo_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<ClientProcess> client_;
    uint16_t client_metrics_ = 0;
    uint16_t server_metrics_ = 0;
};

// A forward to a refused target, then bytes both ways through a forward, and the
// idle tunnel the pool keeps afterwards.
TEST_F(ClientMetrics, CountersMoveByTheTrafficTheyCount) {
    const std::string before = scrape(client_metrics_);
    expect_promtool_passes(before);
    {
        const int fd = connect_from(nullptr, client_->forward_ports()[1]);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(peer_closes(fd, 5000));
        close(fd);
    }
    const std::string failed = series("drelk_client_requests_total", R"(port="forward",result="failed")");
    wait_sample(client_metrics_, failed, 1);
    constexpr size_t kLength = 1 << 20;
    ASSERT_TRUE(echo_through_forward(kLength));
    wait_sample(client_metrics_, series("drelk_client_requests_total", R"(port="forward",result="ok")"), 1);
    const std::string after = scrape(client_metrics_);
    expect_promtool_passes(after);
    const std::string name = "server=\"127.0.0.1:" + std::to_string(server_->port()) + "\"";
    EXPECT_EQ(sample(after, series("drelk_client_bytes_total", R"(direction="up")")), kLength);
    EXPECT_EQ(sample(after, series("drelk_client_bytes_total", R"(direction="down")")), kLength);
    EXPECT_EQ(sample(after, series("drelk_client_requests_total", R"(port="forward",result="ok")")), 1);
    EXPECT_EQ(sample(after, failed), 1);
    EXPECT_EQ(sample(after, series("drelk_client_server_chosen", name)), 1);
    EXPECT_EQ(sample(after, series("drelk_client_pool_idle_tunnels", name)), 1);
    EXPECT_EQ(sample(after, "drelk_client_switches_total"), 0);

    // A plain request through the HTTP port, answered by an origin, and one the port refuses itself.
    TargetOptions options;
    options.mode = TargetMode::answer_then_close;
    options.expect = 1;
    options.answer = bytes_of("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    TargetServer origin(options);
    ASSERT_TRUE(origin.ok());
    const std::string answer =
        http_exchange(client_->http_port(), "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                                "/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
    EXPECT_EQ(http_exchange(client_->http_port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
    const std::string http_ok = series("drelk_client_requests_total", R"(port="http",result="ok")");
    EXPECT_EQ(wait_sample(client_metrics_, http_ok, 1), 1);
    EXPECT_EQ(sample(scrape(client_metrics_), series("drelk_client_requests_total", R"(port="http",result="failed")")),
              1);
    // One server is never checked: no health series for it.
    EXPECT_EQ(sample(after, series("drelk_client_server_up", name)), -1);
    EXPECT_TRUE(client_->leak_check());
}

// A Prometheus server on loopback scrapes both programs; its query API returns
// what the pages say.
TEST_F(ClientMetrics, PrometheusScrapesBothPrograms) {
    if (access("/usr/bin/prometheus", X_OK) != 0) {
        GTEST_SKIP() << "prometheus not installed (bash scripts/install-deps.sh installs it)";
    }
    ASSERT_TRUE(echo_through_forward(1000));
    char dir_template[] = "/tmp/dk-prometheus-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n"
                                           << "scrape_configs:\n"
                                           << "  - job_name: drelk-server\n    static_configs:\n"
                                           << "      - targets: ['127.0.0.1:" << server_metrics_ << "']\n"
                                           << "  - job_name: drelk-client\n    static_configs:\n"
                                           << "      - targets: ['127.0.0.1:" << client_metrics_ << "']\n";
    // Prometheus cannot listen on port 0: a port that was free a moment ago.
    const uint16_t web = free_tcp_port();
    {
        BackgroundProgram prometheus(
            "/usr/bin/prometheus", {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
                                    "--web.listen-address=127.0.0.1:" + std::to_string(web)});
        ASSERT_TRUE(prometheus.wait_for_output("Server is ready to receive web requests", 30000))
            << prometheus.output();
        const auto query = [&](const std::string& promql) {
            std::string encoded;
            for (char c : promql) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
                encoded += std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? std::string(1, c) : hex;
            }
            return http_exchange(web, "GET /api/v1/query?query=" + encoded +
                                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        };
        const std::string requests = "drelk_client_requests_total{port=\"forward\",result=\"ok\"}";
        std::string answer;
        EXPECT_TRUE(wait_until([&] { return (answer = query(requests)).find(",\"1\"]") != std::string::npos; }, 30000))
            << answer << prometheus.output();
        const std::string tunnels = "drelk_server_tunnels_total";
        const std::string expected =
            ",\"" + std::to_string(static_cast<long>(sample(scrape(server_metrics_), tunnels))) + "\"]";
        EXPECT_TRUE(wait_until([&] { return (answer = query(tunnels)).find(expected) != std::string::npos; }, 30000))
            << answer;
        EXPECT_TRUE(wait_until([&] { return (answer = query("sum(up)")).find(",\"2\"]") != std::string::npos; }, 30000))
            << answer;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
