// drelk-server behind real load balancers that speak the PROXY protocol: HAProxy
// with send-proxy-v2 and health checks in front of two servers, and nginx's
// stream module with proxy_protocol on. The balancers and servers live in one
// network namespace the test makes, the clients in another with their own
// address, joined by a veth pair: the servers must log the clients' address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client_process.h"
#include "support/programs.h"
#include "support/server_process.h"
#include "support/targets.h"
#include "support/test_client.h"
#include "support/wait.h"

namespace {

using dk_test::ChildProcess;
using dk_test::NetNamespace;
using dk_test::ServerOptions;
using dk_test::ServerProcess;
using dk_test::TunnelClient;

constexpr const char* kBalancerAddress = "192.0.2.1";
constexpr const char* kClientAddress = "192.0.2.2";

// Runs `action` on a thread of its own inside `ns`, so that its sockets live there.
bool in_namespace(const NetNamespace& ns, const std::function<void()>& action) {
    bool entered = false;
    std::thread thread([&] {
        entered = ns.enter();
        if (entered) action();
    });
    thread.join();
    return entered;
}

// A ping through `port` on the balancer's address, from the client namespace.
bool ping_from(const NetNamespace& clients, uint16_t port) {
    bool answered = false;
    in_namespace(clients, [&] {
        TunnelClient client;
        answered = client.connect(port, kBalancerAddress) && client.send(dk_test::ping_request()) &&
                   client.recv_exact(1, 10000) == dk_test::Bytes{1};
    });
    return answered;
}

// Reads exactly `length` bytes from `fd` within a bounded time.
bool read_exactly(int fd, uint8_t* out, size_t length) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t got = 0;
    while (got < length && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, out + got, length - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return got == length;
}

// Through drelk-client's SOCKS5 port (on loopback in the client namespace) to an
// echo target on loopback of the servers' side: one round of bytes there and back.
bool echo_through_client(const NetNamespace& clients, uint16_t socks_port, uint16_t echo_port, uint8_t seed) {
    bool echoed = false;
    in_namespace(clients, [&] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(socks_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (fd >= 0) close(fd);
            return;
        }
        const uint8_t hello[] = {0x05, 0x01, 0x00};  // SOCKS5, one method: no authentication
        const uint8_t request[] = {
            0x05, 0x01, 0x00, 0x01,                                                     // CONNECT, IPv4
            127,  0,    0,    1,                                                        // 127.0.0.1
            static_cast<uint8_t>(echo_port >> 8), static_cast<uint8_t>(echo_port & 0xFF),  // port
        };
        uint8_t method[2];
        uint8_t reply[10];
        std::vector<uint8_t> payload(3000);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + seed);
        std::vector<uint8_t> back(payload.size());
        echoed = send(fd, hello, sizeof hello, MSG_NOSIGNAL) == sizeof hello && read_exactly(fd, method, 2) &&
                 method[1] == 0x00 && send(fd, request, sizeof request, MSG_NOSIGNAL) == sizeof request &&
                 read_exactly(fd, reply, sizeof reply) && reply[1] == 0x00 &&
                 send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(payload.size()) &&
                 read_exactly(fd, back.data(), back.size()) && back == payload;
        close(fd);
    });
    return echoed;
}

// The two namespaces and a scratch directory; skips when namespaces cannot be made.
class BalancerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string tag = std::to_string(getpid());
        lb_ = std::make_unique<NetNamespace>("dk-lb-" + tag);
        clients_ = std::make_unique<NetNamespace>("dk-cl-" + tag);
        if (!lb_->ok() || !clients_->ok() ||
            !dk_test::link_namespaces(*lb_, std::string(kBalancerAddress) + "/24", *clients_,
                                      std::string(kClientAddress) + "/24")) {
            GTEST_SKIP() << "cannot make network namespaces here (needs root and iproute2)";
        }
        dir_ = std::filesystem::temp_directory_path() / ("dk-balancer-" + tag);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // A server in the balancer namespace, on all its addresses, taking PROXY headers from loopback.
    std::unique_ptr<ServerProcess> start_server(const std::string& version) {
        ServerOptions options;
        options.listen_host = "0.0.0.0";
        options.port = dk_test::free_tcp_port();
        options.prefix = lb_->exec_prefix();
        options.wait_listening = false;
        options.extra_config = "proxy_protocol = " + version + "\nproxy_protocol_from = 127.0.0.1\n";
        auto server = std::make_unique<ServerProcess>(options);
        if (!server->start() ||
            !dk_test::wait_until([&] { return dk_test::process_listening(server->pid(), server->port()); }, 10000)) {
            ADD_FAILURE() << server->log();
        }
        return server;
    }

    std::unique_ptr<NetNamespace> lb_;
    std::unique_ptr<NetNamespace> clients_;
    std::string dir_;
};

// HAProxy's "show stat" rows by server name, each as column name -> value.
std::map<std::string, std::map<std::string, std::string>> haproxy_stats(const std::string& socket_path) {
    std::map<std::string, std::map<std::string, std::string>> rows;
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    std::string text;
    const timeval limit{5, 0};  // HAProxy answers and closes; a hung one must not hang the test
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, "show stat\n", 10, MSG_NOSIGNAL) == 10) {
        char block[4096];
        for (ssize_t n; (n = recv(fd, block, sizeof block, 0)) > 0;) text.append(block, static_cast<size_t>(n));
    }
    if (fd >= 0) close(fd);
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> columns;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream cells(line.rfind("# ", 0) == 0 ? line.substr(2) : line);
        for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
        if (line.rfind("# ", 0) == 0) {
            columns = fields;
            continue;
        }
        if (fields.size() < 2 || columns.empty()) continue;
        auto& row = rows[fields[1]];
        for (size_t i = 0; i < fields.size() && i < columns.size(); ++i) row[columns[i]] = fields[i];
    }
    return rows;
}

// Two servers behind HAProxy: clients are logged by their own address; the LOCAL
// health checks keep both up and are no failure of any kind; a client that skips
// the balancer is refused; a stopped server is taken out and drelk-client's
// requests through the balancer go on succeeding.
TEST_F(BalancerTest, HaproxyWithSendProxyV2AndHealthChecks) {
    const std::string haproxy = dk_test::find_program("haproxy");
    if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed (scripts/install-deps.sh installs it)";
    auto s1 = start_server("v2");
    auto s2 = start_server("any");
    const uint16_t front_port = dk_test::free_tcp_port();
    const std::string stats = dir_ + "/admin.sock";
    {
        std::ofstream cfg(dir_ + "/haproxy.cfg");
        cfg << "global\n  stats socket " << stats << " mode 600 level admin\n"
            << "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 30s\n  timeout server 30s\n"
            << "frontend fe\n  bind " << kBalancerAddress << ":" << front_port << "\n  default_backend be\n"
            << "backend be\n  balance roundrobin\n"
            << "  server s1 127.0.0.1:" << s1->port() << " send-proxy-v2 check inter 100ms fall 2 rise 1\n"
            << "  server s2 127.0.0.1:" << s2->port() << " send-proxy-v2 check inter 100ms fall 2 rise 1\n";
    }
    std::vector<std::string> argv = lb_->exec_prefix();
    argv.insert(argv.end(), {haproxy, "-db", "-f", dir_ + "/haproxy.cfg"});
    ChildProcess balancer;
    ASSERT_TRUE(balancer.start(argv, dir_ + "/haproxy.log"));
    ASSERT_TRUE(dk_test::wait_until(
        [&] { return dk_test::process_listening(balancer.pid(), front_port) || !balancer.running(); }, 10000))
        << balancer.log();
    ASSERT_TRUE(balancer.running()) << balancer.log();

    // Several health checks on each server, every one a LOCAL header.
    ASSERT_TRUE(s1->wait_for_log("LOCAL", 10000, 5)) << s1->log();
    ASSERT_TRUE(s2->wait_for_log("LOCAL", 10000, 5)) << s2->log();
    auto rows = haproxy_stats(stats);
    for (const char* name : {"s1", "s2"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(rows[name]["status"], "UP");
        EXPECT_EQ(rows[name]["chkfail"], "0");
    }

    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ping_from(*clients_, front_port)) << "ping " << i;
    const std::string from_client = std::string("<INFO> New connection from: ") + kClientAddress;
    EXPECT_EQ(s1->count_log(from_client), 2u) << s1->log();
    EXPECT_EQ(s2->count_log(from_client), 2u) << s2->log();

    // Straight to a server, past the balancer: refused before anything is read.
    bool refused = false;
    in_namespace(*clients_, [&] {
        TunnelClient client;
        refused = client.connect(s1->port(), kBalancerAddress) && client.send(dk_test::ping_request()) &&
                  client.wait_closed(5000) && client.recv_all_until_close(500).empty();
    });
    EXPECT_TRUE(refused);
    EXPECT_TRUE(s1->wait_for_log(std::string("<WARN> Connection refused, not in proxy_protocol_from: ") +
                                 kClientAddress + ":"))
        << s1->log();

    // drelk-client in the client namespace, through the balancer, to an echo
    // target beside the servers.
    std::unique_ptr<dk_test::TargetServer> echo;
    ASSERT_TRUE(in_namespace(*lb_, [&] { echo = std::make_unique<dk_test::TargetServer>(); }));
    ASSERT_TRUE(echo->ok());
    dk_test::ClientOptions client_options;
    client_options.server = std::string(kBalancerAddress) + ":" + std::to_string(front_port);
    dk_test::ClientProcess client(client_options);
    bool client_started = false;
    ASSERT_TRUE(in_namespace(*clients_, [&] { client_started = client.start(); }));
    ASSERT_TRUE(client_started) << client.log();
    for (uint8_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(echo_through_client(*clients_, client.socks_port(), echo->port(), i)) << "request " << int{i};
    }

    // The balancer takes a stopped server out; every request still succeeds.
    const size_t s2_before = s2->count_log(from_client);
    s1->stop();
    ASSERT_TRUE(dk_test::wait_until([&] { return haproxy_stats(stats)["s1"]["status"].rfind("DOWN", 0) == 0; },
                                    10000));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ping_from(*clients_, front_port)) << "ping after the stop " << i;
    for (uint8_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(echo_through_client(*clients_, client.socks_port(), echo->port(), 10 + i))
            << "request after the stop " << int{i} << "\n"
            << client.log();
    }
    // The pings at least; drelk-client may carry its requests on tunnels it opened before.
    EXPECT_GE(s2->count_log(from_client), s2_before + 4) << s2->log();
    rows = haproxy_stats(stats);
    EXPECT_EQ(rows["s2"]["status"], "UP");
    EXPECT_EQ(rows["s2"]["chkfail"], "0");

    // Nothing the balancer sent was taken for a broken header or a prober.
    for (const std::string& log : {s1->log(), s2->log()}) {
        EXPECT_EQ(log.find("Malformed PROXY header"), std::string::npos);
        EXPECT_EQ(log.find("No PROXY header"), std::string::npos);
        EXPECT_EQ(log.find("Decryption failed"), std::string::npos);
        EXPECT_EQ(log.find("Connection timeout before handshake"), std::string::npos);
    }
    EXPECT_TRUE(s2->leak_check());
    EXPECT_TRUE(client.leak_check());
}

// nginx's stream module with proxy_protocol on sends the version-1 line.
TEST_F(BalancerTest, NginxStreamWithProxyProtocolV1) {
    const std::string nginx = dk_test::find_program("nginx");
    const char* const kModule = "/usr/lib/nginx/modules/ngx_stream_module.so";
    if (nginx.empty() || access(kModule, R_OK) != 0) {
        GTEST_SKIP() << "nginx with its stream module is not installed (scripts/install-deps.sh installs "
                        "nginx-light and libnginx-mod-stream)";
    }
    auto server = start_server("v1");
    const uint16_t front_port = dk_test::free_tcp_port();
    {
        std::ofstream conf(dir_ + "/nginx.conf");
        conf << "load_module " << kModule << ";\ndaemon off;\nmaster_process off;\nuser root;\n"
             << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log info;\n"
             << "events { worker_connections 64; }\n"
             << "stream {\n  server {\n    listen " << kBalancerAddress << ":" << front_port << ";\n"
             << "    proxy_pass 127.0.0.1:" << server->port() << ";\n    proxy_protocol on;\n  }\n}\n";
    }
    std::vector<std::string> argv = lb_->exec_prefix();
    argv.insert(argv.end(), {nginx, "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"});
    ChildProcess balancer;
    ASSERT_TRUE(balancer.start(argv, dir_ + "/nginx.out"));
    ASSERT_TRUE(dk_test::wait_until(
        [&] { return dk_test::process_listening(balancer.pid(), front_port) || !balancer.running(); }, 10000))
        << balancer.log();
    ASSERT_TRUE(balancer.running()) << balancer.log();

    EXPECT_TRUE(ping_from(*clients_, front_port)) << server->log();
    EXPECT_EQ(server->count_log(std::string("<INFO> New connection from: ") + kClientAddress), 1u) << server->log();
    EXPECT_EQ(server->count_log("Malformed PROXY header"), 0u);
    EXPECT_TRUE(server->leak_check());
}

}  // namespace
