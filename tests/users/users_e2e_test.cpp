// Several users against the real server: keys, limits, reload and the state file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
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
using dk_test::pattern_hash;
using dk_test::ServerOptions;
using dk_test::ServerProcess;
using dk_test::TargetMode;
using dk_test::TargetOptions;
using dk_test::TargetServer;
using dk_test::TunnelClient;

constexpr const char* kMainKey = "test-psk-0123456789";

ServerOptions with_users(const std::string& sections, const std::string& server_keys = "") {
    ServerOptions options;
    options.extra_config = server_keys + sections;
    return options;
}

std::string user_section(const std::string& name, const std::string& lines) {
    return "[user " + name + "]\npsk = key-" + name + "\n" + lines;
}

// A source target sending `length` bytes of PatternStream(seed) to every connection.
std::unique_ptr<TargetServer> source(uint64_t length, uint64_t seed = 7) {
    TargetOptions options;
    options.mode = TargetMode::source;
    options.source_bytes = length;
    options.seed = seed;
    return std::make_unique<TargetServer>(options);
}

// Downloads from `target` with `psk`; returns the hash of what came and how much.
struct download {
    std::string hash;
    uint64_t received = 0;
    bool status_ok = false;
};
download fetch(uint16_t server_port, const std::string& psk, uint16_t target_port, uint64_t length) {
    download result;
    TunnelClient client(psk);
    if (!client.connect(server_port)) return result;
    if (!client.send(connect_request(1, "127.0.0.1", target_port))) return result;
    result.status_ok = client.recv_exact(1, 10000) == Bytes{0};
    if (!result.status_ok) return result;
    result.hash = dk_test::receive_hash(client, length, &result.received);
    return result;
}

// What one request with `psk` gets back (a ping): the pong, an error reply, or nothing.
Bytes ping_with(uint16_t port, const std::string& psk) {
    TunnelClient client(psk);
    if (!client.connect(port)) return {};
    if (!client.send(dk_test::ping_request())) return {};
    return client.recv_all_until_close(5000);
}

void write_config(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string base_config(const ServerProcess& server) {
    return "[drelk-server]\nlisten = 127.0.0.1:" + std::to_string(server.port()) + "\npsk = " + kMainKey + "\n";
}

TEST(UsersServer, ThreeUsersAndTheMainKeyAreServedAtOnce) {
    ServerProcess server(with_users(user_section("alice", "") + user_section("bob", "") + user_section("carol", "")));
    ASSERT_TRUE(server.start()) << server.log();
    constexpr uint64_t kLength = 8 << 20;
    auto target = source(kLength);
    ASSERT_TRUE(target->ok());
    const std::vector<std::string> keys = {kMainKey, "key-alice", "key-bob", "key-carol"};
    std::vector<download> results(keys.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < keys.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = fetch(server.port(), keys[i], target->port(), kLength); });
    }
    for (auto& t : threads) t.join();
    const std::string want = pattern_hash(7, kLength);
    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        EXPECT_TRUE(results[i].status_ok) << server.log();
        EXPECT_EQ(results[i].received, kLength);
        EXPECT_EQ(results[i].hash, want);
    }
    // Wrong keys, and a disabled one, fail as a wrong key always has.
    EXPECT_EQ(ping_with(server.port(), "key-mallory"), Bytes{});
    EXPECT_TRUE(server.wait_for_log("Decryption failed, from: 127.0.0.1")) << server.log();
    EXPECT_TRUE(server.leak_check()) << server.log();
}

// `count` users u0, u1, ... of which the last `own` have ports of their own, listed in `ports`.
std::string many_users(int count, int own, std::vector<uint16_t>* ports = nullptr) {
    std::string sections;
    for (int i = 0; i < count; ++i) {
        std::string lines;
        if (i >= count - own) {
            const uint16_t port = dk_test::free_tcp_port();
            if (ports != nullptr) ports->push_back(port);
            lines = "listen = 127.0.0.1:" + std::to_string(port) + "\n";
        }
        sections += user_section("u" + std::to_string(i), lines);
    }
    return sections;
}

TEST(UsersServer, ConfigurationFaultsStopStartUpNamingBoth) {
    struct fault_case {
        std::string sections;
        std::string line;
    };
    const fault_case kCases[] = {
        {user_section("a", "") + "[user b]\npsk = key-a\n", "<ERR> Users 'a' and 'b' have the same psk"},
        {std::string("[user a]\npsk = ") + kMainKey + "\n", "<ERR> User 'a' has the same psk as [drelk-server]"},
        {"[user a]\nrate = 1M\n", "<ERR> User 'a' has no psk"},
    };
    char dir[] = "/tmp/dk_users_fault_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/server.conf";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.line);
        write_config(path, std::string("[drelk-server]\nlisten = 127.0.0.1:") + std::to_string(dk_test::free_tcp_port()) +
                               "\npsk = " + kMainKey + "\n" + c.sections);
        const dk_test::RunResult result = dk_test::run_binary({"-c", path});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find(c.line), std::string::npos) << result.err;
    }
    std::filesystem::remove_all(dir);
}

// Behind the HTTP disguise the key is chosen from the decoded bytes as well.
TEST(UsersServer, UsersAreServedBehindTheHttpDisguise) {
    ServerOptions options = with_users(user_section("web", ""));
    options.obfs = "http";
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();
    for (const std::string psk : {"key-web", kMainKey}) {
        SCOPED_TRACE(psk);
        TunnelClient client(psk, true);
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send(dk_test::ping_request()));
        EXPECT_EQ(client.recv_all_until_close(5000), Bytes{1});
    }
    EXPECT_TRUE(server.leak_check()) << server.log();
}

// A user may leave the key of [drelk-server] out.
TEST(UsersServer, UsersAloneNeedNoMainKey) {
    ServerOptions options;
    options.raw_config = "[user solo]\npsk = key-solo\n";
    options.port = dk_test::free_tcp_port();
    options.raw_config = "[drelk-server]\nlisten = 127.0.0.1:" + std::to_string(options.port) + "\n" + options.raw_config;
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();
    EXPECT_EQ(ping_with(server.port(), "key-solo"), Bytes{1});
    EXPECT_EQ(ping_with(server.port(), kMainKey), Bytes{});
}

// A user with `listen` of its own is served on that port, where no other key is tried,
// and its key is not tried on the main port: it does not count among the users
// sharing that port, so 64 of them and more with ports of their own start.
TEST(UsersServer, UsersWithTheirOwnPortAreServedThereOnly) {
    std::vector<uint16_t> own;
    ServerProcess server(with_users(many_users(66, 2, &own)));
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_EQ(own.size(), 2u);
    struct ping_case {
        const char* key;
        uint16_t port;
        Bytes answer;
    };
    const ping_case kCases[] = {
        {"key-u64", own[0], Bytes{1}},  {"key-u65", own[1], Bytes{1}},   {"key-u0", server.port(), Bytes{1}},
        {kMainKey, server.port(), Bytes{1}}, {"key-u64", server.port(), Bytes{}}, {"key-u65", own[0], Bytes{}},
        {"key-u0", own[0], Bytes{}},    {kMainKey, own[1], Bytes{}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.key) + " on " + std::to_string(c.port));
        EXPECT_EQ(ping_with(c.port, c.key), c.answer);
    }
    // A new port needs a restart; until then the running ports stay as they are.
    write_config(server.config_path(),
                 base_config(server) + many_users(66, 2) + user_section("late", "listen = 127.0.0.1:1\n"));
    kill(server.pid(), SIGHUP);
    EXPECT_TRUE(server.wait_for_log("<WARN> Reload: 'listen' of user 'u64' changes only at restart")) << server.log();
    EXPECT_TRUE(server.wait_for_log("<WARN> Reload: 'listen' of user 'late' changes only at restart")) << server.log();
    EXPECT_EQ(ping_with(own[0], "key-u64"), Bytes{1});
    EXPECT_TRUE(server.leak_check()) << server.log();
}

TEST(UsersServer, QuotaReachedMidTransferEndsTheTunnelAndRefusesNewRequests) {
    ServerProcess server(with_users(user_section("q", "quota = 1M\n") + user_section("other", "")));
    ASSERT_TRUE(server.start()) << server.log();
    constexpr uint64_t kLength = 32 << 20;
    auto target = source(kLength);
    const download cut = fetch(server.port(), "key-q", target->port(), kLength);
    EXPECT_TRUE(cut.status_ok);
    EXPECT_GE(cut.received, 1u << 20);
    EXPECT_LT(cut.received, kLength) << "the tunnel ended at the quota";
    EXPECT_TRUE(server.wait_for_log("<WARN> User 'q' reached its quota")) << server.log();

    EXPECT_EQ(ping_with(server.port(), "key-q"), error_reply(255, "quota exceeded"));
    EXPECT_EQ(fetch(server.port(), "key-other", target->port(), kLength).received, kLength) << "others go on";
    EXPECT_EQ(server.count_log("reached its quota"), 1u) << "once per user and month";
    EXPECT_TRUE(server.leak_check()) << server.log();
}

TEST(UsersServer, TunnelsBeyondMaxTunnelsAreRefusedWithAReply) {
    ServerProcess server(with_users(user_section("t", "max_tunnels = 2\n")));
    ASSERT_TRUE(server.start()) << server.log();
    TargetOptions echo;
    TargetServer target(echo);
    std::vector<std::unique_ptr<TunnelClient>> open;
    for (int i = 0; i < 2; ++i) {
        open.push_back(std::make_unique<TunnelClient>("key-t"));
        ASSERT_TRUE(open.back()->connect(server.port()));
        ASSERT_TRUE(open.back()->send(connect_request(1, "127.0.0.1", target.port(), "", dk_test::bytes_of("hi"))));
        EXPECT_EQ(open.back()->recv_exact(3), (Bytes{0, 'h', 'i'}));
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ping_with(server.port(), "key-t"), error_reply(255, "too many tunnels"));
    EXPECT_EQ(server.count_log("<WARN> User 't': too many tunnels"), 1u) << "rate-limited";
    // The two open tunnels carry on, and once one ends another may open.
    ASSERT_TRUE(open[0]->send(dk_test::bytes_of("again")));
    EXPECT_EQ(open[0]->recv_exact(5), dk_test::bytes_of("again"));
    open[1]->close();
    EXPECT_TRUE(server.wait_for_log("Incoming socket read error", 5000)) << server.log();
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        served = ping_with(server.port(), "key-t") == Bytes{1};
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served) << server.log();
}

// Addresses are counted by the tunnels open from them: a third address waits until
// one of the first two has no tunnel left. (Loopback sources stand in for clients.)
TEST(UsersServer, AddressesBeyondMaxAddressesAreRefusedWithAReply) {
    ServerProcess server(with_users(user_section("m", "max_addresses = 2\n")));
    ASSERT_TRUE(server.start()) << server.log();
    TargetServer target{TargetOptions{}};
    auto open_from = [&](const char* source) {
        auto client = std::make_unique<TunnelClient>("key-m");
        client->set_source(source);
        EXPECT_TRUE(client->connect(server.port()));
        EXPECT_TRUE(client->send(connect_request(1, "127.0.0.1", target.port(), "", dk_test::bytes_of("a"))));
        return client;
    };
    auto first = open_from("127.0.0.2");
    auto second = open_from("127.0.0.3");
    auto again = open_from("127.0.0.2");  // the same address again is no new one
    for (auto* client : {first.get(), second.get(), again.get()}) EXPECT_EQ(client->recv_exact(2), (Bytes{0, 'a'}));
    auto third = open_from("127.0.0.4");
    EXPECT_EQ(third->recv_all_until_close(5000), error_reply(255, "too many addresses"));
    EXPECT_TRUE(server.wait_for_log("<WARN> User 'm': too many addresses, from: 127.0.0.4")) << server.log();
    // 127.0.0.3 lets go of its only tunnel: a new address may come.
    second->close();
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        TunnelClient client("key-m");
        client.set_source("127.0.0.4");
        served = client.connect(server.port()) && client.send(dk_test::ping_request()) &&
                 client.recv_all_until_close(5000) == Bytes{1};
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served) << server.log();
}

// A rate-limited user is held near its rate while another runs at full speed.
// Coarse bounds only (bench/users.sh measures the figures).
TEST(UsersServer, RateHoldsOneUserWithoutSlowingAnother) {
    ServerProcess server(with_users(user_section("slow", "rate = 16M\n") + user_section("fast", "")));
    ASSERT_TRUE(server.start()) << server.log();
    constexpr uint64_t kSlowLength = 4 << 20;  // 2 s at 16 Mbit/s
    constexpr uint64_t kFastLength = 64 << 20;
    auto slow_target = source(kSlowLength, 1);
    auto fast_target = source(kFastLength, 2);
    using clock = std::chrono::steady_clock;
    double slow_seconds = 0, fast_seconds = 0;
    download slow, fast;
    std::thread slow_thread([&] {
        const auto start = clock::now();
        slow = fetch(server.port(), "key-slow", slow_target->port(), kSlowLength);
        slow_seconds = std::chrono::duration<double>(clock::now() - start).count();
    });
    std::thread fast_thread([&] {
        const auto start = clock::now();
        fast = fetch(server.port(), "key-fast", fast_target->port(), kFastLength);
        fast_seconds = std::chrono::duration<double>(clock::now() - start).count();
    });
    slow_thread.join();
    fast_thread.join();
    EXPECT_EQ(slow.hash, pattern_hash(1, kSlowLength)) << "no byte dropped";
    EXPECT_EQ(fast.hash, pattern_hash(2, kFastLength));
    // A slow machine only makes the limited transfer longer, never shorter: at
    // 16 Mbit/s 4 MiB take 2.1 s, so under 1.5 s means the rate did not hold.
    EXPECT_GE(slow_seconds, 1.5);
    // And the other user was not held to it: 64 MiB at 16 Mbit/s would take 33 s.
    EXPECT_LT(fast_seconds, 30.0);
    EXPECT_TRUE(server.leak_check()) << server.log();
}

// A reload adds, changes and removes users while another user's transfer runs; that
// transfer arrives intact, the removed and changed users' tunnels end.
TEST(UsersServer, ReloadChangesUsersWithoutTouchingOthers) {
    ServerProcess server(with_users(user_section("keep", "") + user_section("gone", "") + user_section("moved", "")));
    ASSERT_TRUE(server.start()) << server.log();
    constexpr uint64_t kLength = 200ull << 20;
    auto big = source(kLength, 3);
    TargetOptions echo;
    TargetServer echo_target(echo);

    download kept;
    std::thread transfer([&] { kept = fetch(server.port(), "key-keep", big->port(), kLength); });
    // Tunnels of the users about to be removed and changed, open across the reload.
    TunnelClient gone("key-gone"), moved("key-moved");
    for (TunnelClient* client : {&gone, &moved}) {
        ASSERT_TRUE(client->connect(server.port()));
        ASSERT_TRUE(client->send(connect_request(1, "127.0.0.1", echo_target.port(), "", dk_test::bytes_of("x"))));
        EXPECT_EQ(client->recv_exact(2), (Bytes{0, 'x'}));
    }
    ASSERT_TRUE(big->wait_accepted(1));

    write_config(server.config_path(), base_config(server) + "[user keep]\npsk = key-keep\n" +
                                           "[user moved]\npsk = key-moved-2\n[user new]\npsk = key-new\n");
    kill(server.pid(), SIGHUP);
    EXPECT_TRUE(server.wait_for_log("Users reloaded: 1 added, 1 changed, 1 removed")) << server.log();
    EXPECT_TRUE(gone.wait_closed(5000));
    EXPECT_TRUE(moved.wait_closed(5000));
    EXPECT_EQ(ping_with(server.port(), "key-new"), Bytes{1});
    EXPECT_EQ(ping_with(server.port(), "key-moved-2"), Bytes{1});
    EXPECT_EQ(ping_with(server.port(), "key-moved"), Bytes{});
    EXPECT_EQ(ping_with(server.port(), "key-gone"), Bytes{});

    // A file that fails to load keeps what runs.
    write_config(server.config_path(), base_config(server) + "[user keep]\npsk = key-keep\n[user bad]\n");
    kill(server.pid(), SIGHUP);
    EXPECT_TRUE(server.wait_for_log("<ERR> Reload failed, running settings kept: User 'bad' has no psk"))
        << server.log();
    EXPECT_EQ(ping_with(server.port(), "key-new"), Bytes{1});

    transfer.join();
    EXPECT_EQ(kept.received, kLength);
    EXPECT_EQ(kept.hash, pattern_hash(3, kLength)) << "byte for byte";
    EXPECT_TRUE(server.running());
}

// Month-to-date bytes outlive a restart (written at SIGTERM) and a SIGKILL (the file
// written last, at the reload, is whole).
TEST(UsersServer, StateSurvivesRestartAndKill) {
    char dir_template[] = "/tmp/dk_state_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string state = std::string(dir_template) + "/state";
    ServerOptions options = with_users(user_section("s", "quota = 3M\n"), "state = " + state + "\n");
    options.port = dk_test::free_tcp_port();
    constexpr uint64_t kLength = 1 << 20;
    auto target = source(kLength);
    {
        ServerProcess server(options);
        ASSERT_TRUE(server.start()) << server.log();
        EXPECT_EQ(fetch(server.port(), "key-s", target->port(), kLength).received, kLength);
        kill(server.pid(), SIGTERM);
        const int status = server.stop();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the default action after saving";
    }
    EXPECT_NE(read_file(state).find("\ns "), std::string::npos) << read_file(state);
    {
        ServerProcess server(options);
        ASSERT_TRUE(server.start()) << server.log();
        EXPECT_EQ(fetch(server.port(), "key-s", target->port(), kLength).received, kLength);
        kill(server.pid(), SIGHUP);  // writes the state too
        ASSERT_TRUE(server.wait_for_log("Users reloaded"));
        kill(server.pid(), SIGKILL);
        server.stop();
    }
    {
        ServerProcess server(options);
        ASSERT_TRUE(server.start()) << server.log();
        // 2 MiB counted before; the third reaches the quota of 3 MiB.
        const download third = fetch(server.port(), "key-s", target->port(), kLength);
        EXPECT_TRUE(server.wait_for_log("<WARN> User 's' reached its quota")) << read_file(state);
        EXPECT_EQ(ping_with(server.port(), "key-s"), error_reply(255, "quota exceeded"));
        (void)third;
    }
    {
        // Still over the quota after a restart, and already told this month: no second WARN.
        ServerProcess server(options);
        ASSERT_TRUE(server.start()) << server.log();
        EXPECT_EQ(ping_with(server.port(), "key-s"), error_reply(255, "quota exceeded"));
        EXPECT_EQ(server.count_log("reached its quota"), 0u) << server.log();
    }
    // A damaged file is set aside, never fatal.
    write_config(state, "not a state file\n");
    {
        ServerProcess server(options);
        ASSERT_TRUE(server.start()) << server.log();
        EXPECT_TRUE(server.wait_for_log("<WARN> State file " + state + " is foreign; set aside as " + state + ".bad"))
            << server.log();
        EXPECT_EQ(ping_with(server.port(), "key-s"), Bytes{1});
    }
    std::filesystem::remove_all(dir_template);
}

// Without users or `state` the signals keep their default action: no state, no reload.
TEST(UsersServer, WithoutUsersSighupEndsTheServerAsBefore) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    kill(server.pid(), SIGHUP);
    const int status = server.stop();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
    EXPECT_EQ(server.log().find("Reloading"), std::string::npos);
}

}  // namespace
