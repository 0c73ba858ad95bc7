// drelk-client with several real drelk-servers on loopback: the health checks move
// requests off a server that stops answering (SIGSTOP) and never onto one with the
// wrong PSK, the choice does not flap when the stopped one comes back, a request
// whose tunnel fails is carried by the next server, and --ping reports each server.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client_process.h"
#include "http_origin.h"
#include "local_peers.h"
#include "support/server_process.h"
#include "support/wait.h"

namespace dk_test {
namespace {

std::string address(const ServerProcess& server) { return "127.0.0.1:" + std::to_string(server.port()); }

ServerOptions quiet_server(const std::string& psk = "test-psk-0123456789") {
    ServerOptions options;
    options.psk = psk;
    options.args = {"-l", "info"};
    return options;
}

// SIGSTOPs a process and SIGCONTs it again at the latest when it goes out of scope.
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
    ~Stopped() { resume(); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    void resume() {
        if (pid_ > 0) kill(pid_, SIGCONT);
        pid_ = -1;
    }

private:
    pid_t pid_;
};

// One request through the client's SOCKS5 port to a kCollect target: greeting,
// CONNECT, payload and end of stream in one go; the target's answer, or "" when
// nothing complete came back within `timeout_ms`.
std::string request(uint16_t socks_port, uint16_t target_port, const std::string& payload, int timeout_ms) {
    const int fd = connect_local(socks_port);
    if (fd < 0) return "";
    std::string first = {
        5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(target_port >> 8), static_cast<char>(target_port & 0xff)};
    first += payload;
    std::string in;
    if (send(fd, first.data(), first.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(first.size())) {
        shutdown(fd, SHUT_WR);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        char buffer[4096];
        for (int i = 0; i < 1000; ++i) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            in.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    // Method reply (2 bytes) and CONNECT reply (10 bytes) come before the target's answer.
    return in.size() > 12 ? in.substr(12) : "";
}

std::string expected_answer(const std::string& payload) { return "got " + std::to_string(payload.size()); }

// The server the client carries new requests on: the last switch, or the first line.
std::string chosen(const ClientProcess& client, const std::string& first) {
    const std::string log = client.log();
    const std::string marker = "Switched to server ";
    const size_t at = log.rfind(marker);
    if (at == std::string::npos) return first;
    const size_t start = at + marker.size();
    return log.substr(start, log.find(' ', start) - start);
}

TEST(ClientServers, FailoverAwayFromAStoppedServerWithoutFlapping) {
    std::vector<std::unique_ptr<ServerProcess>> good;
    for (int i = 0; i < 3; ++i) {
        good.push_back(std::make_unique<ServerProcess>(quiet_server()));
        ASSERT_TRUE(good.back()->start()) << good.back()->log();
    }
    ServerProcess wrong_psk(quiet_server("another-psk-9876543210"));
    ASSERT_TRUE(wrong_psk.start()) << wrong_psk.log();
    TcpTarget target(TcpTarget::kCollect);

    ClientOptions options;
    options.server = address(*good[0]);
    options.more_servers = {address(wrong_psk), address(*good[1]), address(*good[2])};
    options.extra = {"check_interval = 0.3", "check_timeout = 0.6"};
    ClientProcess client(options);
    ASSERT_TRUE(client.start()) << client.log();
    // Every server checked twice.
    for (const std::string& name : {address(*good[0]), address(wrong_psk), address(*good[1]), address(*good[2])}) {
        ASSERT_TRUE(client.wait_for_log("Check of " + name, 10000, 2)) << client.log();
    }
    const std::string payload = "several servers";
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(request(client.socks_port(), target.port(), payload, 5000), expected_answer(payload)) << client.log();

    const std::string first_choice = chosen(client, address(*good[0]));
    size_t stopped_index = 0;
    while (stopped_index < good.size() && address(*good[stopped_index]) != first_choice) ++stopped_index;
    ASSERT_LT(stopped_index, good.size()) << "chosen: " << first_choice << "\n" << client.log();
    const size_t switches_before = client.count_log("Switched to server");
    {
        Stopped stop(good[stopped_index]->pid());
        // Requests in flight on the stopped server may hang until their own timeout;
        // new ones succeed on another server once a check has failed.
        int attempts = 0;
        while (attempts < 30 &&
               request(client.socks_port(), target.port(), payload, 1000) != expected_answer(payload)) {
            ++attempts;
        }
        ASSERT_LT(attempts, 30) << client.log();
        ASSERT_TRUE(client.wait_for_log("Switched to server", 5000, switches_before + 1)) << client.log();
        EXPECT_NE(chosen(client, first_choice), first_choice);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(request(client.socks_port(), target.port(), payload, 5000), expected_answer(payload))
                << client.log();
        }
        stop.resume();
        // The resumed server answers its checks again for a while...
        const std::string resumed = "Check of " + first_choice + ": ";
        const size_t answered = client.count_log(resumed);
        ASSERT_TRUE(client.wait_for_log(resumed, 15000, answered + 10)) << client.log();
    }
    // ...and the choice stays where it went: one switch for the stop, none back.
    EXPECT_EQ(client.count_log("Switched to server"), switches_before + 1) << client.log();
    EXPECT_EQ(client.count_log("Switched to server " + address(wrong_psk)), 0u) << client.log();
    EXPECT_GE(client.count_log("Check of " + address(wrong_psk) + " failed"), 2u);
    EXPECT_EQ(request(client.socks_port(), target.port(), payload, 5000), expected_answer(payload)) << client.log();
    EXPECT_EQ(client.count_log("All servers are failing"), 0u);
    EXPECT_TRUE(client.leak_check()) << client.log();
    for (const auto& server : good) EXPECT_TRUE(server->running());
}

// A UDP ASSOCIATE through the SOCKS5 port (control connection only): true when
// the client answered it with success. The association lives while `*control` is open.
bool udp_associate(uint16_t socks_port, int* control) {
    *control = connect_local(socks_port);
    if (*control < 0) return false;
    const char hello[] = {5, 1, 0, /* request */ 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    if (send(*control, hello, sizeof hello, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hello)) return false;
    std::string answer;
    char buffer[64];
    for (int i = 0; i < 12 && answer.size() < 12; ++i) {
        pollfd p{*control, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) break;
        const ssize_t n = recv(*control, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    return answer.size() >= 12 && answer[1] == 0 && answer[3] == 0;
}

// With checks far apart, a request or UDP association whose tunnel to the chosen
// server fails (the server is gone) is carried by the next one at once, and the
// failure moves the choice without waiting for a check.
TEST(ClientServers, FailedTunnelIsRetriedOnTheNextServer) {
    enum Kind { kSocks, kUdp, kHttpPort };
    for (const Kind kind : {kSocks, kUdp, kHttpPort}) {
        SCOPED_TRACE(kind == kSocks ? "TCP request" : kind == kUdp ? "UDP association" : "HTTP port");
        ServerProcess first(quiet_server());
        ServerProcess second(quiet_server());
        ASSERT_TRUE(first.start()) << first.log();
        ASSERT_TRUE(second.start()) << second.log();
        TcpTarget target(TcpTarget::kCollect);
        Origin origin;
        if (kind == kHttpPort) {
            ASSERT_TRUE(origin.start());
        }
        ClientOptions options;
        options.server = address(first);
        options.more_servers = {address(second)};
        options.http = kind == kHttpPort;
        options.extra = {"check_interval = 600"};
        ClientProcess client(options);
        ASSERT_TRUE(client.start()) << client.log();
        ASSERT_TRUE(client.wait_for_log("Check of " + address(first))) << client.log();
        ASSERT_TRUE(client.wait_for_log("Check of " + address(second))) << client.log();
        ASSERT_EQ(chosen(client, address(first)), address(first));

        const std::string payload = "retry me";
        // One request of this kind's road; true when the answer came back whole.
        auto served = [&] {
            if (kind != kHttpPort)
                return request(client.socks_port(), target.port(), payload, 5000) == expected_answer(payload);
            const ProgramResult r = run_program(
                "curl", {"-s", "-x", "http://127.0.0.1:" + std::to_string(client.http_port()), origin.url("/text")},
                10000);
            return r.status == 0 && r.out == origin_text();
        };
        ASSERT_TRUE(served()) << client.log();
        first.stop();
        if (kind == kUdp) {
            int control = -1;
            EXPECT_TRUE(udp_associate(client.socks_port(), &control)) << client.log();
            EXPECT_TRUE(client.wait_for_log("UDP association ready")) << client.log();
            EXPECT_EQ(client.count_log("UDP tunnel failed"), 1u) << client.log();
            if (control >= 0) close(control);
            EXPECT_TRUE(client.wait_for_log("UDP association closed")) << client.log();
        }
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(served()) << client.log();
        }
        EXPECT_GE(client.count_log("trying " + address(second)), 1u) << client.log();
        EXPECT_EQ(client.count_log("Switched to server " + address(second)), 1u) << client.log();
        EXPECT_EQ(client.count_log("Check of " + address(first)), 1u) << "no second check round ran";
        EXPECT_TRUE(client.leak_check()) << client.log();
    }
}

// When no server answers, one WARN says so (not one per check), requests fail
// without harm, and the first server to answer again takes over.
TEST(ClientServers, AllServersFailing) {
    std::string gone[2];
    for (std::string& name : gone) {
        ServerProcess server(quiet_server());
        ASSERT_TRUE(server.start());
        name = address(server);
    }
    ClientOptions options;
    options.server = gone[0];
    options.more_servers = {gone[1]};
    options.extra = {"check_interval = 0.1"};
    ClientProcess client(options);
    ASSERT_TRUE(client.start()) << client.log();
    ASSERT_TRUE(client.wait_for_log("Check of " + gone[1] + " failed", 10000, 5)) << client.log();
    EXPECT_EQ(client.count_log("All servers are failing"), 1u) << client.log();
    TcpTarget target(TcpTarget::kCollect);
    EXPECT_EQ(request(client.socks_port(), target.port(), "nobody", 5000), "");
    EXPECT_TRUE(client.running());
    EXPECT_EQ(client.count_log("Switched to server"), 0u) << client.log();

    ServerOptions back = quiet_server();
    back.port = static_cast<uint16_t>(std::stoi(gone[1].substr(gone[1].rfind(':') + 1)));
    ServerProcess revived(back);
    ASSERT_TRUE(revived.start()) << revived.log();
    ASSERT_TRUE(client.wait_for_log("Switched to server " + gone[1], 10000)) << client.log();
    EXPECT_EQ(request(client.socks_port(), target.port(), "again", 5000), expected_answer("again")) << client.log();
    EXPECT_TRUE(client.leak_check()) << client.log();
}

TEST(ClientServers, PingEveryServer) {
    ServerProcess answering(quiet_server());
    ServerProcess wrong_psk(quiet_server("another-psk-9876543210"));
    ASSERT_TRUE(answering.start()) << answering.log();
    ASSERT_TRUE(wrong_psk.start()) << wrong_psk.log();
    std::string unreachable;
    {
        ServerProcess gone(quiet_server());
        ASSERT_TRUE(gone.start());
        unreachable = address(gone);
    }
    const std::string ok = address(answering);
    const std::string wrong = address(wrong_psk);
    const std::string pong_ok = "Pong from " + ok + ": ";
    const std::string no_pong_wrong = "No pong from " + wrong + ": ";
    const std::string no_pong_gone = "No pong from " + unreachable + ": Server " + unreachable + " unreachable";
    const struct {
        const char* name;
        std::vector<std::string> servers;
        int status;
        std::vector<std::string> lines;  // each on stdout
    } kCases[] = {
        {"one of three answers", {wrong, unreachable, ok}, 0, {pong_ok, no_pong_wrong, no_pong_gone}},
        {"none answers: the first one's status (wrong PSK)", {wrong, unreachable}, 3, {no_pong_wrong, no_pong_gone}},
        {"none answers: the first one's status (unreachable)", {unreachable, wrong}, 2, {no_pong_gone, no_pong_wrong}},
    };
    const std::string dir = answering.dir() + "/ping";
    std::filesystem::create_directories(dir);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ClientOptions options;
        options.server = c.servers[0];
        options.more_servers.assign(c.servers.begin() + 1, c.servers.end());
        std::ofstream(dir + "/c.conf") << client_config_text(options);
        const ProgramResult r = run_program(DK_CLIENT_BIN, {"-c", dir + "/c.conf", "--ping"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const std::string& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        EXPECT_NE(r.out.find("wrong PSK"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(answering.running());
}

}  // namespace
}  // namespace dk_test
