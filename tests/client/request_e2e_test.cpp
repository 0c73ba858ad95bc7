// A request whose tunnel breaks after the origin got it reaches the origin once:
// the carrying server killed (two servers), or a pooled tunnel cut under a single
// server that lives on. The application sees the failure (502 on the HTTP port, a
// closed connection through SOCKS5) unless its method may run twice; a pooled tunnel
// that was cut while idle still carries nothing, and the request goes once on a
// fresh one. Counted at the origin.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_process.h"
#include "local_peers.h"
#include "support/server_process.h"
#include "support/sockets.h"

namespace dk_test {
namespace {

// An HTTP/1.1 origin in a thread of its own that counts each request by its path
// once the whole of it (head and Content-Length body) has come, and answers "ok"
// and closes; except the request that comes after hold_next(), which it never
// answers (its connection stays open until the other side ends it).
class CountingOrigin {
public:
    CountingOrigin() {
        fd_ = bind_loopback(SOCK_STREAM, &port_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~CountingOrigin() {
        stop_ = true;
        thread_.join();
        for (const Connection& c : connections_) close(c.fd);
        close(fd_);
    }
    uint16_t port() const { return port_; }
    void hold_next() { hold_ = true; }
    size_t count(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = counts_.find(path);
        return it == counts_.end() ? 0 : it->second;
    }
    // Waits (bounded) until `path` was asked for `n` times.
    bool wait_for(const std::string& path, size_t n) const {
        for (int i = 0; i < 1000 && count(path) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return count(path) >= n;
    }

private:
    struct Connection {
        int fd;
        std::string in;
        bool counted;
    };
    // Counts the request in `c` once it is whole; true when it is.
    bool take_request(Connection* c) {
        const size_t head_end = c->in.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        size_t length = 0;
        const size_t field = c->in.find("Content-Length: ");
        if (field != std::string::npos && field < head_end) length = std::stoul(c->in.substr(field + 16));
        if (c->in.size() < head_end + 4 + length) return false;
        const size_t path_start = c->in.find(' ') + 1;
        const std::string path = c->in.substr(path_start, c->in.find(' ', path_start) - path_start);
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[path];
        return true;
    }
    void serve() {
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (const Connection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                const int fd = accept(fd_, nullptr, nullptr);
                if (fd >= 0) connections_.push_back({fd, "", false});
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                Connection& c = connections_[i - 1];
                char buffer[4096];
                const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    close(c.fd);
                    c.fd = -1;
                    continue;
                }
                c.in.append(buffer, static_cast<size_t>(n));
                if (c.counted || !take_request(&c)) continue;
                c.counted = true;
                if (hold_.exchange(false)) continue;
                static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                send(c.fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
                close(c.fd);
                c.fd = -1;
            }
            std::erase_if(connections_, [](const Connection& c) { return c.fd < 0; });
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hold_{false};
    mutable std::mutex mutex_;
    std::map<std::string, size_t> counts_;
    std::vector<Connection> connections_;  // the thread's
    std::thread thread_;
};

// A TCP relay on loopback in a thread of its own, standing between the client and
// its only server: cut() ends every connection it carries at once, on both sides,
// as a server dropping its tunnels would, while the server itself lives on.
class CuttableRelay {
public:
    explicit CuttableRelay(uint16_t to) : to_(to) {
        fd_ = bind_loopback(SOCK_STREAM, &port_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~CuttableRelay() {
        stop_ = true;
        thread_.join();
        close_all();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    // Returns once the relay thread has closed everything it carried.
    void cut() {
        cut_ = true;
        for (int i = 0; i < 1000 && cut_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

private:
    void close_all() {
        for (const auto& [a, b] : pairs_) {
            close(a);
            close(b);
        }
        pairs_.clear();
    }
    void serve() {
        while (!stop_) {
            if (cut_) {
                close_all();
                cut_ = false;
            }
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (const auto& [a, b] : pairs_) {
                fds.push_back({a, POLLIN, 0});
                fds.push_back({b, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 5) <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                const int a = accept(fd_, nullptr, nullptr);
                const int b = a >= 0 ? connect_local(to_) : -1;
                if (b >= 0) {
                    pairs_.emplace_back(a, b);
                } else if (a >= 0) {
                    close(a);
                }
            }
            std::vector<size_t> ended;
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                const auto& [a, b] = pairs_[(i - 1) / 2];
                const int from = i % 2 == 1 ? a : b;
                const int to = i % 2 == 1 ? b : a;
                char buffer[65536];
                const ssize_t n = recv(from, buffer, sizeof buffer, 0);
                if (n <= 0 || send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) ended.push_back((i - 1) / 2);
            }
            for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
                if (*it >= pairs_.size() || pairs_[*it].first < 0) continue;
                close(pairs_[*it].first);
                close(pairs_[*it].second);
                pairs_[*it] = {-1, -1};
            }
            std::erase_if(pairs_, [](const std::pair<int, int>& p) { return p.first < 0; });
        }
    }
    uint16_t to_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::vector<std::pair<int, int>> pairs_;  // the thread's: client side, server side
    std::thread thread_;
};

enum Road { kSocks, kHttpPort };

// Sends `method` `path` with a short body to the origin on `road`; the application's
// socket, or -1. Through SOCKS5 the greeting and CONNECT go first and their replies
// are read off.
int send_request(const ClientProcess& client, Road road, uint16_t origin, const std::string& method,
                 const std::string& path) {
    const std::string host = "127.0.0.1:" + std::to_string(origin);
    const std::string target = road == kHttpPort ? "http://" + host + path : path;
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host +
                                "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    const int fd = connect_local(road == kHttpPort ? client.http_port() : client.socks_port());
    if (fd < 0) return -1;
    std::string first;
    if (road == kSocks) {
        first = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(origin >> 8), static_cast<char>(origin & 0xff)};
    }
    first += request;
    char replies[12];
    if (send(fd, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size()) ||
        (road == kSocks && recv(fd, replies, sizeof replies, MSG_WAITALL) != static_cast<ssize_t>(sizeof replies))) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the application got: the status line, "closed" for a connection that
// ended without a byte, or "<timeout>".
std::string outcome(int fd) {
    const std::string got = read_to_end(fd);
    close(fd);
    if (got.empty()) return "closed";
    return got.substr(0, got.find("\r\n"));
}

ServerOptions quiet_server() {
    ServerOptions options;
    options.args = {"-l", "info"};
    return options;
}

TEST(ClientResend, ARequestReachesTheOriginOnce) {
    enum Break {
        kKillCarrier,  // two servers: the one carrying the request is killed after the origin got it
        kCutAfter,     // one server: its pooled tunnel is cut after the origin got the request
        kCutIdle,      // one server: its pooled tunnel is cut while idle, before the request
    };
    static constexpr struct {
        const char* name;
        Break how;
        Road road;
        const char* method;
        size_t at_origin;  // times the request reached the origin
        const char* answer;
        const char* line;  // in the client's log
    } kCases[] = {
        {"two servers, SOCKS5 POST", kKillCarrier, kSocks, "POST", 1, "closed", "not sent again"},
        {"two servers, HTTP port POST", kKillCarrier, kHttpPort, "POST", 1, "HTTP/1.1 502 Bad Gateway",
         "not sent again"},
        {"two servers, HTTP port GET: may run twice", kKillCarrier, kHttpPort, "GET", 2, "HTTP/1.1 200 OK", "trying"},
        {"one server, SOCKS5 POST on a pooled tunnel", kCutAfter, kSocks, "POST", 1, "closed", "not sent again"},
        {"one server, HTTP port POST on a pooled tunnel", kCutAfter, kHttpPort, "POST", 1, "HTTP/1.1 502 Bad Gateway",
         "not sent again"},
        {"one server, HTTP port PUT on a pooled tunnel: may run twice", kCutAfter, kHttpPort, "PUT", 2,
         "HTTP/1.1 200 OK", "Reused tunnel gone"},
        {"one server, SOCKS5 POST after an idle cut", kCutIdle, kSocks, "POST", 1, "HTTP/1.1 200 OK", "parked"},
        {"one server, HTTP port POST after an idle cut", kCutIdle, kHttpPort, "POST", 1, "HTTP/1.1 200 OK", "parked"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        CountingOrigin origin;
        std::vector<std::unique_ptr<ServerProcess>> servers;
        for (int i = 0; i < (c.how == kKillCarrier ? 2 : 1); ++i) {
            servers.push_back(std::make_unique<ServerProcess>(quiet_server()));
            ASSERT_TRUE(servers.back()->start()) << servers.back()->log();
        }
        std::unique_ptr<CuttableRelay> relay;
        ClientOptions options;
        options.http = c.road == kHttpPort;
        if (c.how == kKillCarrier) {
            options.server = "127.0.0.1:" + std::to_string(servers[0]->port());
            options.more_servers = {"127.0.0.1:" + std::to_string(servers[1]->port())};
            options.extra = {"check_interval = 600"};
        } else {
            relay = std::make_unique<CuttableRelay>(servers[0]->port());
            options.server = "127.0.0.1:" + std::to_string(relay->port());
        }
        ClientProcess client(options);
        ASSERT_TRUE(client.start()) << client.log();
        if (c.how == kKillCarrier) {
            // Both checked once, the first still chosen.
            for (const auto& server : servers) {
                ASSERT_TRUE(client.wait_for_log("Check of 127.0.0.1:" + std::to_string(server->port())))
                    << client.log();
            }
        } else {
            // A first request leaves its tunnel in the pool.
            const int warm = send_request(client, c.road, origin.port(), "GET", "/warm");
            ASSERT_GE(warm, 0);
            EXPECT_EQ(outcome(warm), "HTTP/1.1 200 OK");
            ASSERT_TRUE(client.wait_for_log("parked")) << client.log();
        }
        if (c.how == kCutIdle) relay->cut();

        if (c.how != kCutIdle) origin.hold_next();
        const int fd = send_request(client, c.road, origin.port(), c.method, "/once");
        ASSERT_GE(fd, 0);
        if (c.how != kCutIdle) {
            ASSERT_TRUE(origin.wait_for("/once", 1)) << client.log();
            if (c.how == kKillCarrier) {
                servers[0]->stop();
            } else {
                ASSERT_NE(client.log().find("(reused)"), std::string::npos) << client.log();
                relay->cut();
            }
        }
        EXPECT_EQ(outcome(fd), c.answer) << client.log();
        EXPECT_EQ(origin.count("/once"), c.at_origin) << client.log();
        EXPECT_GE(client.count_log(c.line), 1u) << client.log();
        EXPECT_TRUE(client.leak_check()) << client.log();
    }
}

}  // namespace
}  // namespace dk_test
