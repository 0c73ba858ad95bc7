// The HTTP proxy port and the listeners' credentials through the real binaries:
// curl as the application, a Python origin (tests/client/http_origin.py) and
// openssl s_server behind drelk-server, and raw sockets for what curl never sends.
// Loopback only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_process.h"
#include "http_origin.h"
#include "local_peers.h"
#include "support/server_process.h"

namespace dk_test {
namespace {

std::string temp_dir() {
    char templ[] = "/tmp/dk_http_proxy_XXXXXX";
    const char* dir = mkdtemp(templ);
    return dir != nullptr ? dir : "/tmp";
}

// A drelk-server and a drelk-client with the HTTP port on, plus the origin.
struct Proxy {
    explicit Proxy(std::vector<std::string> extra = {}) {
        ServerOptions server_options;
        server_options.args = {"-l", "info"};
        server = std::make_unique<ServerProcess>(server_options);
        started = server->start();
        ClientOptions options;
        options.server = "127.0.0.1:" + std::to_string(server->port());
        options.http = true;
        options.extra = std::move(extra);
        client = std::make_unique<ClientProcess>(options);
        started = started && client->start() && origin.start();
    }
    std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(client->http_port()); }
    ProgramResult curl(const std::vector<std::string>& args) const {
        std::vector<std::string> all = {"-sS", "--max-time", "60", "-x", proxy_url()};
        all.insert(all.end(), args.begin(), args.end());
        return run_program("curl", all, 90000);
    }
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<ClientProcess> client;
    Origin origin;
    bool started = false;
};

bool send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// One response with a Content-Length body from a connection that stays open
// (bounded); "" when none arrives.
std::string read_response(int fd) {
    std::string in;
    char buffer[65536];
    for (int i = 0; i < 1000; ++i) {
        const size_t head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const size_t at = in.find("Content-Length: ");
            const size_t length = at < head_end ? std::strtoul(in.c_str() + at + 16, nullptr, 10) : 0;
            if (in.size() >= head_end + 4 + length) return in.substr(0, head_end + 4 + length);
        }
        pollfd p{fd, POLLIN, 0};
        // Generous: a loaded machine may stall the origin, the proxy and the server.
        if (poll(&p, 1, 15000) != 1) return "";
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return "";
        in.append(buffer, static_cast<size_t>(n));
    }
    return "";
}

// Incompressible bytes of a given size, written to `path`.
std::string write_body(const std::string& path, size_t size) {
    std::string body(size, '\0');
    uint32_t x = 2463534242u;
    for (auto& byte : body) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<char>(x);
    }
    std::ofstream(path, std::ios::binary) << body;
    return body;
}

// curl's ways of asking, each checked against what the origin sent: bodies framed
// by length, by chunks and by the close, HEAD, and request bodies with a length (big
// enough for "Expect: 100-continue", so an interim response passes too) and chunked;
// their tunnels are reused.
TEST(HttpProxy, ForwardsAbsoluteUriRequests) {
    Proxy proxy;
    ASSERT_TRUE(proxy.started) << proxy.client->log();
    const std::string dir = temp_dir();
    const std::string upload = write_body(dir + "/upload.bin", 2u << 20);
    const std::string text = origin_text();
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string want;  // the whole output, or with `contains` a part of it
        bool contains;
    } kCases[] = {
        {"length-delimited", {proxy.origin.url("/text")}, text, false},
        {"chunked", {proxy.origin.url("/chunked")}, text, false},
        {"close-delimited", {proxy.origin.url("/close")}, text, false},
        {"HEAD", {"-I", proxy.origin.url("/text")}, "Content-Length: " + std::to_string(text.size()), true},
        {"POST with a length", {"--data-binary", "@" + dir + "/upload.bin", proxy.origin.url("/echo")}, upload, false},
        {"POST chunked",
         {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + dir + "/upload.bin", proxy.origin.url("/echo")},
         upload,
         false},
        // Framing stays whatever Connection names.
        {"POST whose Connection names Content-Length",
         {"-H", "Connection: Content-Length", "--data-binary", "@" + dir + "/upload.bin", proxy.origin.url("/echo")},
         upload,
         false},
        {"POST chunked whose Connection names Transfer-Encoding",
         {"-H", "Connection: Transfer-Encoding", "-H", "Transfer-Encoding: chunked", "--data-binary",
          "@" + dir + "/upload.bin", proxy.origin.url("/echo")},
         upload,
         false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const ProgramResult r = proxy.curl(c.args);
        ASSERT_EQ(r.status, 0) << r.err << "\n" << proxy.client->log();
        if (c.contains) {
            EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out.size(), c.want.size());
            EXPECT_TRUE(r.out == c.want);
        }
    }
    // One curl after the other: each request's tunnel is back in the pool before the
    // next one starts.
    EXPECT_GE(proxy.client->count_log("(reused)"), std::size(kCases) - 3) << proxy.client->log();
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(proxy.client->leak_check()) << proxy.client->log();
}

// Two URLs in one curl run share one connection to the proxy when the first
// response's end is known; a body that ends with the origin's close ends the
// application's connection too.
TEST(HttpProxy, KeepsTheApplicationConnectionWhenTheResponseAllows) {
    Proxy proxy;
    ASSERT_TRUE(proxy.started) << proxy.client->log();
    const struct {
        const char* name;
        const char* first;
        bool reused;
    } kCases[] = {
        {"length-delimited first", "/text", true},
        {"chunked first", "/chunked", true},
        {"close-delimited first", "/close", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const ProgramResult r = proxy.curl({"-v", proxy.origin.url(c.first), proxy.origin.url("/text")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, origin_text() + origin_text());
        EXPECT_EQ(r.err.find("Re-using existing connection") != std::string::npos, c.reused) << r.err;
    }
}

// What reaches the origin: the request line in origin form, Host from the URL,
// end-to-end fields kept, hop-by-hop ones (fixed names and those Connection names)
// and the proxy's own credentials gone, and "Connection: close" of our own.
TEST(HttpProxy, RewritesTheRequestHead) {
    Proxy proxy;
    ASSERT_TRUE(proxy.started) << proxy.client->log();
    const ProgramResult r =
        proxy.curl({"-H", "Connection: X-Drop", "-H", "X-Drop: 1", "-H", "X-Keep: 2", "-H", "Keep-Alive: 5", "-H",
                    "TE: trailers", "-H", "Proxy-Authorization: Basic Zm9vOmJhcg==", "-H", "Host: elsewhere.example",
                    proxy.origin.url("/headers?q=1")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(proxy.origin.port()) + "\n";
    EXPECT_EQ(r.out.rfind("GET /headers?q=1 HTTP/1.1\n", 0), 0u) << r.out;
    for (const std::string& kept : {host, std::string("X-Keep: 2\n"), std::string("Connection: close\n")}) {
        EXPECT_NE(r.out.find(kept), std::string::npos) << kept << " missing in\n" << r.out;
    }
    for (const char* gone : {"X-Drop", "Keep-Alive", "TE:", "Proxy-", "elsewhere"}) {
        EXPECT_EQ(r.out.find(gone), std::string::npos) << gone << " arrived in\n" << r.out;
    }
}

// Origins that misbehave on purpose (tests/client/http_origin.py, /raw/...), each
// followed by a second URL on the same curl run: a body sent where none may be
// (204, 304, the answer to HEAD, a 1xx) never becomes the answer to the next
// request, framing named by Connection still frames what the application gets,
// and a status line or field the proxy cannot vouch for is a 502.
TEST(HttpProxy, MisbehavingOriginsAreCaught) {
    Proxy proxy;
    ASSERT_TRUE(proxy.started) << proxy.client->log();
    const struct {
        const char* name;
        bool head;         // both requests are HEAD
        const char* code;  // the first response's status as curl saw it
        const char* body;  // the first response's body, or nullptr when not checked
    } kCases[] = {
        {"204-with-length", false, "204", ""},
        {"304-with-length", false, "304", ""},
        {"204-chunked", false, "204", ""},
        {"head-with-body", true, "200", nullptr},
        {"100-with-length", false, "200", "hello"},
        {"connection-names-te", false, "200", "hello"},
        {"connection-names-length", false, "200", "hello"},
        {"status-999", false, "502", nullptr},
        {"status-0200", false, "502", nullptr},
        {"nul-in-reason", false, "502", nullptr},
        {"blank-before-colon", false, "502", nullptr},
        {"folded-first-field", false, "502", nullptr},
        {"version-2", false, "502", nullptr},
    };
    const std::string text = origin_text();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-i", "-w", "<%{http_code}>"};
        if (c.head) args.push_back("-I");
        args.push_back(proxy.origin.url(std::string("/raw/") + c.name));
        args.push_back(proxy.origin.url("/text"));
        const ProgramResult r = proxy.curl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const size_t first_end = r.out.find(std::string("<") + c.code + ">");
        EXPECT_NE(first_end, std::string::npos) << r.out.substr(0, 600);
        if (first_end == std::string::npos) continue;
        const std::string first = r.out.substr(0, first_end);
        if (c.body != nullptr) {
            EXPECT_EQ(first.substr(first.rfind("\r\n\r\n") + 4), c.body) << first;  // after any 1xx head
        }
        EXPECT_EQ(r.out.find("muggled"), std::string::npos) << r.out.substr(0, 600);
        const std::string second = r.out.substr(first_end + 5);
        EXPECT_EQ(second.rfind("HTTP/1.1 200 ", 0), 0u) << second.substr(0, 300);
        const std::string second_end = c.head ? "Content-Length: " + std::to_string(text.size()) : "\r\n\r\n" + text;
        EXPECT_NE(second.find(second_end + (c.head ? "" : "<200>")), std::string::npos) << second.substr(0, 300);
    }
    EXPECT_TRUE(proxy.client->running());
    EXPECT_TRUE(proxy.client->leak_check()) << proxy.client->log();
}

// git, a program that only knows HTTP proxies, clones a repository from a loopback
// web server through the HTTP port with http_proxy set (git's "dumb" HTTP: many
// small keep-alive requests), and the clone matches the original.
TEST(HttpProxy, GitClonesThroughHttpProxy) {
    if (run_program("git", {"--version"}).status != 0) GTEST_SKIP() << "git is not installed";
    Proxy proxy;
    ASSERT_TRUE(proxy.started) << proxy.client->log();
    const std::string dir = temp_dir();
    const std::string work = dir + "/work";
    const std::string bare = dir + "/site/repo.git";
    std::filesystem::create_directories(work);
    std::ofstream(work + "/file.txt") << origin_text();
    const std::vector<std::string> identity = {"-c", "user.name=t", "-c", "user.email=t@example.invalid"};
    auto git = [](std::vector<std::string> args, const std::string& cwd) {
        args.insert(args.begin(), {"-C", cwd});
        return run_program("git", args, 60000);
    };
    ASSERT_EQ(git({"init", "-q"}, work).status, 0);
    ASSERT_EQ(git({"add", "file.txt"}, work).status, 0);
    std::vector<std::string> commit = identity;
    commit.insert(commit.end(), {"commit", "-qm", "first"});
    ASSERT_EQ(git(commit, work).status, 0);
    ASSERT_EQ(git({"clone", "-q", "--bare", work, bare}, dir).status, 0);
    ASSERT_EQ(git({"update-server-info"}, bare).status, 0);

    BackgroundProgram site("python3", {"-u", "-m", "http.server", "-b", "127.0.0.1", "0"}, dir + "/site");
    const std::string marker = "port ";
    ASSERT_TRUE(site.wait_for_output(marker)) << site.output();
    const std::string out = site.output();
    const std::string port = std::to_string(std::atoi(out.c_str() + out.find(marker) + marker.size()));
    const std::string clone = dir + "/clone";
    const std::string script = "http_proxy=" + proxy.proxy_url() +
                               " GIT_TERMINAL_PROMPT=0 git clone -q http://127.0.0.1:" + port + "/repo.git " + clone;
    const ProgramResult r = run_program("sh", {"-c", script}, 90000);
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream cloned(clone + "/file.txt");
    const std::string text((std::istreambuf_iterator<char>(cloned)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, origin_text());
    EXPECT_GE(proxy.client->count_log("GET http://127.0.0.1:" + port), 3u) << "git did not go through the proxy";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// CONNECT: curl speaks TLS to openssl s_server through the proxy, checking the
// server's certificate; and a raw CONNECT whose first bytes follow the head in the
// same write gets them carried with the request.
TEST(HttpProxy, ConnectCarriesTlsAndFirstBytes) {
    Proxy proxy;
    ASSERT_TRUE(proxy.started) << proxy.client->log();
    const std::string dir = temp_dir();
    const ProgramResult made = run_program(
        "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"});
    ASSERT_EQ(made.status, 0) << made.err;
    const uint16_t tls_port = free_tcp_port();
    BackgroundProgram tls("openssl", {"s_server", "-www", "-accept", "127.0.0.1:" + std::to_string(tls_port), "-cert",
                                      dir + "/cert.pem", "-key", dir + "/key.pem"});
    for (int i = 0; i < 500 && !port_listening(tls_port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const ProgramResult r =
        proxy.curl({"--cacert", dir + "/cert.pem", "https://127.0.0.1:" + std::to_string(tls_port) + "/"});
    EXPECT_EQ(r.status, 0) << r.err << "\n" << proxy.client->log();
    EXPECT_NE(r.out.find("s_server"), std::string::npos) << r.out;

    TcpTarget banner(TcpTarget::kBanner);  // "hello\n", then an echo
    const int fd = connect_local(proxy.client->http_port());
    ASSERT_GE(fd, 0);
    const std::string target = "127.0.0.1:" + std::to_string(banner.port());
    ASSERT_TRUE(send_all(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\nearly"));
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_end(fd), "HTTP/1.1 200 Connection established\r\n\r\nhello\nearly");
    close(fd);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(proxy.client->leak_check()) << proxy.client->log();
}

// Requests the proxy cannot serve get their status and the connection ends; a
// keep-alive connection opened before them is served on afterwards.
TEST(HttpProxy, ErrorsLeaveOtherConnectionsAlone) {
    Proxy proxy;
    ASSERT_TRUE(proxy.started) << proxy.client->log();
    const std::string get_text = "GET " + proxy.origin.url("/text") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const int bystander = connect_local(proxy.client->http_port());
    ASSERT_GE(bystander, 0);
    ASSERT_TRUE(send_all(bystander, get_text));
    ASSERT_NE(read_response(bystander).find(origin_text()), std::string::npos);

    const uint16_t refused = free_tcp_port();
    const struct {
        const char* name;
        std::string request;
        const char* status_line;
        const char* body;
    } kCases[] = {
        {"garbage", "garbage\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "bad request"},
        {"origin form", "GET /text HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "absolute http://"},
        {"https in absolute form", "GET https://127.0.0.1:1/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n",
         "absolute http://"},
        {"length and chunked at once",
         "POST " + proxy.origin.url("/echo") +
             " HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n", "bad request"},
        {"head over 64 KiB",
         "GET " + proxy.origin.url("/text") + " HTTP/1.1\r\nX-Big: " + std::string(70000, 'x') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n", "too large"},
        {"refused target", "GET http://127.0.0.1:" + std::to_string(refused) + "/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 502 Bad Gateway\r\n", "connection refused"},
        {"blank before a colon", "POST " + proxy.origin.url("/echo") + " HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello",
         "HTTP/1.1 400 Bad Request\r\n", "field"},
        {"first field line folded", "GET " + proxy.origin.url("/text") + " HTTP/1.1\r\n X-A: 1\r\nAccept: */*\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n", "field"},
        {"HTTP/0.9", "GET " + proxy.origin.url("/text") + " HTTP/0.9\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n",
         "version"},
        {"HTTP/1.2", "GET " + proxy.origin.url("/text") + " HTTP/1.2\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n",
         "version"},
        {"control byte in the target", "GET " + proxy.origin.url("/te\fxt") + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n", "target"},
        {"gzip on an Upgrade request",
         "GET " + proxy.origin.url("/text") +
             " HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: x\r\nTransfer-Encoding: gzip\r\n\r\n"
             "GET /text HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n", "Transfer-Encoding"},
    };
    // Each one on a fresh connection, and again after a request that was served on
    // the same keep-alive connection.
    for (const auto& c : kCases) {
        for (const bool after_a_response : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (after_a_response ? ", after a response" : ""));
            const int fd = connect_local(proxy.client->http_port());
            ASSERT_GE(fd, 0);
            if (after_a_response) {
                ASSERT_TRUE(send_all(fd, get_text));
                ASSERT_NE(read_response(fd).find(origin_text()), std::string::npos);
            }
            ASSERT_TRUE(send_all(fd, c.request));
            const std::string answer = read_to_end(fd);
            close(fd);
            EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer.substr(0, 300);
            EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer.substr(0, 300);
            EXPECT_NE(answer.find(c.body), std::string::npos) << answer.substr(0, 300);
        }
    }
    ASSERT_TRUE(send_all(bystander, get_text));
    EXPECT_NE(read_response(bystander).find(origin_text()), std::string::npos);
    close(bystander);
    EXPECT_TRUE(proxy.client->running());
    EXPECT_TRUE(proxy.client->leak_check()) << proxy.client->log();
}

// Pipelined requests are answered in order, one exchange at a time; while one is
// in progress the proxy reads no further, so an application that floods the
// connection behind a slow request fills the sockets' buffers, not the proxy.
// A connection that sends no (whole) request head within http_idle_timeout is
// closed: a silent one, one stuck in the middle of a head, and a keep-alive one
// after its response; a connection in the middle of an exchange is not.
TEST(HttpProxy, IdleConnectionsAreClosed) {
    Proxy proxy({"http_idle_timeout = 0.3"});
    ASSERT_TRUE(proxy.started) << proxy.client->log();
    const std::string text = "GET " + proxy.origin.url("/text") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string slow = "GET " + proxy.origin.url("/slow") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const struct {
        const char* name;
        std::string sent;
        int responses;  // whole responses before the close
    } kCases[] = {
        {"silent", "", 0},
        {"half a head", "GET " + proxy.origin.url("/text") + " HTTP/1.1\r\nHo", 0},
        {"keep-alive after a response", text, 1},
        {"a response slower than the timeout", slow, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const int fd = connect_local(proxy.client->http_port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.sent));
        for (int i = 0; i < c.responses; ++i) EXPECT_NE(read_response(fd).find(origin_text()), std::string::npos);
        pollfd p{fd, POLLIN, 0};
        char byte;
        EXPECT_EQ(poll(&p, 1, 10000), 1);
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "the proxy did not close the idle connection";
        close(fd);
    }
    EXPECT_GE(proxy.client->count_log("No request within 300 ms"), 4u) << proxy.client->log();
}

TEST(HttpProxy, PipelinedRequestsWaitAndAreBounded) {
    Proxy proxy;
    ASSERT_TRUE(proxy.started) << proxy.client->log();
    const std::string slow = "GET " + proxy.origin.url("/slow") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string text = "GET " + proxy.origin.url("/text") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    {
        const int fd = connect_local(proxy.client->http_port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, slow + text));
        const std::string first = read_response(fd);
        const std::string second = read_response(fd);
        close(fd);
        EXPECT_EQ(first.rfind("HTTP/1.1 200 ", 0), 0u) << first.substr(0, 200);
        EXPECT_NE(first.find(origin_text()), std::string::npos);
        EXPECT_EQ(second.rfind("HTTP/1.1 200 ", 0), 0u) << second.substr(0, 200) << "\nclient:\n"
                                                        << proxy.client->log() << "\nserver:\n"
                                                        << proxy.server->log();
        EXPECT_NE(second.find(origin_text()), std::string::npos);
    }

    const int fd = connect_local(proxy.client->http_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, slow));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    constexpr size_t kFlood = 64u << 20;
    const std::string block(1 << 16, 'x');
    size_t flooded = 0;
    for (int stalls = 0; flooded < kFlood && stalls < 20;) {
        const ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n > 0) {
            flooded += static_cast<size_t>(n);
            stalls = 0;
            continue;
        }
        ++stalls;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Both sockets' buffers (a few MiB each on loopback) and one read of the proxy.
    EXPECT_LT(flooded, 24u << 20);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const std::string first = read_response(fd);
    EXPECT_NE(first.find(origin_text()), std::string::npos) << first.substr(0, 200);
    close(fd);
    EXPECT_TRUE(proxy.client->running());
    EXPECT_TRUE(proxy.client->leak_check()) << proxy.client->log();
}

// An application that does not read its response holds the origin back: the
// proxy stops taking the tunnel's bytes while the application's socket has some
// queued, so what the origin could write is the sockets' buffers on the way, not
// the response; once the application reads, the whole response arrives.
TEST(HttpProxy, SlowApplicationHoldsTheOriginBack) {
    Proxy proxy;
    ASSERT_TRUE(proxy.started) << proxy.client->log();
    constexpr int kMib = 128;
    const int fd = connect_local(proxy.client->http_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(
        send_all(fd, "GET " + proxy.origin.url("/big?mib=" + std::to_string(kMib)) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Until the origin stalls: no progress for half a second (bounded).
    int sent = -1;
    for (int i = 0; i < 100 && sent != proxy.origin.big_sent(); ++i) {
        sent = proxy.origin.big_sent();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Three connections' socket buffers (about 10 MiB each on loopback) and a read
    // or two in each relay.
    EXPECT_LT(sent, 64) << "MiB written by the origin while the application read nothing";
    size_t body = 0;
    std::string head;
    char buffer[1 << 16];
    for (int i = 0; i < 100000 && body < (static_cast<size_t>(kMib) << 20); ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        size_t from = 0;
        if (head.find("\r\n\r\n") == std::string::npos) {
            head.append(buffer, static_cast<size_t>(n));
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            from = static_cast<size_t>(n) - (head.size() - end - 4);
        }
        body += static_cast<size_t>(n) - from;
    }
    close(fd);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head.substr(0, 200);
    EXPECT_EQ(body, static_cast<size_t>(kMib) << 20);
    EXPECT_TRUE(proxy.client->leak_check()) << proxy.client->log();
}

// With credentials configured, both listeners ask for them: the HTTP port answers
// 407 with its challenge until Basic credentials are right (a password may hold a
// colon), and SOCKS5 takes only the right username and password.
TEST(HttpProxy, CredentialsOnBothListeners) {
    Proxy proxy({"http_user = alice", "http_pass = s3cret:pw", "socks_user = bob", "socks_pass = hunter2"});
    ASSERT_TRUE(proxy.started) << proxy.client->log();
    const std::string text_url = proxy.origin.url("/text");
    const std::string socks = "127.0.0.1:" + std::to_string(proxy.client->socks_port());
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool served;
        const char* code;  // HTTP only: what -w "%{http_code}" prints
    } kCases[] = {
        {"HTTP without credentials", {}, false, "407"},
        {"HTTP, wrong password", {"-U", "alice:s3cret"}, false, "407"},
        {"HTTP, wrong user", {"-U", "bob:s3cret:pw"}, false, "407"},
        {"HTTP, right credentials", {"-U", "alice:s3cret:pw"}, true, "200"},
        {"SOCKS5 without credentials", {"--socks5-hostname", socks}, false, nullptr},
        {"SOCKS5, wrong password", {"--socks5-hostname", socks, "--proxy-user", "bob:hunter"}, false, nullptr},
        {"SOCKS5, right credentials", {"--socks5-hostname", socks, "--proxy-user", "bob:hunter2"}, true, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-sS", "--max-time", "30"};
        if (c.code != nullptr) args.insert(args.end(), {"-x", proxy.proxy_url(), "-w", "%{http_code}"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(text_url);
        const ProgramResult r = run_program("curl", args, 60000);
        if (c.code != nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out.substr(r.out.size() >= 3 ? r.out.size() - 3 : 0), c.code) << r.out;
        } else {
            EXPECT_EQ(r.status == 0, c.served) << r.err;
        }
        EXPECT_EQ(r.out.find(origin_text()) != std::string::npos, c.served) << r.out.substr(0, 300);
    }
    // The challenge, on a CONNECT too.
    const int fd = connect_local(proxy.client->http_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n"));
    const std::string answer = read_to_end(fd);
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 407 Proxy Authentication Required\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Proxy-Authenticate: Basic realm=\"drelk\"\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(proxy.client->wait_for_log("wrong username or password"));
}

// Listening beyond loopback without credentials earns each listener a warning;
// with credentials, or on loopback, there is none.
TEST(HttpProxy, OpenListenersAreWarnedAbout) {
    TcpTarget silent(TcpTarget::kSilent);
    const std::string kWarning = "anyone who can reach it may use it";
    const struct {
        const char* name;
        std::vector<std::string> extra;
        size_t warnings;
    } kCases[] = {
        {"all addresses, no credentials", {"socks = 0.0.0.0:0", "http = 0.0.0.0:0"}, 2},
        {"all addresses, credentials",
         {"socks = 0.0.0.0:0", "http = 0.0.0.0:0", "socks_user = u", "socks_pass = p", "http_user = u",
          "http_pass = p"},
         0},
        {"loopback", {"socks = 127.0.0.2:0", "http = 127.0.0.1:0"}, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ClientOptions options;
        options.socks = false;
        options.forwards = {"127.0.0.1:" + std::to_string(silent.port())};
        options.extra = c.extra;
        ClientProcess client(options);
        ASSERT_TRUE(client.start()) << client.log();
        ASSERT_TRUE(client.wait_for_log("HTTP proxy listening on")) << client.log();
        EXPECT_EQ(client.count_log(kWarning), c.warnings) << client.log();
    }
}

}  // namespace
}  // namespace dk_test
