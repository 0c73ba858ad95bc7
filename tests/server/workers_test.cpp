// More than one worker: listeners sharing the address, tunnel ids across threads,
// and the one replay filter of the process.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/targets.h"
#include "support/test_client.h"
#include "support/transfer.h"

namespace {

using dk_test::Bytes;
using dk_test::connect_request;
using dk_test::error_reply;
using dk_test::ServerOptions;
using dk_test::ServerProcess;
using dk_test::TargetMode;
using dk_test::TargetOptions;
using dk_test::TargetServer;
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

// Connections of a test that opens them one at a time: the n-th is tunnel n, and
// with more than one worker the verbose log says which worker took it.
class Ledger {
public:
    explicit Ledger(const ServerProcess& server) : server_(server) {}
    // The worker that took the connection just made (0 or 1), -1 when the log does
    // not say within 5 s.
    int worker_of_last() {
        const std::string needle = "[server_tunnel-" + std::to_string(next_++) + "] <VERBOSE> Taken by worker ";
        if (!server_.wait_for_log(needle)) return -1;
        const std::string log = server_.log();
        return std::atoi(log.c_str() + log.find(needle) + needle.size());
    }

private:
    const ServerProcess& server_;
    uint64_t next_ = 1;
};

// Bounds the rounds that wait for the kernel to hand connections to both workers:
// it picks a listener by each connection's source port, so 40 connections all
// landing on one of two listeners has odds of 2^-39.
constexpr int kSpreadRounds = 40;

std::string user_section(const std::string& name, const std::string& lines) {
    return "[user " + name + "]\npsk = key-" + name + "\n" + lines;
}

// Two workers and the given user sections.
ServerOptions two_workers_with(const std::string& sections) {
    ServerOptions options = with_workers("2");
    options.extra_config += sections;
    return options;
}

// What one ping with `psk` gets back: the pong, an error reply, or nothing.
Bytes ping_with(uint16_t port, const std::string& psk) {
    TunnelClient client(psk);
    if (!client.connect(port) || !client.send(dk_test::ping_request())) return {};
    return client.recv_all_until_close(5000);
}

// A tunnel of `psk` to the echo `target`, held open; null when it was not served.
std::unique_ptr<TunnelClient> open_echo(uint16_t port, const std::string& psk, uint16_t target) {
    auto client = std::make_unique<TunnelClient>(psk);
    if (!client->connect(port) ||
        !client->send(connect_request(1, "127.0.0.1", target, "", dk_test::bytes_of("x")))) {
        return nullptr;
    }
    return client;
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
    // Logged once every worker listens.
    ASSERT_TRUE(server.wait_for_log("<NOTIFY> Workers: 2")) << server.log();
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
    // Connections came one at a time: the original of round r is tunnel r*(1+kReplays)+1.
    Ledger ledger(server);
    int across = 0, same = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int original = ledger.worker_of_last();
        ASSERT_GE(original, 0) << server.log();
        for (int i = 0; i < kReplays; ++i) (ledger.worker_of_last() == original ? same : across) += 1;
    }
    EXPECT_GT(across, 0) << "replays that landed on the other worker";
    EXPECT_GT(same, 0) << "replays that landed on the original's worker";
    // The warning is rate-limited to 20 lines a second for the whole process; what
    // the refusals were for shows in the lines that pass, and nothing else failed.
    EXPECT_TRUE(server.wait_for_log("<WARN> Duplicated salt detected, from: 127.0.0.1", 5000, 20)) << server.log();
    EXPECT_EQ(server.count_log("Decryption failed"), 0u);
    EXPECT_TRUE(server.leak_check());
}

// A user's max_tunnels counts the tunnels of every worker: with the limit taken,
// connections refused on either worker, and freed for both once one ends.
TEST(Workers, MaxTunnelsHoldsForTheWholeProcess) {
    ServerProcess server(two_workers_with(user_section("t", "max_tunnels = 3\n")));
    ASSERT_TRUE(server.start()) << server.log();
    TargetServer echo{TargetOptions{}};
    Ledger ledger(server);
    std::vector<std::unique_ptr<TunnelClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(open_echo(server.port(), "key-t", echo.port()));
        ASSERT_NE(held.back(), nullptr);
        EXPECT_EQ(held.back()->recv_exact(2), (Bytes{0, 'x'}));
        ASSERT_GE(ledger.worker_of_last(), 0);
    }
    std::set<int> refused_on;
    for (int i = 0; i < kSpreadRounds && refused_on.size() < 2; ++i) {
        EXPECT_EQ(ping_with(server.port(), "key-t"), error_reply(255, "too many tunnels"));
        refused_on.insert(ledger.worker_of_last());
    }
    EXPECT_EQ(refused_on, (std::set<int>{0, 1}));
    held.pop_back();  // closes it
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        served = ping_with(server.port(), "key-t") == Bytes{1};
        (void)ledger.worker_of_last();
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served) << server.log();
}

// A user's month counts the bytes of every worker: once the quota is reached on one,
// both refuse, and the warning comes once.
TEST(Workers, QuotaHoldsForTheWholeProcess) {
    ServerProcess server(two_workers_with(user_section("q", "quota = 2M\n")));
    ASSERT_TRUE(server.start()) << server.log();
    constexpr uint64_t kLength = 1 << 20;
    TargetOptions options;
    options.mode = TargetMode::source;
    options.source_bytes = kLength;
    TargetServer source(options);
    Ledger ledger(server);
    int whole = 0;
    std::set<int> refused_on;
    for (int i = 0; i < kSpreadRounds && refused_on.size() < 2; ++i) {
        TunnelClient client("key-q");
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send(connect_request(1, "127.0.0.1", source.port())));
        const int worker = ledger.worker_of_last();
        const Bytes status = client.recv_exact(1, 10000);
        if (status == Bytes{0}) {
            uint64_t received = 0;
            (void)dk_test::receive_hash(client, kLength, &received, 20000);
            whole += received == kLength;
        } else {
            refused_on.insert(worker);
        }
    }
    // 2 MiB take two downloads and their requests: the second is cut short.
    EXPECT_LE(whole, 2);
    EXPECT_EQ(refused_on, (std::set<int>{0, 1})) << server.log();
    EXPECT_EQ(server.count_log("<WARN> User 'q' reached its quota"), 1u);
}

// A user's rate is one bucket for every worker: two downloads on two workers share
// it. A slow machine only makes them longer; under the bound means each worker
// gave the user its own rate.
TEST(Workers, RateIsSharedByTheTunnelsOfEveryWorker) {
    ServerProcess server(two_workers_with(user_section("slow", "rate = 16M\n")));
    ASSERT_TRUE(server.start()) << server.log();
    constexpr uint64_t kLength = 2 << 20;
    TargetOptions options;
    options.mode = TargetMode::source;
    options.source_bytes = kLength;
    options.seed = 5;
    TargetServer source(options);
    Ledger ledger(server);
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<TunnelClient> on_worker[2];
    for (int i = 0; i < kSpreadRounds && (on_worker[0] == nullptr || on_worker[1] == nullptr); ++i) {
        auto client = std::make_unique<TunnelClient>("key-slow");
        ASSERT_TRUE(client->connect(server.port()));
        ASSERT_TRUE(client->send(connect_request(1, "127.0.0.1", source.port())));
        const int worker = ledger.worker_of_last();
        ASSERT_GE(worker, 0);
        if (on_worker[worker] == nullptr) on_worker[worker] = std::move(client);
    }
    ASSERT_TRUE(on_worker[0] != nullptr && on_worker[1] != nullptr);
    std::string hashes[2];
    std::vector<std::thread> downloads;
    for (int w = 0; w < 2; ++w) {
        downloads.emplace_back([&, w] {
            if (on_worker[w]->recv_exact(1, 10000) != Bytes{0}) return;
            uint64_t received = 0;
            hashes[w] = dk_test::receive_hash(*on_worker[w], kLength, &received);
        });
    }
    for (auto& download : downloads) download.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& hash : hashes) EXPECT_EQ(hash, dk_test::pattern_hash(5, kLength));
    // 4 MiB at 16 Mbit/s take 2.1 s (less the buckets' first 256 KiB); with a bucket
    // per worker they would take half that.
    EXPECT_GE(seconds, 1.6);
}

// A reload ends the tunnels of a removed user on every worker, and a user it adds is
// served by every worker.
TEST(Workers, ReloadReachesEveryWorker) {
    ServerProcess server(two_workers_with(user_section("gone", "") + user_section("stay", "")));
    ASSERT_TRUE(server.start()) << server.log();
    TargetServer echo{TargetOptions{}};
    Ledger ledger(server);
    std::vector<std::unique_ptr<TunnelClient>> held;
    std::set<int> held_on;
    for (int i = 0; i < kSpreadRounds && held_on.size() < 2; ++i) {
        held.push_back(open_echo(server.port(), "key-gone", echo.port()));
        ASSERT_NE(held.back(), nullptr);
        EXPECT_EQ(held.back()->recv_exact(2), (Bytes{0, 'x'}));
        held_on.insert(ledger.worker_of_last());
    }
    ASSERT_EQ(held_on, (std::set<int>{0, 1}));
    auto stays = open_echo(server.port(), "key-stay", echo.port());
    ASSERT_NE(stays, nullptr);
    EXPECT_EQ(stays->recv_exact(2), (Bytes{0, 'x'}));
    (void)ledger.worker_of_last();

    std::ofstream(server.config_path(), std::ios::trunc)
        << "[drelk-server]\nlisten = 127.0.0.1:" << server.port() << "\npsk = test-psk-0123456789\nworkers = 2\n"
        << user_section("stay", "") << user_section("new", "");
    kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.wait_for_log("Users reloaded: 1 added, 0 changed, 1 removed")) << server.log();
    for (auto& client : held) EXPECT_TRUE(client->wait_closed(5000));
    ASSERT_TRUE(stays->send(dk_test::bytes_of("y")));
    EXPECT_EQ(stays->recv_exact(1), dk_test::bytes_of("y")) << "another user's tunnel carries on";

    std::set<int> served_on;
    for (int i = 0; i < kSpreadRounds && served_on.size() < 2; ++i) {
        EXPECT_EQ(ping_with(server.port(), "key-new"), Bytes{1});
        served_on.insert(ledger.worker_of_last());
    }
    EXPECT_EQ(served_on, (std::set<int>{0, 1}));
    EXPECT_EQ(ping_with(server.port(), "key-gone"), Bytes{});
    EXPECT_TRUE(server.leak_check()) << server.log();
}

// A user's own port is shared by every worker like the main address: both have a
// listener on it, and both take its connections.
TEST(Workers, UserOwnPortIsServedByEveryWorker) {
    const uint16_t own = dk_test::free_tcp_port();
    ServerProcess server(two_workers_with(user_section("own", "listen = 127.0.0.1:" + std::to_string(own) + "\n")));
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_TRUE(server.wait_for_log("<NOTIFY> Workers: 2")) << server.log();
    EXPECT_EQ(listeners_on(own), 2);
    Ledger ledger(server);
    std::set<int> served_on;
    for (int i = 0; i < kSpreadRounds && served_on.size() < 2; ++i) {
        ASSERT_EQ(ping_with(own, "key-own"), Bytes{1}) << server.log();
        served_on.insert(ledger.worker_of_last());
    }
    EXPECT_EQ(served_on, (std::set<int>{0, 1})) << server.log();
    EXPECT_TRUE(server.leak_check()) << server.log();
}

// Out of descriptors with two workers: libuv's spare descriptor of one loop can be
// taken by the other's thread, after which libuv reported the error in a loop (over
// 300,000 times a second here). The worker closes its listener for a moment instead,
// a user's own port as well as the main one; once the flood is gone both workers
// serve again on both.
TEST(Workers, OutOfDescriptorsDoesNotSpinAndBothWorkersServeAfterwards) {
    const uint16_t own = dk_test::free_tcp_port();
    ServerOptions options = two_workers_with(user_section("own", "listen = 127.0.0.1:" + std::to_string(own) + "\n"));
    options.prefix = {"/usr/bin/prlimit", "--nofile=64:64"};
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_TRUE(server.wait_for_log("<NOTIFY> Workers: 2")) << server.log();
    {
        std::vector<std::unique_ptr<TunnelClient>> flood;
        for (int i = 0; i < 150; ++i) {
            flood.push_back(std::make_unique<TunnelClient>());
            (void)flood.back()->connect(i % 2 == 0 ? server.port() : own);  // refused while a listener is closed
        }
        // Held for a second: long enough for a spinning loop to pass the log's repeat limit.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(server.count_log("Suppressed"), 0u) << "the accept error came in a loop";
    EXPECT_TRUE(server.running());
    const struct {
        uint16_t port;
        const char* psk;
    } kPorts[] = {{server.port(), "test-psk-0123456789"}, {own, "key-own"}};
    for (const auto& port : kPorts) {
        // Every ping answered (a closed listener opens again within 100 ms), until each
        // worker has taken one more connection.
        const size_t before[2] = {server.count_log("Taken by worker 0"), server.count_log("Taken by worker 1")};
        // The flood's tunnels close as their ends are read, so the paused listener may
        // need a few of its 100 ms tries before descriptors are free again.
        bool both = false;
        for (int i = 0; i < 100 && !both; ++i) {
            if (i >= kSpreadRounds) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            bool answered = false;
            for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
                answered = ping_with(port.port, port.psk) == Bytes{1};
                if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ASSERT_TRUE(answered) << "port " << port.port << "\n" << server.log();
            both = server.count_log("Taken by worker 0") > before[0] &&
                   server.count_log("Taken by worker 1") > before[1];
        }
        EXPECT_TRUE(both) << "port " << port.port << "\n" << server.log();
    }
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
