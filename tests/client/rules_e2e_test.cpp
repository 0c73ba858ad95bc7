// drelk-client's rules through the real binaries: each destination proxied through
// drelk-server, connected directly by the client (nothing of it at the server) or
// refused with each listener's own answer; a 100,000-line rules file re-read on
// SIGHUP while connections run. Loopback only; no name is ever looked up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client_process.h"
#include "local_peers.h"
#include "metrics/metrics_support.h"
#include "support/dns_server.h"
#include "support/server_process.h"
#include "support/targets.h"

namespace dk_test {
namespace {

bool send_text(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Exactly `length` bytes (bounded); fewer when the peer closes or stays silent for
// 30 s (a sanitizer build reading 100,000 rules holds its loop for seconds).
std::string read_exactly(int fd, size_t length) {
    std::string out;
    char buffer[512];
    for (int i = 0, silent = 0; i < 100 && out.size() < length && silent < 6; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) {
            ++silent;
            continue;
        }
        const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, length - out.size()), 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// A SOCKS5 CONNECT to host:port by name; the reply code (-1 when none came) and the
// connection, which the caller closes.
int socks5_connect(uint16_t socks_port, const std::string& host, uint16_t port, int* fd_out) {
    const int fd = connect_local(socks_port);
    *fd_out = fd;
    if (fd < 0) return -1;
    std::string request = std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x03", 4);
    request += static_cast<char>(host.size());
    request += host;
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    if (!send_text(fd, request)) return -1;
    const std::string answer = read_exactly(fd, 2 + 10);
    if (answer.size() < 4) return -1;
    return static_cast<uint8_t>(answer[3]);
}

// "abc", our end of stream, and what comes back until the peer closes: a kCollect
// target answers "got 3", which proves both half-closes went through.
std::string collect_exchange(int fd) {
    if (!send_text(fd, "abc")) return "<send failed>";
    shutdown(fd, SHUT_WR);
    return read_to_end(fd);
}

std::string proxy_exchange(uint16_t port, const std::string& request, bool end_after = false) {
    const int fd = connect_local(port);
    if (fd < 0) return "<connect failed>";
    send_text(fd, request);
    if (end_after) shutdown(fd, SHUT_WR);
    const std::string out = read_to_end(fd);
    close(fd);
    return out;
}

// The SOCKS5 UDP header of a datagram from 127.0.0.1:port.
std::string datagram_prefix(uint16_t port) {
    std::string out = std::string("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
    out += static_cast<char>(port >> 8);
    out += static_cast<char>(port & 0xff);
    return out;
}

// Lines of the large rules file: a sanitizer build (unoptimised, every access
// checked) reads 100,000 of them for longer than a client's start may take here.
#ifdef DK_SANITIZE_BUILD
constexpr int kRuleLines = 20000;
#else
constexpr int kRuleLines = 100000;
#endif

std::string temp_dir() {
    char templ[] = "/tmp/dk_rules_e2e_XXXXXX";
    const char* dir = mkdtemp(templ);
    return dir != nullptr ? dir : "/tmp";
}

struct Pair {
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<ClientProcess> client;
    bool start(const std::vector<std::string>& extra, const std::vector<std::string>& forwards = {},
               const char* server_level = "info", const std::string& server_extra = "") {
        ServerOptions server_options;
        server_options.args = {"-l", server_level};
        server_options.extra_config = server_extra;
        server = std::make_unique<ServerProcess>(server_options);
        if (!server->start()) return false;
        ClientOptions options;
        options.server = "127.0.0.1:" + std::to_string(server->port());
        options.http = true;
        options.forwards = forwards;
        options.extra = extra;
        client = std::make_unique<ClientProcess>(options);
        return client->start();
    }
    // The server's line for a connect to 127.0.0.1:port.
    size_t server_connects(uint16_t port) const {
        return server->count_log("-> 127.0.0.1:" + std::to_string(port));
    }
};

// One client with a proxy, a direct and a block rule, asked through each listener:
// the direct destination is reached with nothing at the server, the proxied one
// through it, and the blocked one refused as each listener refuses.
TEST(ClientRulesE2e, EachListenerFollowsTheRules) {
    TcpTarget direct_target(TcpTarget::kCollect);
    TcpTarget proxied_target(TcpTarget::kCollect);
    const std::string direct_port = std::to_string(direct_target.port());
    Pair s;
    ASSERT_TRUE(s.start({"rule = block domain:blocked.example", "rule = direct port:" + direct_port,
                         "rule = proxy all", "metrics = 127.0.0.1:0"},
                        {"blocked.example:80", "127.0.0.1:" + direct_port,
                         "127.0.0.1:" + std::to_string(proxied_target.port())},
                        "info", "metrics = 127.0.0.1:0\n"))
        << (s.client ? s.client->log() : s.server->log());
    const uint16_t socks = s.client->socks_port();
    const uint16_t http = s.client->http_port();

    {
        SCOPED_TRACE("SOCKS5 direct");
        int fd = -1;
        EXPECT_EQ(socks5_connect(socks, "127.0.0.1", direct_target.port(), &fd), 0);
        EXPECT_EQ(collect_exchange(fd), "got 3") << s.client->log();
        close(fd);
    }
    {
        SCOPED_TRACE("SOCKS5 proxied");
        int fd = -1;
        EXPECT_EQ(socks5_connect(socks, "127.0.0.1", proxied_target.port(), &fd), 0);
        EXPECT_EQ(collect_exchange(fd), "got 3");
        close(fd);
    }
    {
        SCOPED_TRACE("SOCKS5 blocked");
        int fd = -1;
        EXPECT_EQ(socks5_connect(socks, "www.Blocked.example", 443, &fd), 2);  // not allowed by ruleset
        EXPECT_EQ(read_to_end(fd), "");
        close(fd);
    }
    {
        SCOPED_TRACE("HTTP CONNECT direct");
        const int fd = connect_local(http);
        ASSERT_GE(fd, 0);
        const std::string request = "CONNECT 127.0.0.1:" + direct_port + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_TRUE(send_text(fd, request));
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        EXPECT_EQ(read_exactly(fd, established.size()), established);
        EXPECT_EQ(collect_exchange(fd), "got 3");
        close(fd);
    }
    {
        SCOPED_TRACE("HTTP absolute URI direct: the rewritten head goes to the destination");
        const std::string head = "GET http://127.0.0.1:" + direct_port + "/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const std::string out = proxy_exchange(http, head, true);
        EXPECT_EQ(out.rfind("got ", 0), 0u) << out;
    }
    for (const char* request : {"CONNECT blocked.example:443 HTTP/1.1\r\nHost: blocked.example:443\r\n\r\n",
                                "GET http://a.blocked.example/ HTTP/1.1\r\nHost: a.blocked.example\r\n\r\n"}) {
        SCOPED_TRACE(request);
        const std::string out = proxy_exchange(http, request);
        EXPECT_EQ(out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << out;
        EXPECT_NE(out.find("blocked by the rules"), std::string::npos) << out;
    }
    {
        SCOPED_TRACE("forwards");
        const int blocked = connect_local(s.client->forward_ports()[0]);
        ASSERT_GE(blocked, 0);
        EXPECT_EQ(read_to_end(blocked), "");  // closed without a byte
        close(blocked);
        for (size_t i : {1u, 2u}) {
            const int fd = connect_local(s.client->forward_ports()[i]);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(collect_exchange(fd), "got 3");
            close(fd);
        }
    }
    // What the server saw: the proxied destination (SOCKS5 and the forward), never
    // the direct one nor the blocked name.
    EXPECT_EQ(s.server_connects(proxied_target.port()), 2u) << s.server->log();
    EXPECT_EQ(s.server_connects(direct_target.port()), 0u) << s.server->log();
    EXPECT_EQ(s.server->count_log("blocked.example"), 0u);
    EXPECT_EQ(s.client->count_log("CONNECT 127.0.0.1:" + direct_port + " direct"), 4u) << s.client->log();
    EXPECT_EQ(s.client->count_log("Blocked by the rules"), 4u) << s.client->log();
    // The counters agree: two connects at the server, each block counted where it was asked.
    const std::string server_page = scrape(logged_metrics_port(s.server->log()));
    const std::string client_page = scrape(logged_metrics_port(s.client->log()));
    const auto connects = [&](const char* command) {
        return std::max(0.0, sample(server_page, std::string(R"(drelk_server_requests_total{user="default",command=")") +
                                                     command + R"(",result="ok"})"));
    };
    EXPECT_EQ(connects("connect") + connects("connect_reuse"), 2) << server_page;
    for (const auto& [port, blocked] : {std::pair{"socks", 1}, {"http", 2}, {"forward", 1}}) {
        EXPECT_EQ(sample(client_page, std::string("drelk_client_requests_total{port=\"") + port +
                                          "\",result=\"blocked\"}"),
                  blocked)
            << client_page;
    }
    EXPECT_TRUE(s.client->leak_check()) << s.client->log();
}

// A 100,000-line rules file (kRuleLines), re-read on SIGHUP while a connection runs through the
// server: the running connection goes on, and new ones follow the new file.
TEST(ClientRulesE2e, ReloadsALargeRulesFileUnderTraffic) {
    TcpTarget target(TcpTarget::kCollect);
    TargetServer echo;  // echoes without an idle limit of its own
    const std::string dir = temp_dir();
    const std::string path = dir + "/rules.txt";
    const auto write_rules = [&](const std::string& last) {
        std::ofstream out(path);
        out << "# generated\n";
        for (int i = 0; i < kRuleLines - 1; ++i) {
            if (i % 4 == 3) {
                out << "direct ip:10." << (i >> 16 & 255) << "." << (i >> 8 & 255) << "." << (i & 255) << "/32\n";
            } else {
                out << "block domain:host" << i << ".example.net\n";
            }
        }
        out << last << "\n";
    };
    write_rules("block port:" + std::to_string(target.port()));
    Pair s;
    ASSERT_TRUE(s.start({"rules_file = " + path})) << (s.client ? s.client->log() : s.server->log());
    EXPECT_TRUE(s.client->wait_for_log("Rules: " + std::to_string(kRuleLines) + " rules")) << s.client->log();

    int before = -1;
    EXPECT_EQ(socks5_connect(s.client->socks_port(), "127.0.0.1", target.port(), &before), 2);
    close(before);

    // A connection through the server, alive across the reload.
    int running = -1;
    ASSERT_EQ(socks5_connect(s.client->socks_port(), "127.0.0.1", echo.port(), &running), 0);
    ASSERT_TRUE(send_text(running, "hello"));
    EXPECT_EQ(read_exactly(running, 5), "hello");

    write_rules("direct port:" + std::to_string(target.port()));
    ASSERT_EQ(kill(s.client->pid(), SIGHUP), 0);
    // Traffic while the file is read: the running connection keeps echoing.
    for (int i = 0; i < 20; ++i) {
        const std::string word = "ping" + std::to_string(i);
        ASSERT_TRUE(send_text(running, word));
        EXPECT_EQ(read_exactly(running, word.size()), word);
    }
    ASSERT_TRUE(s.client->wait_for_log("Rules reloaded: " + std::to_string(kRuleLines) + " rules", 20000))
        << s.client->log();

    int after = -1;
    EXPECT_EQ(socks5_connect(s.client->socks_port(), "127.0.0.1", target.port(), &after), 0);
    EXPECT_EQ(collect_exchange(after), "got 3");
    close(after);
    EXPECT_EQ(s.server_connects(target.port()), 0u);
    EXPECT_TRUE(send_text(running, "still"));
    EXPECT_EQ(read_exactly(running, 5), "still");
    close(running);

    // A file that cannot be read leaves the rules as they were.
    std::filesystem::remove(path);
    ASSERT_EQ(kill(s.client->pid(), SIGHUP), 0);
    EXPECT_TRUE(s.client->wait_for_log("Rules not reloaded")) << s.client->log();
    EXPECT_EQ(socks5_connect(s.client->socks_port(), "127.0.0.1", target.port(), &after), 0);
    EXPECT_EQ(collect_exchange(after), "got 3");
    close(after);
    EXPECT_TRUE(s.client->running());
    EXPECT_TRUE(s.client->leak_check()) << s.client->log();
    std::filesystem::remove_all(dir);
}

// Names through the rules: a direct rule's name is looked up by the client itself
// (here through the tests' name server), and with rules_resolve a name is also
// looked up to meet ip rules, before the rule that comes first decides; without it,
// the ip rules never see a name and the server looks it up.
TEST(ClientRulesE2e, NamesMeetIpRulesOnlyWithRulesResolve) {
    DnsServer dns;
    ASSERT_TRUE(dns.ok());
    dns.set("byname.drelk.test", DnsRecord{DnsMode::answer, {"127.0.0.1"}, {}});
    dns.set("near.drelk.test", DnsRecord{DnsMode::answer, {"127.0.0.1"}, {}});
    dns.set("refused.drelk.test", DnsRecord{DnsMode::answer, {"127.0.0.2"}, {}});
    TcpTarget target(TcpTarget::kCollect);
    const std::string port = std::to_string(target.port());
    ServerOptions server_options;
    server_options.nameserver = dns.address();
    server_options.args = {"-l", "info"};
    ServerProcess server(server_options);
    ASSERT_TRUE(server.start()) << server.log();

    // The client's own lookups go to the tests' name server too.
    const std::string dir = temp_dir();
    std::ofstream(dir + "/resolv.conf") << "nameserver " << dns.address() << "\noptions attempts:1 retry:1\n";
    const auto start_client = [&](bool resolve) {
        ClientOptions options;
        options.server = "127.0.0.1:" + std::to_string(server.port());
        options.http = true;
        options.forwards = {"near.drelk.test:" + port};
        options.extra = {"rule = direct domain:byname.drelk.test", "rule = block ip:127.0.0.2",
                         "rule = direct ip:127.0.0.0/8", "rule = proxy all",
                         std::string("rules_resolve = ") + (resolve ? "yes" : "no")};
        options.args = {"-l", "info"};
        options.prefix = {"/usr/bin/unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                          dir + "/resolv.conf"};
        return std::make_unique<ClientProcess>(options);
    };
    static constexpr struct {
        bool resolve;
        const char* host;
        const char* via;  // socks, connect (HTTP CONNECT) or forward
        const char* outcome;  // direct, proxy or block
    } kCases[] = {
        {false, "byname.drelk.test", "socks", "direct"},
        {false, "near.drelk.test", "socks", "proxy"},
        {false, "near.drelk.test", "forward", "proxy"},
        {false, "refused.drelk.test", "connect", "proxy"},
        {true, "byname.drelk.test", "socks", "direct"},
        {true, "near.drelk.test", "socks", "direct"},
        {true, "near.drelk.test", "connect", "direct"},
        {true, "near.drelk.test", "forward", "direct"},
        {true, "refused.drelk.test", "socks", "block"},
        {true, "refused.drelk.test", "connect", "block"},
        {true, "unknown.drelk.test", "socks", "proxy"},  // no address: the name alone decides
    };
    for (const bool resolve : {false, true}) {
        std::unique_ptr<ClientProcess> client = start_client(resolve);
        ASSERT_TRUE(client->start()) << client->log();
        for (const auto& c : kCases) {
            if (c.resolve != resolve) continue;
            SCOPED_TRACE(std::string(c.host) + " via " + c.via + (resolve ? " with" : " without") + " rules_resolve");
            const std::string to = std::string(c.host) + ":" + port;
            const size_t at_server = server.count_log("-> " + to);
            const std::string outcome = c.outcome;
            int fd = -1;
            if (std::string(c.via) == "socks") {
                const int reply = socks5_connect(client->socks_port(), c.host, target.port(), &fd);
                EXPECT_EQ(reply, outcome == "block" ? 2 : 0);
            } else if (std::string(c.via) == "connect") {
                fd = connect_local(client->http_port());
                ASSERT_TRUE(send_text(fd, "CONNECT " + to + " HTTP/1.1\r\nHost: " + to + "\r\n\r\n"));
                const std::string head = read_exactly(fd, 12);
                EXPECT_EQ(head, outcome == "block" ? "HTTP/1.1 403" : "HTTP/1.1 200");
                if (outcome != "block") read_exactly(fd, std::string(" Connection established\r\n\r\n").size());
            } else {
                fd = connect_local(client->forward_ports()[0]);
            }
            // Only 127.0.0.1 has the target: the others can only show where they went.
            if (outcome != "block" && std::string(c.host) != "unknown.drelk.test" &&
                std::string(c.host) != "refused.drelk.test") {
                EXPECT_EQ(collect_exchange(fd), "got 3") << client->log();
            }
            close(fd);
            if (outcome == "proxy") {
                for (int i = 0; i < 100 && server.count_log("-> " + to) == at_server; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
            EXPECT_EQ(server.count_log("-> " + to) - at_server, outcome == "proxy" ? 1u : 0u) << server.log();
        }
        EXPECT_EQ(client->count_log(" direct"), resolve ? 4u : 1u) << client->log();
        EXPECT_TRUE(client->leak_check()) << client->log();
    }
    std::filesystem::remove_all(dir);
}

// A UDP echo on loopback that counts what it received, in a thread of its own.
class CountingUdpEcho {
public:
    CountingUdpEcho() {
        fd_ = bind_loopback(SOCK_DGRAM, &port_);
        thread_ = std::thread([this] {
            char buffer[65536];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) != 1) continue;
                sockaddr_storage from{};
                socklen_t from_len = sizeof from;
                const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
                if (n <= 0) continue;
                ++received_;
                sendto(fd_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_len);
            }
        });
    }
    ~CountingUdpEcho() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    int received() const { return received_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> received_{0};
    std::thread thread_;
};

// SOCKS5 UDP: each datagram follows the rules on its own: a direct one leaves from
// the client's own socket (the server relays no datagram for it), a proxied one
// goes through the tunnel, a blocked one is dropped and counted.
TEST(ClientRulesE2e, UdpDatagramsFollowTheRules) {
    CountingUdpEcho direct_echo;
    CountingUdpEcho proxied_echo;
    CountingUdpEcho blocked_echo;
    Pair s;
    ASSERT_TRUE(s.start({"rule = direct port:" + std::to_string(direct_echo.port()),
                         "rule = block port:" + std::to_string(blocked_echo.port())},
                        {}, "trace"))
        << (s.client ? s.client->log() : s.server->log());
    const int control = connect_local(s.client->socks_port());
    ASSERT_GE(control, 0);
    ASSERT_TRUE(send_text(control, std::string("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13)));
    const std::string answer = read_exactly(control, 12);
    ASSERT_EQ(answer.size(), 12u) << s.client->log();
    ASSERT_EQ(answer[3], 0) << "reply code";
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, answer.data() + 6, 4);
    std::memcpy(&relay.sin_port, answer.data() + 10, 2);

    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    // One round trip to 127.0.0.1:port (a few tries: UDP may drop); the payload that
    // came back with its source, or "" when nothing did.
    const auto round_trip = [&](uint16_t port, const std::string& payload, int tries) {
        std::string datagram = std::string("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
        datagram += static_cast<char>(port >> 8);
        datagram += static_cast<char>(port & 0xff);
        datagram += payload;
        for (int attempt = 0; attempt < tries; ++attempt) {
            sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
            pollfd p{udp, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1) continue;
            char back[65536];
            const ssize_t n = recv(udp, back, sizeof back, 0);
            if (n > 0) return std::string(back, static_cast<size_t>(n));
        }
        return std::string();
    };
    EXPECT_EQ(round_trip(direct_echo.port(), "direct", 5), datagram_prefix(direct_echo.port()) + "direct");
    EXPECT_EQ(round_trip(proxied_echo.port(), "proxied", 5), datagram_prefix(proxied_echo.port()) + "proxied");
    EXPECT_EQ(round_trip(blocked_echo.port(), "blocked", 2), "");
    EXPECT_EQ(blocked_echo.received(), 0);
    // The server relayed the proxied datagram only.
    EXPECT_GE(s.server->count_log("Forward UDP packet to 127.0.0.1:" + std::to_string(proxied_echo.port())), 1u)
        << s.server->log();
    EXPECT_EQ(s.server->count_log("Forward UDP packet to 127.0.0.1:" + std::to_string(direct_echo.port())), 0u);
    EXPECT_EQ(s.server->count_log("Forward UDP packet to 127.0.0.1:" + std::to_string(blocked_echo.port())), 0u);
    close(udp);
    close(control);
    EXPECT_TRUE(s.client->wait_for_log("UDP association: 2 datagrams blocked by the rules")) << s.client->log();
    EXPECT_TRUE(s.client->leak_check()) << s.client->log();
}

// /proxy.pac on the HTTP port, run by node with isInNet for numeric hosts and every
// lookup function throwing: it says DIRECT exactly where the rules surely do, and
// names this port for everything else.
TEST(ClientRulesE2e, ServesAPacThatAgreesWithTheRules) {
    if (run_program("node", {"--version"}).status != 0) GTEST_SKIP() << "node (Debian nodejs) is not installed";
    Pair s;
    ASSERT_TRUE(s.start({"rule = block domain:ads.example.com", "rule = direct domain:example.com",
                         "rule = proxy keyword:secret", "rule = direct keyword:intra", "rule = block ip:10.1.0.0/16",
                         "rule = direct lan", "rule = direct port:8443", "rule = block ip:2001:db8::/32",
                         "rule = direct ip:2001:db9::/32", "rule = direct ip:198.51.100.0/24", "rule = proxy all"}))
        << (s.client ? s.client->log() : s.server->log());
    const std::string response = proxy_exchange(s.client->http_port(), "GET /proxy.pac HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("Content-Type: application/x-ns-proxy-autoconfig\r\n"), std::string::npos);
    const std::string pac = response.substr(response.find("\r\n\r\n") + 4);

    const std::string proxy = "PROXY 127.0.0.1:" + std::to_string(s.client->http_port());
    static constexpr struct {
        const char* url;
        const char* host;
        bool direct;
    } kCases[] = {
        {"http://ads.example.com/", "ads.example.com", false},  // block: the proxy refuses it
        {"https://www.example.com/", "www.example.com", true},
        {"http://WWW.Example.COM/", "WWW.Example.COM", true},
        {"http://badexample.com/", "badexample.com", false},
        {"http://secret.intra.net/", "secret.intra.net", false},
        {"http://my.intra.net/", "my.intra.net", true},
        {"http://10.1.2.3/", "10.1.2.3", false},
        {"http://10.2.3.4/", "10.2.3.4", true},
        {"http://192.168.1.1:8080/x", "192.168.1.1", true},
        {"http://198.51.100.9/", "198.51.100.9", true},
        {"https://other.net:8443/", "other.net", true},
        {"https://other.net/", "other.net", false},
        {"http://[2001:db8::1]/", "2001:db8::1", false},
        // Not expressed for IPv6 literals: the proxy decides (and goes direct itself).
        {"http://[2001:db9::1]/", "2001:db9::1", false},
        {"http://[::1]/", "[::1]", false},
        {"http://localhost/", "localhost", false},  // lan matches addresses, never names
    };
    std::string script =
        "function num(x) { var p = x.split('.'); return ((+p[0] << 24) >>> 0) + (+p[1] << 16) + (+p[2] << 8) + +p[3]; }\n"
        "function isInNet(h, a, m) {\n"
        "  if (!/^[0-9.]+$/.test(h)) throw new Error('isInNet would look up ' + h);\n"
        "  return ((num(h) & num(m)) >>> 0) == ((num(a) & num(m)) >>> 0);\n"
        "}\n"
        "function dnsResolve(h) { throw new Error('lookup of ' + h); }\n"
        "function isResolvable(h) { throw new Error('lookup of ' + h); }\n" +
        pac + "\n";
    for (const auto& c : kCases) {
        script += "console.log(FindProxyForURL(" + std::string("'") + c.url + "', '" + c.host + "'));\n";
    }
    const std::string dir = temp_dir();
    std::ofstream(dir + "/pac.js") << script;
    const ProgramResult r = run_program("node", {dir + "/pac.js"});
    ASSERT_EQ(r.status, 0) << r.err << "\n" << pac;
    std::vector<std::string> answers;
    for (size_t at = 0; at < r.out.size();) {
        const size_t end = r.out.find('\n', at);
        answers.push_back(r.out.substr(at, end - at));
        at = end == std::string::npos ? r.out.size() : end + 1;
    }
    ASSERT_EQ(answers.size(), std::size(kCases)) << r.out;
    for (size_t i = 0; i < std::size(kCases); ++i) {
        SCOPED_TRACE(kCases[i].url);
        EXPECT_EQ(answers[i], kCases[i].direct ? "DIRECT" : proxy);
    }
    std::filesystem::remove_all(dir);

    // Without rules the port knows no such path, as before.
    Pair plain;
    ASSERT_TRUE(plain.start({}));
    const std::string none = proxy_exchange(plain.client->http_port(), "GET /proxy.pac HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(none.rfind("HTTP/1.1 400 ", 0), 0u) << none;
}

}  // namespace
}  // namespace dk_test
