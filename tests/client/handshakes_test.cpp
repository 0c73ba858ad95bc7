// Idle connections to drelk-client's ports, as anyone who reaches them can open by
// the thousand without credentials: the client raises its open-file limit, holds at
// most so many connections before their request (in total and per source address),
// closes the oldest past that, and still serves a later application. The real
// binaries on loopback; sources 127.0.0.x, all of them loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_process.h"
#include "http_origin.h"
#include "local_peers.h"
#include "support/server_process.h"

namespace dk_test {
namespace {

using clock = std::chrono::steady_clock;

constexpr size_t kFlood = 1100;
constexpr size_t kMaxUnfinished = 512;  // the client's defaults
constexpr size_t kMaxPerSource = 64;

// The test itself holds every idle connection: its own soft limit goes up to the hard
// one. False when even that is too low.
bool room_for(size_t descriptors) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= descriptors + 64;
}

// The tests that start the client with a lowered open-file limit do it with
// util-linux's prlimit.
constexpr const char* kPrlimit = "/usr/bin/prlimit";

// A connection to 127.0.0.1:port from `source`; -1 on failure.
int connect_from(const std::string& source, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the client has closed this idle connection (end of stream or reset).
bool closed_by_client(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

size_t count_closed(const std::vector<int>& fds, size_t from, size_t to) {
    size_t closed = 0;
    for (size_t i = from; i < to; ++i) closed += closed_by_client(fds[i]) ? 1 : 0;
    return closed;
}

// Waits (bounded) until at least `count` of `fds` are closed by the client.
bool wait_closed(const std::vector<int>& fds, size_t count) {
    const auto deadline = clock::now() + std::chrono::seconds(20);
    while (clock::now() < deadline) {
        if (count_closed(fds, 0, fds.size()) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void close_all(std::vector<int>* fds) {
    for (int fd : *fds) close(fd);
    fds->clear();
}

size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count;
}

// The soft "Max open files" of a process.
uint64_t soft_fd_limit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(14));
        std::string soft;
        fields >> soft;
        return soft == "unlimited" ? UINT64_MAX : std::stoull(soft);
    }
    return 0;
}

bool read_exact(int fd, char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        const ssize_t r = recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// A SOCKS5 greeting (no authentication) and CONNECT 127.0.0.1:port, in one piece.
std::string socks_connect(uint16_t port) {
    std::string bytes = {5, 1, 0};                   // version 5, one method: none
    bytes += std::string{5, 1, 0, 1, 127, 0, 0, 1};  // CONNECT, IPv4 127.0.0.1
    bytes += static_cast<char>(port >> 8);           // port, big-endian
    bytes += static_cast<char>(port & 0xff);
    return bytes;
}

enum class Port { kSocks5, kHttp };

// An application's whole exchange with the collecting target, through the client's
// SOCKS5 port or a CONNECT on its HTTP port: "ping" out, "got 4" back.
std::string exchange(Port port, uint16_t client_port, uint16_t target_port) {
    const int fd = connect_from("127.0.0.1", client_port);
    if (fd < 0) return "<no connection>";
    std::string ask;
    size_t answer_length = 0;
    if (port == Port::kSocks5) {
        ask = socks_connect(target_port);
        answer_length = 2 + 10;
    } else {
        const std::string authority = "127.0.0.1:" + std::to_string(target_port);
        ask = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
        answer_length = std::string("HTTP/1.1 200 Connection established\r\n\r\n").size();
    }
    std::string answer(answer_length, '\0');
    if (send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size()) ||
        !read_exact(fd, answer.data(), answer.size())) {
        close(fd);
        return "<no answer to the request>";
    }
    send(fd, "ping", 4, MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    std::string got = read_to_end(fd);
    close(fd);
    return got;
}

struct Started {
    ServerProcess server;
    TcpTarget target{TcpTarget::kCollect};
    ClientProcess client;
    explicit Started(ClientOptions options)
        : client([&] {
              server.start();
              options.server = "127.0.0.1:" + std::to_string(server.port());
              options.http = true;
              return options;
          }()) {}
};

// 1,100 idle connections from 20 sources (55 each: within the per-source bound), on
// the SOCKS5 port and on the HTTP port, against a client started with the soft limit
// of a default shell (1024). It raises that limit, keeps the newest 512 and closes the
// oldest, and a later application gets through the same port.
TEST(ClientHandshakes, IdleFloodAgesOutAndALaterClientIsServed) {
    if (!room_for(kFlood)) GTEST_SKIP() << "the hard open-file limit is too low for " << kFlood << " connections";
    if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << kPrlimit << " is not installed";
    for (Port port : {Port::kSocks5, Port::kHttp}) {
        SCOPED_TRACE(port == Port::kSocks5 ? "SOCKS5 port" : "HTTP port");
        ClientOptions options;
        options.prefix = {kPrlimit, "--nofile=1024:"};
        Started run(options);
        ASSERT_TRUE(run.server.running()) << run.server.log();
        ASSERT_TRUE(run.client.start()) << run.client.log();
        const uint16_t listener = port == Port::kSocks5 ? run.client.socks_port() : run.client.http_port();

        rlimit ours{};
        getrlimit(RLIMIT_NOFILE, &ours);
        const uint64_t hard = ours.rlim_max;  // prlimit left it as it was
        const uint64_t raised = hard > 102400 ? 102400 : hard - 1;
        EXPECT_EQ(soft_fd_limit(run.client.pid()), raised > 1024 ? raised : 1024);

        std::vector<int> idle;
        for (size_t i = 0; i < kFlood; ++i) {
            const int fd = connect_from("127.0.0." + std::to_string(10 + i % 20), listener);
            ASSERT_GE(fd, 0) << "connection " << i;
            idle.push_back(fd);
        }
        const size_t evicted = kFlood - kMaxUnfinished;
        ASSERT_TRUE(wait_closed(idle, evicted)) << count_closed(idle, 0, idle.size()) << " closed";
        EXPECT_EQ(count_closed(idle, 0, evicted), evicted) << "the oldest go first";
        EXPECT_EQ(count_closed(idle, evicted, kFlood), 0u) << "the newest stay";
        EXPECT_LT(open_descriptors(run.client.pid()), kMaxUnfinished + 64);
        EXPECT_TRUE(run.client.wait_for_log("Too many unfinished handshakes (at most 512): closing the oldest, from "))
            << run.client.log();

        EXPECT_EQ(exchange(port, listener, run.target.port()), "got 4") << run.client.log();
        close_all(&idle);
        EXPECT_TRUE(run.client.leak_check()) << run.client.log();
    }
}

// One source past its bound loses its own oldest connections, not another's.
TEST(ClientHandshakes, PerSourceBoundClosesThatSourcesOldest) {
    if (!room_for(200)) GTEST_SKIP() << "the hard open-file limit is too low";
    Started run(ClientOptions{});
    ASSERT_TRUE(run.server.running()) << run.server.log();
    ASSERT_TRUE(run.client.start()) << run.client.log();
    const uint16_t listener = run.client.socks_port();

    // A finished handshake from the loud source, opened first: a session is no longer
    // counted, so the flood does not close it.
    TcpTarget echo(TcpTarget::kBanner);
    const int session = connect_from("127.0.0.2", listener);
    ASSERT_GE(session, 0);
    const std::string request = socks_connect(echo.port());
    ASSERT_EQ(send(session, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    char established[2 + 10 + 6];  // method choice, reply, the target's "hello\n"
    ASSERT_TRUE(read_exact(session, established, sizeof established)) << run.client.log();

    std::vector<int> quiet;  // from 127.0.0.3, well within the bound, opened first
    for (int i = 0; i < 10; ++i) quiet.push_back(connect_from("127.0.0.3", listener));
    std::vector<int> loud;  // from 127.0.0.2
    for (size_t i = 0; i < kMaxPerSource + 36; ++i) {
        loud.push_back(connect_from("127.0.0.2", listener));
        ASSERT_GE(loud.back(), 0);
    }
    ASSERT_TRUE(wait_closed(loud, 36)) << count_closed(loud, 0, loud.size()) << " closed";
    EXPECT_EQ(count_closed(loud, 0, 36), 36u);
    EXPECT_EQ(count_closed(loud, 36, loud.size()), 0u);
    EXPECT_EQ(count_closed(quiet, 0, quiet.size()), 0u);
    EXPECT_TRUE(
        run.client.wait_for_log("Too many unfinished handshakes from 127.0.0.2 (at most 64): closing the oldest"))
        << run.client.log();
    EXPECT_EQ(exchange(Port::kSocks5, listener, run.target.port()), "got 4") << run.client.log();
    char echoed[3];
    ASSERT_EQ(send(session, "abc", 3, 0), 3);
    ASSERT_TRUE(read_exact(session, echoed, sizeof echoed)) << run.client.log();
    EXPECT_EQ(std::string(echoed, 3), "abc");
    close(session);
    close_all(&quiet);
    close_all(&loud);
    EXPECT_TRUE(run.client.leak_check()) << run.client.log();
}

// On the HTTP port the wait for the next request of a keep-alive connection counts as
// unfinished: it costs the sender as little as a fresh connection. Past the bound
// (lowered to 4 here) the kept connection, oldest, is the one closed.
TEST(ClientHandshakes, KeepAliveWaitCountsAsUnfinished) {
    Origin origin;
    if (!origin.start()) GTEST_SKIP() << "python3 could not start the test origin";
    ClientOptions options;
    options.extra = {"max_unfinished_per_source = 4"};
    Started run(options);
    ASSERT_TRUE(run.server.running()) << run.server.log();
    ASSERT_TRUE(run.client.start()) << run.client.log();

    const int kept = connect_from("127.0.0.4", run.client.http_port());
    ASSERT_GE(kept, 0);
    const std::string get = "GET " + origin.url("/text") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(kept, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
    // The head, then the body by its Content-Length.
    std::string response;
    char byte;
    while (response.find("\r\n\r\n") == std::string::npos && read_exact(kept, &byte, 1)) response += byte;
    const size_t length_at = response.find("Content-Length: ");
    ASSERT_NE(length_at, std::string::npos) << response << run.client.log();
    std::string body(std::stoul(response.substr(length_at + 16)), '\0');
    ASSERT_TRUE(read_exact(kept, body.data(), body.size())) << run.client.log();
    EXPECT_EQ(body, origin_text());
    ASSERT_FALSE(closed_by_client(kept));
    // The connection waits for its next request once the tunnel is handed back (or
    // given up on).
    const auto deadline = clock::now() + std::chrono::seconds(10);
    while (run.client.count_log(" parked, ") + run.client.count_log("did not close after its response") == 0 &&
           clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(connect_from("127.0.0.4", run.client.http_port()));
    std::vector<int> watched = {kept};
    EXPECT_TRUE(wait_closed(watched, 1)) << run.client.log();
    EXPECT_EQ(count_closed(idle, 0, idle.size()), 0u);
    close(kept);
    close_all(&idle);
    EXPECT_TRUE(run.client.leak_check()) << run.client.log();
}

// An open-file limit (256, soft and hard) below the bound on unfinished connections: the descriptors would
// run out first, so the oldest idle connection goes for each one accepted once the
// last 64 descriptors are reached; the client never hits the limit and a later
// application is served on either port.
TEST(ClientHandshakes, LowOpenFileLimitClosesTheOldestBeforeDescriptorsRunOut) {
    constexpr size_t kConnections = 600;
    if (!room_for(kConnections)) GTEST_SKIP() << "the hard open-file limit is too low";
    if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << kPrlimit << " is not installed";
    ClientOptions options;
    options.prefix = {kPrlimit, "--nofile=256:256"};
    Started run(options);
    ASSERT_TRUE(run.server.running()) << run.server.log();
    ASSERT_TRUE(run.client.start()) << run.client.log();
    EXPECT_EQ(soft_fd_limit(run.client.pid()), 256u);  // the rule aims one below the hard limit

    std::vector<int> idle;
    for (size_t i = 0; i < kConnections; ++i) {
        idle.push_back(connect_from("127.0.0." + std::to_string(10 + i % 20), run.client.socks_port()));
        ASSERT_GE(idle.back(), 0);
    }
    // At most 256 - 64 descriptors in use when the oldest start to go.
    ASSERT_TRUE(wait_closed(idle, kConnections - (256 - 64))) << run.client.log();
    EXPECT_LE(open_descriptors(run.client.pid()), 256u - 64);
    EXPECT_TRUE(run.client.wait_for_log("Few file descriptors left (the limit is 256): closing the oldest"))
        << run.client.log();
    EXPECT_EQ(run.client.count_log("No file descriptor"), 0u) << run.client.log();
    EXPECT_EQ(exchange(Port::kSocks5, run.client.socks_port(), run.target.port()), "got 4") << run.client.log();
    EXPECT_EQ(exchange(Port::kHttp, run.client.http_port(), run.target.port()), "got 4") << run.client.log();
    close_all(&idle);
    EXPECT_TRUE(run.client.leak_check()) << run.client.log();
}

// Descriptors spent by finished connections (sessions, two descriptors each), which no
// bound on handshakes can reclaim: the client warns as they run short, libuv closes
// what it can no longer accept, and once the sessions end the same listener serves a
// new application: it neither stops nor spins.
TEST(ClientHandshakes, SessionsSpendingTheDescriptorsAreWarnedAboutAndServiceResumes) {
    constexpr size_t kSessions = 80;
    if (!room_for(kSessions)) GTEST_SKIP() << "the hard open-file limit is too low";
    if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << kPrlimit << " is not installed";
    ClientOptions options;
    options.prefix = {kPrlimit, "--nofile=128:128"};
    Started run(options);
    ASSERT_TRUE(run.server.running()) << run.server.log();
    ASSERT_TRUE(run.client.start()) << run.client.log();
    // A target whose kernel completes every connection and that never accepts one:
    // each session holds its two descriptors until the test lets go.
    uint16_t holding_port = 0;
    const int holding = bind_loopback(SOCK_STREAM, &holding_port, 4096);
    ASSERT_GE(holding, 0);

    std::vector<int> sessions;
    for (size_t i = 0; i < kSessions; ++i) {
        const int fd = connect_from("127.0.0.1", run.client.socks_port());
        ASSERT_GE(fd, 0);
        const std::string request = socks_connect(holding_port);
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char answer[2 + 10];  // method choice and reply, or the end of stream: one at a time
        (void)read_exact(fd, answer, sizeof answer);
        sessions.push_back(fd);
    }
    // The last ones found no descriptor: shed at accept, or ended when their tunnel
    // could not be had.
    EXPECT_TRUE(wait_closed(sessions, 1)) << run.client.log();
    EXPECT_EQ(count_closed(sessions, 0, 20), 0u) << "the first ones are served";
    EXPECT_TRUE(run.client.wait_for_log("Few file descriptors left (the limit is 128)")) << run.client.log();

    close_all(&sessions);
    close(holding);
    const auto deadline = clock::now() + std::chrono::seconds(10);
    while (open_descriptors(run.client.pid()) > 40 && clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(exchange(Port::kSocks5, run.client.socks_port(), run.target.port()), "got 4") << run.client.log();
    EXPECT_TRUE(run.client.leak_check()) << run.client.log();
}

}  // namespace
}  // namespace dk_test
