// block_private and the server's own addresses, end to end inside two network
// namespaces this test makes and deletes: "srv" holds the server and services
// bound to 0.0.0.0 behind a veth address, "cli" the client and a listener joined
// to a multicast group, the veth pair joining the two. Nothing touches the
// machine's own interfaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "net/address.h"
#include "support/server_process.h"
#include "support/test_client.h"
#include "support/wait.h"
#include "tunnel/in_process.h"

extern char** environ;

namespace dk_test {
namespace {

constexpr uint8_t kConnect = 1;
constexpr const char* kServerAddress = "198.51.100.1";
constexpr const char* kClientAddress = "198.51.100.2";
constexpr const char* kGroup = "239.255.0.77";

const char* ip_binary() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return nullptr;
}

// Runs `ip` with `args`, waiting at most 10 s. True when it exited with 0.
bool ip(std::vector<std::string> args) {
    const char* binary = ip_binary();
    if (binary == nullptr) return false;
    args.insert(args.begin(), binary);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, binary, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The two namespaces and the veth pair between them, deleted on destruction.
// Names carry the process id and a count, so that tests running at once do not meet.
class Namespaces {
public:
    Namespaces() {
        static std::atomic<int> count{0};
        const std::string suffix = std::to_string(getpid()) + "-" + std::to_string(count++);
        server = "dk-srv-" + suffix;
        client = "dk-cli-" + suffix;
        if (!ip({"netns", "add", server})) return;
        made_server_ = true;
        if (!ip({"netns", "add", client})) return;
        made_client_ = true;
        ok_ = ip({"-n", server, "link", "add", "s0", "type", "veth", "peer", "name", "c0", "netns", client}) &&
              ip({"-n", server, "addr", "add", std::string(kServerAddress) + "/24", "dev", "s0"}) &&
              ip({"-n", client, "addr", "add", std::string(kClientAddress) + "/24", "dev", "c0"}) &&
              ip({"-n", server, "link", "set", "lo", "up"}) && ip({"-n", server, "link", "set", "s0", "up"}) &&
              ip({"-n", client, "link", "set", "lo", "up"}) && ip({"-n", client, "link", "set", "c0", "up"}) &&
              // Multicast leaves through the veth, as it would leave through a LAN interface.
              ip({"-n", server, "route", "add", "224.0.0.0/4", "dev", "s0"});
    }
    ~Namespaces() {
        if (made_client_) ip({"netns", "del", client});
        if (made_server_) ip({"netns", "del", server});
    }
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;

    bool ok() const { return ok_; }

    std::string server;
    std::string client;

private:
    bool made_server_ = false;
    bool made_client_ = false;
    bool ok_ = false;
};

// Why these tests cannot run here, or empty when they can.
std::string missing_prerequisite() {
    if (geteuid() != 0) return "network namespaces need root";
    if (ip_binary() == nullptr) return "no ip command (iproute2)";
    return "";
}

// The calling thread works in the named namespace until this is destroyed;
// sockets made meanwhile stay in it.
class InNamespace {
public:
    explicit InNamespace(const std::string& name) {
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
    }
    ~InNamespace() {
        if (entered_ && setns(home_, CLONE_NEWNET) != 0) std::abort();  // the rest of the tests would run inside
        if (home_ >= 0) close(home_);
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    bool entered() const { return entered_; }

private:
    int home_ = -1;
    bool entered_ = false;
};

// A socket of `type` bound to 0.0.0.0 on a port the kernel picks (*port); a
// stream socket listens. Non-blocking. -1 on failure.
int bind_any(int type, uint16_t* port) {
    const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && listen(fd, 8) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Whether `fd` becomes readable within `timeout_ms`.
bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// Whether anything is waiting on `fd` right now (a datagram, a connection).
bool anything_waiting(int fd) { return readable(fd, 0); }

// The first `want` bytes of a connection accepted on `listener`, fewer when it
// ends first (each wait bounded by `timeout_ms`).
std::string accept_and_read(int listener, size_t want, int timeout_ms = 5000) {
    if (!readable(listener, timeout_ms)) return "<no connection>";
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return "<accept failed>";
    std::string text;
    char buffer[256];
    while (text.size() < want && readable(fd, timeout_ms)) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

std::string datagram(int fd, int timeout_ms = 5000) {
    char buffer[256];
    if (!readable(fd, timeout_ms)) return "<none>";
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? "<error>" : std::string(buffer, static_cast<size_t>(n));
}

// Whether the process `pid` listens on TCP `port`, seen in its own namespace's table.
bool listening_in(pid_t pid, uint16_t port) {
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
    }
    return false;
}

// The namespaces, the server's services bound to 0.0.0.0 in "srv" (TCP and UDP),
// and in "cli" a UDP listener joined to kGroup on the veth.
class OwnAddresses : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string missing = missing_prerequisite(); !missing.empty()) GTEST_SKIP() << missing;
        namespaces_ = std::make_unique<Namespaces>();
        if (!namespaces_->ok()) GTEST_SKIP() << "cannot make network namespaces with a veth pair (ip netns)";
        {
            InNamespace inside(namespaces_->server);
            ASSERT_TRUE(inside.entered());
            tcp_service_ = bind_any(SOCK_STREAM, &tcp_port_);
            udp_service_ = bind_any(SOCK_DGRAM, &udp_port_);
        }
        ASSERT_GE(tcp_service_, 0);
        ASSERT_GE(udp_service_, 0);
        InNamespace inside(namespaces_->client);
        ASSERT_TRUE(inside.entered());
        group_listener_ = bind_any(SOCK_DGRAM, &group_port_);
        ASSERT_GE(group_listener_, 0);
        ip_mreqn join{};
        inet_pton(AF_INET, kGroup, &join.imr_multiaddr);
        inet_pton(AF_INET, kClientAddress, &join.imr_address);
        join.imr_ifindex = static_cast<int>(if_nametoindex("c0"));
        ASSERT_EQ(setsockopt(group_listener_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
    }
    void TearDown() override {
        for (const int fd : {tcp_service_, udp_service_, group_listener_}) {
            if (fd >= 0) close(fd);
        }
    }

    // The real server inside "srv", listening on the veth address.
    std::unique_ptr<ServerProcess> start_server(const std::string& extra_config) {
        ServerOptions options;
        options.listen_host = kServerAddress;
        options.extra_config = extra_config;
        options.prefix = {ip_binary(), "netns", "exec", namespaces_->server};
        options.wait_listening = false;  // its port is not in this namespace's tables
        auto server = std::make_unique<ServerProcess>(options);
        if (!server->start()) return nullptr;
        if (!wait_until([&] { return listening_in(server->pid(), server->port()) || !server->running(); }, 10000) ||
            !server->running()) {
            ADD_FAILURE() << server->log();
            return nullptr;
        }
        return server;
    }

    // A client in "cli" connected to the server over the veth.
    bool connect_client(TunnelClient& client, const ServerProcess& server) {
        InNamespace inside(namespaces_->client);
        return inside.entered() && client.connect(server.port(), kServerAddress);
    }

    bool open_association(TunnelClient& client, const ServerProcess& server) {
        return connect_client(client, server) && client.send(udp_request()) && client.recv_exact(1) == Bytes{0};
    }

    std::unique_ptr<Namespaces> namespaces_;
    int tcp_service_ = -1;
    int udp_service_ = -1;
    int group_listener_ = -1;
    uint16_t tcp_port_ = 0;
    uint16_t udp_port_ = 0;
    uint16_t group_port_ = 0;
};

constexpr uint8_t kServerAddressBytes[4] = {198, 51, 100, 1};
constexpr uint8_t kGroupBytes[4] = {239, 255, 0, 77};

// With block_private the server's own veth address is refused for a TCP connect
// (to a service bound to 0.0.0.0, which would answer through it) and for a UDP
// datagram, and a datagram to a multicast group never reaches the group's
// listener on the LAN; each refusal is the usual "permission denied" reply or
// dropped datagram with its "Blocked target" line. Without the setting all
// three get through, which shows the namespaces carry them.
TEST_F(OwnAddresses, OwnAddressAndMulticastAreRefusedWithBlockPrivate) {
    for (const bool block : {true, false}) {
        SCOPED_TRACE(block ? "block_private = yes" : "block_private = no");
        auto server = start_server(block ? "block_private = yes\n" : "");
        ASSERT_NE(server, nullptr);
        const std::string own_tcp = std::string(kServerAddress) + ":" + std::to_string(tcp_port_);
        const std::string own_udp = std::string(kServerAddress) + ":" + std::to_string(udp_port_);
        const std::string group = std::string(kGroup) + ":" + std::to_string(group_port_);

        TunnelClient tcp;
        ASSERT_TRUE(connect_client(tcp, *server)) << server->log();
        ASSERT_TRUE(tcp.send(connect_request(kConnect, kServerAddress, tcp_port_, "", bytes_of("hello"))));
        TunnelClient udp;
        ASSERT_TRUE(open_association(udp, *server)) << server->log();
        ASSERT_TRUE(udp.send(udp_frame_v4(kServerAddressBytes, udp_port_, bytes_of("to own address"))));
        ASSERT_TRUE(udp.send(udp_frame_v4(kGroupBytes, group_port_, bytes_of("discover"))));

        if (block) {
            EXPECT_EQ(tcp.recv_all_until_close(), error_reply(255, "permission denied"));
            EXPECT_TRUE(server->wait_for_log("<WARN> Blocked target: " + own_tcp)) << server->log();
            EXPECT_TRUE(server->wait_for_log("<WARN> Blocked target: " + own_udp)) << server->log();
            EXPECT_TRUE(server->wait_for_log("<WARN> Blocked target: " + group)) << server->log();
            EXPECT_FALSE(anything_waiting(tcp_service_)) << "refused before the connect";
            EXPECT_FALSE(anything_waiting(udp_service_));
            EXPECT_FALSE(anything_waiting(group_listener_));
        } else {
            EXPECT_EQ(accept_and_read(tcp_service_, 5), "hello") << server->log();
            EXPECT_EQ(datagram(udp_service_), "to own address") << server->log();
            EXPECT_EQ(datagram(group_listener_), "discover") << server->log();
            EXPECT_EQ(server->count_log("Blocked target"), 0u);
        }
        tcp.close();
        udp.close();
        EXPECT_TRUE(server->leak_check()) << server->log();
    }
}

// An address given to an interface while the server runs is refused as soon as
// the kernel has announced it. UDP shows it: a datagram has no connection whose
// ends could betray the address, so only the table can refuse it.
TEST_F(OwnAddresses, AddressAddedWhileRunningIsRefused) {
    auto server = start_server("block_private = yes\n");
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->wait_for_log("Own addresses: ")) << server->log();
    const size_t readings = server->count_log("Own addresses: ");
    ASSERT_TRUE(ip({"-n", namespaces_->server, "addr", "add", "198.51.100.9/32", "dev", "s0"}));
    ASSERT_TRUE(server->wait_for_log("Own addresses: ", 5000, readings + 1)) << server->log();

    TunnelClient udp;
    ASSERT_TRUE(open_association(udp, *server)) << server->log();
    constexpr uint8_t kAdded[4] = {198, 51, 100, 9};
    ASSERT_TRUE(udp.send(udp_frame_v4(kAdded, udp_port_, bytes_of("to the new address"))));
    EXPECT_TRUE(server->wait_for_log("<WARN> Blocked target: 198.51.100.9:" + std::to_string(udp_port_)))
        << server->log();
    EXPECT_FALSE(anything_waiting(udp_service_));
    udp.close();
    EXPECT_TRUE(server->leak_check()) << server->log();
}

// Runs `loop` until `done` holds or `timeout_ms` has passed; returns done().
template <class Done>
bool run_loop_until(uv_loop_t* loop, Done done, int timeout_ms = 10000) {
    struct Guard {
        Done* done;
        int ticks_left;
    } guard{&done, timeout_ms / 10};
    uv_timer_t tick;
    uv_timer_init(loop, &tick);
    tick.data = &guard;
    uv_timer_start(
        &tick,
        [](uv_timer_t* timer) noexcept {
            auto* g = static_cast<Guard*>(timer->data);
            if ((*g->done)() || --g->ticks_left <= 0) uv_stop(timer->loop);
        },
        10, 10);
    uv_run(loop, UV_RUN_DEFAULT);
    uv_close(reinterpret_cast<uv_handle_t*>(&tick), nullptr);
    uv_run(loop, UV_RUN_NOWAIT);
    return done();
}

bool is_own(const char* text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, text, &address.sin_addr);
    return dk_address_is_own(reinterpret_cast<const sockaddr*>(&address));
}

// The watcher on a loop of the test's own, inside "srv". A burst of address
// changes larger than a netlink socket holds (the kernel drops the rest and
// flags an overrun, which libuv reports as a poll error) still ends with every
// address in the table, and changes after it are still seen.
TEST(OwnAddressWatch, BurstThatOverrunsTheSocketIsRecoveredFrom) {
    if (const std::string missing = missing_prerequisite(); !missing.empty()) GTEST_SKIP() << missing;
    Namespaces namespaces;
    if (!namespaces.ok()) GTEST_SKIP() << "cannot make network namespaces with a veth pair (ip netns)";
    constexpr int kBurst = 2000;
    char batch[] = "/tmp/dk_own_addresses_XXXXXX";
    const int batch_fd = mkstemp(batch);
    ASSERT_GE(batch_fd, 0);
    {
        std::ofstream out(batch);
        for (int i = 0; i < kBurst; ++i) out << "addr add 10.77." << i / 250 << "." << i % 250 + 1 << "/32 dev s0\n";
    }
    close(batch_fd);

    InNamespace inside(namespaces.server);
    ASSERT_TRUE(inside.entered());
    uv_loop_t loop;
    ASSERT_EQ(uv_loop_init(&loop), 0);
    ASSERT_EQ(dk_own_addresses_start(&loop), 0);
    EXPECT_TRUE(is_own(kServerAddress));
    // Subscribed as the watcher is and never read while the burst runs: shows that it overran.
    const int witness = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(witness, 0);
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    ASSERT_EQ(bind(witness, reinterpret_cast<const sockaddr*>(&groups), sizeof groups), 0);

    const bool added = ip({"-n", namespaces.server, "-batch", batch});
    unlink(batch);
    ASSERT_TRUE(added);
    bool overrun = false;
    for (int i = 0; i < kBurst + 10 && !overrun; ++i) {
        char buffer[8192];
        overrun = recv(witness, buffer, sizeof buffer, MSG_DONTWAIT) < 0 && errno == ENOBUFS;
    }
    close(witness);
    ASSERT_TRUE(overrun) << "the burst fitted in the socket's buffer: make it larger";

    EXPECT_TRUE(run_loop_until(&loop, [] { return is_own("10.77.0.1") && is_own("10.77.7.250"); }));
    ASSERT_TRUE(ip({"-n", namespaces.server, "addr", "add", "10.78.0.1/32", "dev", "s0"}));
    EXPECT_TRUE(run_loop_until(&loop, [] { return is_own("10.78.0.1"); })) << "still watching after the overrun";
    ASSERT_TRUE(ip({"-n", namespaces.server, "addr", "del", "10.78.0.1/32", "dev", "s0"}));
    EXPECT_TRUE(run_loop_until(&loop, [] { return !is_own("10.78.0.1"); })) << "a removed address is let go";

    dk_own_addresses_stop();
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

// A tunnel run in this process inside "srv", with no own-address table at all:
// the connection it makes to the host's own address is seen to lead back to
// itself and refused before the request's payload is written.
class SelfConnection : public InProcessTunnel {
protected:
    void SetUp() override {
        if (const std::string missing = missing_prerequisite(); !missing.empty()) GTEST_SKIP() << missing;
        namespaces_ = std::make_unique<Namespaces>();
        if (!namespaces_->ok()) GTEST_SKIP() << "cannot make network namespaces with a veth pair (ip netns)";
        inside_ = std::make_unique<InNamespace>(namespaces_->server);
        ASSERT_TRUE(inside_->entered());
        service_ = bind_any(SOCK_STREAM, &port_);
        ASSERT_GE(service_, 0);
        dk_config_reset(&g_config);
        ASSERT_NE(dk_config_handler(&g_config, "drelk-server", "block_private", "yes"), 0);
        started_ = true;
        InProcessTunnel::SetUp();
    }
    void TearDown() override {
        if (started_) InProcessTunnel::TearDown();
        dk_config_reset(&g_config);
        if (service_ >= 0) close(service_);
        inside_.reset();
    }

    std::unique_ptr<Namespaces> namespaces_;
    std::unique_ptr<InNamespace> inside_;
    int service_ = -1;
    uint16_t port_ = 0;
    bool started_ = false;
};

TEST_F(SelfConnection, ConnectionBackToTheHostIsRefusedBeforeAByte) {
    sockaddr_in own{};
    own.sin_family = AF_INET;
    inet_pton(AF_INET, kServerAddress, &own.sin_addr);
    ASSERT_FALSE(dk_target_blocked(reinterpret_cast<const sockaddr*>(&own))) << "no table: the address alone passes";

    ASSERT_TRUE(client_.send(connect_request(kConnect, kServerAddress, port_, "", bytes_of("hello"))));
    ASSERT_TRUE(run_until([&] { return !tunnel_alive(); }));
    EXPECT_EQ(client_.recv_all_until_close(), error_reply(255, "permission denied"));
    // The connect itself completed (the service has it queued), but nothing was written on it.
    EXPECT_EQ(accept_and_read(service_, 5), "");
}

}  // namespace
}  // namespace dk_test
