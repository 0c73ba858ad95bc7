// drelk-client and drelk-server as built, with programs nobody here wrote on
// either side: curl through SOCKS5, Python's HTTP server, iperf3 through a forward
// line, and a SOCKS5 UDP client of our own against a UDP echo. Loopback only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client_process.h"
#include "local_peers.h"
#include "support/server_process.h"
#include "support/sockets.h"

namespace dk_test {
namespace {

#ifdef DK_SANITIZE_BUILD
// In sanitizer builds the download is 16 MiB (16u << 20 = 16,777,216 bytes) and iperf3 moves 32M;
// in other builds the values below apply.
constexpr size_t kDownloadBytes = 16u << 20;
// Passed as iperf3's -n argument, the byte count to send, with iperf3's own size suffix.
constexpr const char* kIperfBytes = "32M";
#else
// 100u << 20 = 104,857,600 bytes, the exact size ClientDownload expects curl to write.
constexpr size_t kDownloadBytes = 100u << 20;
constexpr const char* kIperfBytes = "256M";
#endif

// Each byte becomes two lowercase hex digits, so {0x0a, 0xff} gives "0aff"; `two` has room for
// both digits and the null that snprintf writes.
std::string hex(const unsigned char* bytes, size_t length) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// SHA-256 of a file, as hex.
std::string sha256_of(const std::string& path) {
    // The file is hashed in 1 MiB blocks through an OpenSSL digest context, which is freed before
    // the hex string is returned.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    // The last read fills only part of the block and fails the stream; gcount still reports the
    // bytes it got, so the tail is hashed before the loop ends. A file that cannot be opened skips
    // the loop and yields the digest of no input.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        EVP_DigestUpdate(ctx, block.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char digest[32];
    unsigned int length = 0;
    // For SHA-256 this sets `length` to 32, so hex gets all 32 bytes of the digest.
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return hex(digest, length);
}

// Incompressible, reproducible bytes.
void write_file(const std::string& path, size_t size) {
    // The seed is fixed, so two calls with the same size write the same bytes; the block holds 1
    // << 17 words, which is 1 MiB.
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    // Generator state carries over from one block to the next, so consecutive megabytes differ.
    for (size_t written = 0; written < size;) {
        for (auto& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        // Caps the final write: for 1.5 MiB the loop writes one full 1 MiB block, then half of a
        // freshly generated one.
        const size_t n = std::min(size - written, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

// Python's HTTP server on a port it picks, serving a temporary directory.
class HttpServer {
public:
    // The directory exists from construction on, so files can be written into it before start()
    // launches the server, as the download test does.
    HttpServer() : dir_(make_dir()) {}
    // The program is released before its directory is removed; the error_code overload keeps a
    // failed removal from throwing out of the destructor.
    ~HttpServer() {
        process_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Port 0 lets the system pick; -u keeps Python from buffering the banner. The port is read
    // with atoi from the text after the marker, and start fails if the banner never appears or the
    // port parses as 0.
    bool start() {
        process_ = std::make_unique<BackgroundProgram>(
            "python3",
            std::vector<std::string>{"-u", "-m", "http.server", "--bind", "127.0.0.1", "0", "--directory", dir_});
        const std::string marker = "Serving HTTP on 127.0.0.1 port ";
        if (!process_->wait_for_output(marker)) return false;
        const std::string text = process_->output();
        port_ = static_cast<uint16_t>(std::atoi(text.c_str() + text.find(marker) + marker.size()));
        return port_ != 0;
    }
    const std::string& dir() const { return dir_; }
    uint16_t port() const { return port_; }

private:
    // mkdtemp replaces the six X's with a unique suffix and creates the directory.
    static std::string make_dir() {
        char templ[] = "/tmp/dk_http_XXXXXX";
        const char* dir = mkdtemp(templ);
        return dir != nullptr ? dir : "/tmp";
    }
    std::string dir_;
    uint16_t port_ = 0;
    std::unique_ptr<BackgroundProgram> process_;
};

ServerOptions server_options(const std::string& obfs = "") {
    ServerOptions options;
    options.obfs = obfs;
    options.args = {"-l", "info"};
    return options;
}

// The obfs value has to match the server's; the ping case "disguise the server does not expect"
// shows a mismatch failing with status 3.
ClientOptions client_options(const ServerProcess& server, const std::string& obfs = "") {
    ClientOptions options;
    options.server = "127.0.0.1:" + std::to_string(server.port());
    options.obfs = obfs;
    return options;
}

// --socks5-hostname passes names such as "localhost" to the proxy unresolved, so they are resolved
// on the far side; extra options go before the URL.
ProgramResult curl(uint16_t socks_port, const std::string& url, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-sS", "--max-time", "120", "--socks5-hostname",
                                     "127.0.0.1:" + std::to_string(socks_port)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return run_program("curl", args, 150000);
}

TEST(ClientPing, AnswersOnlyWithTheRightSettings) {
    ServerProcess server(server_options());
    ASSERT_TRUE(server.start()) << server.log();
    // A second server lives only inside this scope, leaving a port that the "nothing listening"
    // case dials.
    uint16_t closed_port = 0;
    {
        ServerProcess gone(server_options());
        ASSERT_TRUE(gone.start());
        closed_port = gone.port();
    }
    static const struct {
        const char* name;
        const char* psk;
        const char* obfs;
        bool closed;
        int status;
        const char* message;
    } kCases[] = {
        {"right PSK", "test-psk-0123456789", "", false, 0, "Pong from 127.0.0.1:"},
        {"wrong PSK", "not-the-psk", "", false, 3, "wrong PSK"},
        {"disguise the server does not expect", "test-psk-0123456789", "http", false, 3, "wrong PSK or obfs"},
        {"nothing listening", "test-psk-0123456789", "", true, 2, "unreachable"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ClientOptions options = client_options(server, c.obfs);
        options.psk = c.psk;
        if (c.closed) options.server = "127.0.0.1:" + std::to_string(closed_port);
        // Every case rewrites the same config file before running the client once with --ping and
        // checking its exit status and message.
        const std::string dir = server.dir() + "/ping";
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/c.conf") << client_config_text(options);
        const ProgramResult r = run_program(DK_CLIENT_BIN, {"-c", dir + "/c.conf", "--ping"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    }
    // After the wrong PSK and wrong disguise attempts, the server is still up.
    EXPECT_TRUE(server.running());
}

class ClientDownload : public ::testing::TestWithParam<const char*> {};

// A file served by Python's HTTP server reaches curl whole, through the SOCKS5
// listener, the tunnel and the server, with and without the disguise.
TEST_P(ClientDownload, CurlGetsTheFileIntact) {
    // The parameter is the obfs name: "" for none, "http" for the disguise.
    const std::string obfs = GetParam();
    ServerProcess server(server_options(obfs));
    ASSERT_TRUE(server.start()) << server.log();
    ClientProcess client(client_options(server, obfs));
    ASSERT_TRUE(client.start()) << client.log();
    HttpServer http;
    // The blob is written and hashed before the download, so the digest comes from the source
    // file, not from anything sent.
    write_file(http.dir() + "/blob.bin", kDownloadBytes);
    ASSERT_TRUE(http.start());
    const std::string want = sha256_of(http.dir() + "/blob.bin");

    const std::string out = http.dir() + "/received.bin";
    const ProgramResult r =
        curl(client.socks_port(), "http://localhost:" + std::to_string(http.port()) + "/blob.bin", {"-o", out});
    ASSERT_EQ(r.status, 0) << r.err << "\n" << client.log();
    // Checking the size first makes a short transfer show up as a size mismatch rather than only
    // as a different hash.
    EXPECT_EQ(std::filesystem::file_size(out), kDownloadBytes);
    EXPECT_EQ(sha256_of(out), want);
    EXPECT_EQ(server.count_log("Obfs decode failed"), 0u);
    EXPECT_TRUE(client.leak_check()) << client.log();
    EXPECT_TRUE(server.leak_check());
}

// The name generator looks at the parameter's first character: "" starts with '\0' and is named
// Plain, "http" is named Http.
INSTANTIATE_TEST_SUITE_P(Disguise, ClientDownload, ::testing::Values("", "http"),
                         [](const auto& info) { return std::string(info.param[0] ? "Http" : "Plain"); });

// The SOCKS reply goes out before the server has tried the target, so a refused
// target shows as a connection that ends without an answer.
TEST(ClientSocks, RefusedTargetFailsCurl) {
    ServerProcess server(server_options());
    ASSERT_TRUE(server.start()) << server.log();
    ClientProcess client(client_options(server));
    ASSERT_TRUE(client.start()) << client.log();
    // A port with no listener, so the server's connect to it is refused.
    const uint16_t refused = free_tcp_port();
    const ProgramResult r = curl(client.socks_port(), "http://127.0.0.1:" + std::to_string(refused) + "/");
    EXPECT_NE(r.status, 0);
    // 7 / 97: connect or proxy errors; 52 / 56: the proxied connection ended at once.
    EXPECT_TRUE(r.status == 7 || r.status == 97 || r.status == 52 || r.status == 56) << r.status << " " << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(client.wait_for_log("connection refused"));
    EXPECT_TRUE(client.running());
}

// A SOCKS5 client that has not made its request within socks_handshake_timeout is
// closed, whether it said nothing or stopped after its greeting; one that finishes
// in time is served.
TEST(ClientSocks, UnfinishedHandshakesAreClosed) {
    ServerProcess server(server_options());
    ASSERT_TRUE(server.start()) << server.log();
    ClientOptions options = client_options(server);
    // 0.3 seconds, which the client logs as "300 ms" in the check below.
    options.extra = {"socks_handshake_timeout = 0.3"};
    ClientProcess client(options);
    ASSERT_TRUE(client.start()) << client.log();
    const struct {
        const char* name;
        std::string sent;
        size_t answer;  // bytes the client answers before closing
    } kCases[] = {{"silent", "", 0}, {"greeting only", std::string("\x05\x01\x00", 3), 2}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const int fd = connect_local(client.socks_port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
        std::string in;
        char buffer[64];
        // Up to ten reads of at most 10 s each, stopping at the end of stream; a reset makes recv
        // return -1 and fails the expectation.
        for (int i = 0; i < 10; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) break;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                EXPECT_EQ(n, 0) << "closed, not reset";
                break;
            }
            in.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        EXPECT_EQ(in.size(), c.answer);
    }
    // One log line per case, hence 2.
    EXPECT_EQ(client.count_log("No SOCKS5 request within 300 ms"), 2u) << client.log();
    const uint16_t refused = free_tcp_port();
    (void)curl(client.socks_port(), "http://127.0.0.1:" + std::to_string(refused) + "/");
    EXPECT_TRUE(client.wait_for_log("connection refused")) << "a handshake in time is served";
    EXPECT_TRUE(client.leak_check());
}

// Sequential requests travel over tunnels kept from earlier ones: the server
// accepts fewer connections than there are requests, and every answer is right.
TEST(ClientSocks, TunnelsAreReused) {
    ServerProcess server(server_options());
    ASSERT_TRUE(server.start()) << server.log();
    ClientProcess client(client_options(server));
    ASSERT_TRUE(client.start()) << client.log();
    HttpServer http;
    std::string page;
    // A 200-line page, small enough that every request is a short exchange.
    for (int i = 0; i < 200; ++i) page += "line " + std::to_string(i) + " of the page\n";
    std::ofstream(http.dir() + "/page.txt") << page;
    ASSERT_TRUE(http.start());

    constexpr int kRequests = 100;
    int correct = 0;
    for (int i = 0; i < kRequests; ++i) {
        const ProgramResult r =
            curl(client.socks_port(), "http://localhost:" + std::to_string(http.port()) + "/page.txt");
        if (r.status == 0 && r.out == page) {
            ++correct;
        } else {
            ADD_FAILURE() << "request " << i << ": " << r.status << " " << r.err;
        }
    }
    EXPECT_EQ(correct, kRequests);
    // Fewer than 50 accepted connections for 100 requests means most requests went over kept
    // tunnels, which the "(reused)" count checks from the client side.
    const size_t accepted = server.count_log("New connection from");
    EXPECT_LT(accepted, static_cast<size_t>(kRequests) / 2) << "tunnels opened: " << accepted;
    EXPECT_GT(client.count_log("(reused)"), static_cast<size_t>(kRequests) / 2);
    EXPECT_TRUE(client.leak_check()) << client.log();
}

// iperf3 measures through a forward line, client to server and back; it needs the
// relay to carry both directions and their ends correctly.
TEST(ClientForward, Iperf3BothDirections) {
    ServerProcess server(server_options());
    ASSERT_TRUE(server.start()) << server.log();
    const uint16_t iperf_port = free_tcp_port();
    // iperf3 listens only on loopback at a port picked for it; the loop below waits up to 500 × 10
    // ms = 5 s for it to accept.
    BackgroundProgram iperf("iperf3", {"-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)});
    for (int i = 0; i < 500 && !port_listening(iperf_port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(port_listening(iperf_port)) << iperf.output();
    ClientOptions options = client_options(server);
    // With SOCKS off, the client only opens the one forward line, whose local port is
    // forward_ports()[0].
    options.socks = false;
    options.forwards = {"127.0.0.1:" + std::to_string(iperf_port)};
    ClientProcess client(options);
    ASSERT_TRUE(client.start()) << client.log();
    ASSERT_EQ(client.forward_ports().size(), 1u);

    for (const bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "server to client" : "client to server");
        std::vector<std::string> args = {
            "-c",        "127.0.0.1",         "-p",  std::to_string(client.forward_ports()[0]), "-n",
            kIperfBytes, "--connect-timeout", "5000"};
        // -R reverses the test so the iperf3 server sends and the client receives.
        if (reverse) args.push_back("-R");
        const ProgramResult r = run_program("iperf3", args, 60000);
        EXPECT_EQ(r.status, 0) << r.out << r.err << client.log();
        EXPECT_NE(r.out.find("receiver"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(client.leak_check()) << client.log();
}

// Through forward lines: a target that speaks first (no waiting for our first
// bytes), ends of stream carried each way while the other direction goes on, and a
// target that closes without a byte (on a reused tunnel: "Remote EOF"), each twice so
// that the second round runs over kept tunnels.
TEST(ClientForward, ServerFirstHalfCloseAndSilentTargets) {
    ServerProcess server(server_options());
    ASSERT_TRUE(server.start()) << server.log();
    // Three targets: one greets first, one answers after its peer's end of stream, one closes
    // without sending.
    TcpTarget banner(TcpTarget::kBanner), collect(TcpTarget::kCollect), silent(TcpTarget::kSilent);
    ClientOptions options = client_options(server);
    options.socks = false;
    // The third target is named "localhost", so that line goes through name resolution on the far
    // side.
    options.forwards = {"127.0.0.1:" + std::to_string(banner.port()), "127.0.0.1:" + std::to_string(collect.port()),
                        "localhost:" + std::to_string(silent.port())};
    ClientProcess client(options);
    ASSERT_TRUE(client.start()) << client.log();
    ASSERT_EQ(client.forward_ports().size(), 3u);
    const std::string upload(300000, 'u');

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "fresh tunnels" : "kept tunnels");
        {
            SCOPED_TRACE("server speaks first");
            const int fd = connect_local(client.forward_ports()[0]);
            ASSERT_GE(fd, 0);
            // The target's "hello\n" must arrive before we send anything; MSG_WAITALL collects all
            // 6 bytes.
            char greeting[6] = {};
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1) << client.log();
            ASSERT_EQ(recv(fd, greeting, 6, MSG_WAITALL), 6);
            EXPECT_EQ(std::string(greeting, 6), "hello\n");
            ASSERT_EQ(send(fd, "ping", 4, 0), 4);
            // Our end of stream lets the target answer and close, so read_to_end returns "ping".
            shutdown(fd, SHUT_WR);
            EXPECT_EQ(read_to_end(fd), "ping");
            close(fd);
        }
        {
            SCOPED_TRACE("half-close");
            const int fd = connect_local(client.forward_ports()[1]);
            ASSERT_GE(fd, 0);
            size_t sent = 0;
            // Loops because send may take only part of the 300,000 bytes at a time.
            while (sent < upload.size()) {
                const ssize_t n = send(fd, upload.data() + sent, upload.size() - sent, MSG_NOSIGNAL);
                ASSERT_GT(n, 0);
                sent += static_cast<size_t>(n);
            }
            shutdown(fd, SHUT_WR);  // the target answers only after our end of stream
            EXPECT_EQ(read_to_end(fd), "got 300000");
            close(fd);
        }
        {
            SCOPED_TRACE("silent target");
            const int fd = connect_local(client.forward_ports()[2]);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(read_to_end(fd), "");
            close(fd);
        }
        // The requests of this round have ended on both sides before the next round.
        ASSERT_TRUE(client.wait_for_log("Session closed", 5000, static_cast<size_t>(3 * (round + 1)))) << client.log();
    }
    EXPECT_GE(client.count_log("(reused)"), 2u) << client.log();
    // One per round from the silent target, hence 2.
    EXPECT_EQ(client.count_log("closed without data"), 2u) << client.log();
    EXPECT_TRUE(client.leak_check()) << client.log();
}

// A UDP echo on loopback, in a thread of its own.
class UdpEcho {
public:
    // The thread polls in 50 ms slices, so it sees stop_ within about 50 ms; each datagram goes
    // back unchanged to its sender.
    UdpEcho() {
        fd_ = bind_loopback(SOCK_DGRAM, &port_);
        thread_ = std::thread([this] {
            // 65,536 bytes holds any UDP datagram whole.
            char buffer[65536];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) != 1) continue;
                sockaddr_storage from{};
                socklen_t from_len = sizeof from;
                const ssize_t n =
                    recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
                if (n > 0) sendto(fd_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_len);
            }
        });
    }
    // The thread is joined before the socket is closed, so it never polls a closed descriptor.
    ~UdpEcho() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Loops because a stream can deliver the bytes in pieces; false after 5 s with no data, on end of
// stream or on error.
bool read_exact(int fd, uint8_t* out, size_t n) {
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

TEST(ClientSocks, UdpAssociateRelaysDatagrams) {
    ServerProcess server(server_options());
    ASSERT_TRUE(server.start()) << server.log();
    ClientProcess client(client_options(server));
    ASSERT_TRUE(client.start()) << client.log();
    UdpEcho echo;

    // The control connection: greeting, then UDP ASSOCIATE for "any address".
    const int control = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in socks{};
    socks.sin_family = AF_INET;
    socks.sin_port = htons(client.socks_port());
    socks.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(control, reinterpret_cast<sockaddr*>(&socks), sizeof socks), 0);
    const uint8_t hello[] = {5, 1, 0, /* request */ 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(send(control, hello, sizeof hello, 0), static_cast<ssize_t>(sizeof hello));
    // 2 bytes of method choice plus the 10-byte reply with an IPv4 address.
    uint8_t answer[12];
    ASSERT_TRUE(read_exact(control, answer, 12)) << client.log();
    // 5, 0 (no authentication), then 5, reply code, 0, IPv4, address, port.
    ASSERT_EQ(answer[1], 0);
    ASSERT_EQ(answer[3], 0) << "reply code";
    ASSERT_EQ(answer[5], 1);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    // Address and port arrive in network order, the same order sockaddr_in stores them, so they
    // are copied as they are.
    std::memcpy(&relay.sin_addr, answer + 6, 4);
    std::memcpy(&relay.sin_port, answer + 10, 2);

    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    static const struct {
        const char* name;
        bool by_name;
        size_t size;
    } kDatagrams[] = {{"by address", false, 20}, {"by name", true, 300}, {"large", false, 8000}};
    for (const auto& d : kDatagrams) {
        SCOPED_TRACE(d.name);
        // Room for all of it up front (also keeps GCC 12 from a false -Wstringop-overflow).
        std::vector<uint8_t> datagram;
        datagram.reserve(4 + 256 + 2 + d.size);
        // Two reserved bytes and a fragment number of 0, as every datagram here is whole.
        datagram.insert(datagram.end(), {0, 0, 0});
        if (d.by_name) {
            const std::string host = "localhost";
            // Address type 3: a length byte, then the name.
            datagram.push_back(3);
            datagram.push_back(static_cast<uint8_t>(host.size()));
            datagram.insert(datagram.end(), host.begin(), host.end());
        } else {
            // Address type 1 followed by 127.0.0.1.
            datagram.insert(datagram.end(), {1, 127, 0, 0, 1});
        }
        // The echo's port, high byte first.
        datagram.push_back(static_cast<uint8_t>(echo.port() >> 8));
        datagram.push_back(static_cast<uint8_t>(echo.port() & 0xff));
        std::vector<uint8_t> payload(d.size);
        // The pattern depends on the size, so the three payloads carry different bytes.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + d.size);
        datagram.insert(datagram.end(), payload.begin(), payload.end());

        // UDP may drop; a few tries, each bounded.
        bool echoed = false;
        // Up to five sends, each waiting 2 s for the echo.
        for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {
            sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
            pollfd p{udp, POLLIN, 0};
            if (poll(&p, 1, 2000) != 1) continue;
            uint8_t back[65536];
            const ssize_t n = recv(udp, back, sizeof back, 0);
            ASSERT_GE(n, 10);
            // 0, 0, 0, IPv4, 127.0.0.1, the echo's port, then the payload.
            EXPECT_EQ(back[3], 1);
            EXPECT_EQ(std::vector<uint8_t>(back + 4, back + 8), (std::vector<uint8_t>{127, 0, 0, 1}));
            EXPECT_EQ(back[8] << 8 | back[9], echo.port());
            EXPECT_EQ(std::vector<uint8_t>(back + 10, back + n), payload);
            echoed = true;
        }
        EXPECT_TRUE(echoed) << client.log();
    }
    close(udp);
    close(control);
    // Closing the control connection should end the association, which the client logs.
    EXPECT_TRUE(client.wait_for_log("UDP association closed")) << client.log();
    EXPECT_TRUE(client.leak_check()) << client.log();
}

}  // namespace
}  // namespace dk_test
