// The fallback relay's bound and the PROXY header it sends: a flood of probes
// against a fallback that never answers holds at most probe_fallback_max relays,
// and with fallback_proxy_protocol the fallback learns the prober's own address.
#include "probe_support.h"
#include "proxy/proxy_protocol.h"
#include "support/bystander.h"
#include "support/programs.h"

namespace {

using namespace dk_probe_test;

size_t open_descriptors(pid_t pid) {
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// Connects to `host` (numeric, either family) and sends `bytes`; -1 on failure.
int send_probe_to(const char* host, uint16_t port, const Bytes& bytes) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return -1;
    }
    const int fd = socket(address.ss_family, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

std::string endpoint_text(const sockaddr_storage& address) {
    char buffer[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer);
        return std::string(buffer) + " " + std::to_string(ntohs(v4->sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer);
        return std::string(buffer) + " " + std::to_string(ntohs(v6->sin6_port));
    }
    return "none";
}

// 300 probes against a fallback that accepts and never reads or answers: the
// relays stop at probe_fallback_max, the rest drain up to probe_drain_max and are
// closed beyond it, so the server's descriptors stay bounded, and a genuine
// client is still served.
TEST(FallbackProxyTest, RelaysToAFallbackThatNeverAnswersAreBounded) {
    constexpr int kProbes = 300;
    constexpr size_t kFallbackMax = 16;
    constexpr size_t kDrainMax = 16;
    TargetOptions options;
    options.mode = TargetMode::sink;
    options.paused = true;
    options.keep_limit = 0;
    TargetServer silent(options);
    ASSERT_TRUE(silent.ok());
    ServerProcess server(options_for("off", fallback_config(silent.port()) + "probe_fallback_max = 16\n" +
                                                "probe_drain_max = 16\n"));
    ASSERT_TRUE(server.start()) << server.log();
    const size_t baseline = open_descriptors(server.pid());
    ASSERT_GT(baseline, 0u);

    std::vector<int> fds;
    for (int i = 0; i < kProbes; ++i) {
        const int fd = send_probe(server.port(), random_bytes(64, 100 + static_cast<uint64_t>(i)));
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    ASSERT_TRUE(server.wait_for_log("Handing over to the fallback", 20000, kProbes)) << server.log();
    ASSERT_TRUE(silent.wait_accepted(static_cast<int>(kFallbackMax)));
    // Every relay and drain is in place once the last probe was handed over.
    const size_t held = open_descriptors(server.pid());
    // Two per relay (prober and fallback) and a drained prober each; a few spare
    // for the resolver and the log.
    EXPECT_LE(held, baseline + 2 * kFallbackMax + kDrainMax + 4) << "baseline " << baseline;
    EXPECT_EQ(silent.accepted(), static_cast<int>(kFallbackMax));
    EXPECT_EQ(server.count_log("Fallback limit of 16 reached, draining"), kProbes - kFallbackMax);
    // Drains end at their deadline, so on a slow machine more than kDrainMax may
    // have drained in turn; every failure past the relays drained or was closed.
    EXPECT_EQ(server.count_log("Drain limit of 16 reached, closing") +
                  server.count_log("Draining until the handshake deadline"),
              kProbes - kFallbackMax);
    EXPECT_TRUE(dk_test::answers_ping(server.port()));
    for (int fd : fds) close(fd);
    EXPECT_TRUE(server.leak_check());
}

// The fallback gets a PROXY header naming the prober's own address and port and
// the address it reached, then every byte the prober sent, unchanged.
TEST(FallbackProxyTest, FallbackLearnsTheProbersAddressFromAProxyHeader) {
    struct Case {
        const char* name;
        const char* version;
        dk_proxy_version parse_as;
        const char* listen_host;
    };
    static constexpr Case kCases[] = {
        {"v1 over IPv4", "v1", DK_PROXY_V1, "127.0.0.1"},
        {"v2 over IPv4", "v2", DK_PROXY_V2, "127.0.0.1"},
        {"v1 over IPv6", "v1", DK_PROXY_V1, "::1"},
        {"v2 over IPv6", "v2", DK_PROXY_V2, "::1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TargetOptions target;
        target.mode = TargetMode::sink;
        TargetServer recorder(target);
        ASSERT_TRUE(recorder.ok());
        ServerOptions options = options_for(
            "off", fallback_config(recorder.port()) + "fallback_proxy_protocol = " + c.version + "\n");
        options.listen_host = c.listen_host;
        ServerProcess server(options);
        ASSERT_TRUE(server.start()) << server.log();
        EXPECT_EQ(server.count_log("Fallback connections start with a PROXY"), 1u);

        const Bytes probe = random_bytes(64, 7);
        const int fd = send_probe_to(c.listen_host, server.port(), probe);
        ASSERT_GE(fd, 0);
        sockaddr_storage prober{};
        socklen_t length = sizeof prober;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&prober), &length), 0);
        sockaddr_storage reached{};
        length = sizeof reached;
        ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&reached), &length), 0);

        ASSERT_TRUE(recorder.wait_accepted(1));
        auto connection = recorder.connection(0);
        ASSERT_TRUE(wait_until([&] { return connection->received.load() >= probe.size() + 16; }));
        ASSERT_TRUE(wait_until([&] {
            dk_proxy_header header{};
            const char* why = "";
            std::lock_guard lock(connection->mutex);
            const int n = dk_proxy_parse(connection->data.data(), connection->data.size(), c.parse_as, &header, &why);
            return n > 0 && connection->data.size() == static_cast<size_t>(n) + probe.size();
        }));
        std::lock_guard lock(connection->mutex);
        dk_proxy_header header{};
        const char* why = "";
        const int n = dk_proxy_parse(connection->data.data(), connection->data.size(), c.parse_as, &header, &why);
        ASSERT_GT(n, 0) << why;
        ASSERT_TRUE(header.has_addresses);
        EXPECT_EQ(endpoint_text(header.source), endpoint_text(prober));
        EXPECT_EQ(endpoint_text(header.destination), endpoint_text(reached));
        EXPECT_EQ(Bytes(connection->data.begin() + n, connection->data.end()), probe);
        close(fd);
        EXPECT_TRUE(server.leak_check());
    }
}

// What nginx answers a prober at `source` (a loopback address of its own) that
// sends `request` to the server, and nginx's access log so far.
std::string ask_from(const char* source, uint16_t port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char block[4096];
        const auto deadline = clock::now() + std::chrono::seconds(20);
        while (clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(fd, block, sizeof block, 0);
            if (n <= 0) break;
            answer.append(block, static_cast<size_t>(n));
        }
    }
    if (fd >= 0) close(fd);
    return answer;
}

// nginx as the fallback web server, set up as the README says: with the header it
// sees each prober's own address, so a page it allows only to loopback stays
// closed to a prober, whatever X-Real-IP the prober claims.
TEST(FallbackProxyTest, NginxSeesTheProbersAddress) {
    const std::string nginx = dk_test::find_program("nginx");
    if (nginx.empty()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs nginx-light)";
    const std::string dir = std::filesystem::temp_directory_path() / ("dk-nginx-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir + "/tmp");
    const uint16_t web_port = dk_test::free_tcp_port();
    {
        std::ofstream conf(dir + "/nginx.conf");
        conf << "daemon off;\nmaster_process off;\nuser root;\npid " << dir << "/nginx.pid;\n"
             << "error_log " << dir << "/error.log info;\nevents { worker_connections 64; }\nhttp {\n"
             << "  client_body_temp_path " << dir << "/tmp/body;\n  proxy_temp_path " << dir << "/tmp/proxy;\n"
             << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
             << "  scgi_temp_path " << dir << "/tmp/scgi;\n"
             << "  log_format probers '$remote_addr|$proxy_protocol_addr|$request|$status';\n"
             << "  access_log " << dir << "/access.log probers;\n"
             << "  server {\n    listen 127.0.0.1:" << web_port << " proxy_protocol;\n"
             << "    set_real_ip_from 127.0.0.1;\n    real_ip_header proxy_protocol;\n"
             << "    root " << dir << "/www;\n"
             << "    location = /server-status { allow 127.0.0.1; deny all; }\n  }\n}\n";
    }
    // Static pages: "return" would answer before allow/deny are looked at.
    std::filesystem::create_directories(dir + "/www");
    std::ofstream(dir + "/www/index.html") << "welcome\n";
    std::ofstream(dir + "/www/server-status") << "status page\n";
    dk_test::ChildProcess web;
    ASSERT_TRUE(web.start({nginx, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
                          dir + "/nginx.out"));
    ASSERT_TRUE(wait_until([&] { return dk_test::process_listening(web.pid(), web_port) || !web.running(); }))
        << web.log();
    ASSERT_TRUE(web.running()) << web.log();

    ServerProcess server(options_for("off", fallback_config(web_port) + "fallback_proxy_protocol = v1\n"));
    ASSERT_TRUE(server.start()) << server.log();
    const std::string welcome = ask_from("127.0.0.55", server.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(welcome.find("200 OK"), std::string::npos) << welcome;
    EXPECT_NE(welcome.find("welcome"), std::string::npos);
    const std::string status = ask_from("127.0.0.55", server.port(),
                                        "GET /server-status HTTP/1.1\r\nHost: a\r\nX-Real-IP: 127.0.0.1\r\n"
                                        "X-Forwarded-For: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(status.find("403 Forbidden"), std::string::npos) << status;
    EXPECT_EQ(status.find("status page"), std::string::npos);

    web.stop();
    std::ifstream file(dir + "/access.log");
    std::stringstream access;
    access << file.rdbuf();
    EXPECT_NE(access.str().find("127.0.0.55|127.0.0.55|GET / HTTP/1.1|200"), std::string::npos) << access.str();
    EXPECT_NE(access.str().find("127.0.0.55|127.0.0.55|GET /server-status HTTP/1.1|403"), std::string::npos);
    EXPECT_EQ(server.count_log("Handing over to the fallback, from: 127.0.0.55"), 2u);
    EXPECT_TRUE(server.leak_check());
    std::filesystem::remove_all(dir);
}

}  // namespace
