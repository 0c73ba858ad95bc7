// More than one worker: listeners sharing the address, tunnel ids across threads,
// and the one replay filter of the process.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using dk_test::Bytes;
using dk_test::ServerOptions;
using dk_test::ServerProcess;
using dk_test::TunnelClient;

ServerOptions with_workers(const std::string& value) {
    ServerOptions options;
    // After whatever DK_TEST_WORKERS adds, so this one wins.
    options.extra_config = "workers = " + value + "\n";
    return options;
}

// Sockets listening on `port`, read from /proc/net/tcp.
int listeners_on(uint16_t port) {
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0) ++count;
    }
    return count;
}

int threads_of(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

// The value of an unlabelled sample on the metrics page at 127.0.0.1:port, -1 when
// the page cannot be had or lacks it.
double scrape_sample(uint16_t port, const std::string& name) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string page;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char block[4096];
            for (ssize_t n; (n = recv(fd, block, sizeof block, 0)) > 0 && page.size() < (1u << 20);) page.append(block, n);
        }
    }
    close(fd);
    const size_t at = page.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::strtod(page.c_str() + at + name.size() + 2, nullptr);
}

// The port of "Metrics listening on 127.0.0.1:<port>" in the log, 0 when none.
uint16_t metrics_port_in(const std::string& log) {
    const std::string needle = "Metrics listening on 127.0.0.1:";
    const size_t at = log.find(needle);
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::strtoul(log.c_str() + at + needle.size(), nullptr, 10));
}

TEST(Workers, OneWorkerIsOneThreadAndOneListener) {
    ServerProcess server(with_workers("1"));
    ASSERT_TRUE(server.start()) << server.log();
    TunnelClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.send(dk_test::ping_request()));
    EXPECT_EQ(client.recv_all_until_close(), Bytes{1});
    EXPECT_EQ(threads_of(server.pid()), 1);
    EXPECT_EQ(listeners_on(server.port()), 1);
    EXPECT_EQ(server.count_log("Workers:"), 0u) << server.log();
}

// Tunnels from many threads of the test at once spread over both listeners; every
// tunnel gets its own id, 1 to N without a gap, and the metrics page (served by the
// first worker) counts the tunnels of both.
TEST(Workers, TwoWorkersShareThePortAndNumberTunnelsOnce) {
    ServerOptions options = with_workers("2");
    options.extra_config += "metrics = 127.0.0.1:0\n";
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();
    EXPECT_TRUE(server.wait_for_log("<NOTIFY> Workers: 2")) << server.log();
    EXPECT_EQ(threads_of(server.pid()), 2);
    EXPECT_EQ(listeners_on(server.port()), 2);

    constexpr int kThreads = 4;
    constexpr int kPerThread = 16;
    std::vector<int> answered(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                TunnelClient client;
                if (!client.connect(server.port()) || !client.send(dk_test::ping_request())) continue;
                answered[t] += client.recv_all_until_close() == Bytes{1};
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(answered[t], kPerThread) << "thread " << t;

    constexpr int kTunnels = kThreads * kPerThread;
    ASSERT_TRUE(server.wait_for_log("<INFO> New connection from:", 5000, kTunnels)) << server.log();
    for (int id = 1; id <= kTunnels; ++id) {
        EXPECT_EQ(server.count_log("[server_tunnel-" + std::to_string(id) + "] <INFO> New connection from:"), 1u)
            << "id " << id;
    }
    EXPECT_EQ(server.count_log("[server_tunnel-" + std::to_string(kTunnels + 1) + "]"), 0u);
    const uint16_t metrics_port = metrics_port_in(server.log());
    ASSERT_NE(metrics_port, 0) << server.log();
    EXPECT_EQ(scrape_sample(metrics_port, "drelk_server_tunnels_total"), kTunnels);
    EXPECT_TRUE(server.leak_check());
}

// A recorded first chunk sent again is refused whichever worker takes the copy and
// whichever took the original. The kernel picks the listener by each connection's
// source port, so over these rounds (a new salt each) both orders occur: with two
// listeners, all 72 connections landing on one of them has odds of 2^-71.
TEST(Workers, ReplayedFirstChunkIsRefusedOnEveryWorker) {
    ServerProcess server(with_workers("2"));
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_EQ(listeners_on(server.port()), 2);
    constexpr int kRounds = 8;
    constexpr int kReplays = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Bytes recorded;
        {
            TunnelClient original;
            ASSERT_TRUE(original.connect(server.port()));
            recorded = original.seal(dk_test::ping_request());
            ASSERT_TRUE(original.send_raw(recorded));
            ASSERT_EQ(original.recv_all_until_close(), Bytes{1});
        }
        for (int i = 0; i < kReplays; ++i) {
            TunnelClient replay;
            ASSERT_TRUE(replay.connect(server.port()));
            ASSERT_TRUE(replay.send_raw(recorded));
            EXPECT_TRUE(replay.recv_all_until_close().empty());
            EXPECT_TRUE(replay.closed());
        }
    }
    // The warning is rate-limited to 20 lines a second for the whole process; what
    // the refusals were for shows in the lines that pass, and nothing else failed.
    EXPECT_TRUE(server.wait_for_log("<WARN> Duplicated salt detected, from: 127.0.0.1", 5000, 20)) << server.log();
    EXPECT_EQ(server.count_log("Decryption failed"), 0u);
    EXPECT_TRUE(server.leak_check());
}

TEST(Workers, AutoStartsOneWorkerPerUsableCpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int cpus = CPU_COUNT(&set);
    ServerProcess server(with_workers("auto"));
    ASSERT_TRUE(server.start()) << server.log();
    EXPECT_EQ(listeners_on(server.port()), cpus) << server.log();
    if (cpus > 1) {
        EXPECT_TRUE(server.wait_for_log("<NOTIFY> Workers: " + std::to_string(cpus))) << server.log();
    }
}

}  // namespace
