// The reactions to connections that fail to authenticate (`probe_reaction`): the
// settings, the HTTP head check, and, against the real binary, what a prober sees
// for a set of probes under drain and under fallback (compared with the fallback
// server alone), genuine clients served in every mode, the drain limit, and the
// fallback relay's end of stream and flow control.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "probe_support.h"
#include "support/server_process.h"
#include "support/sockets.h"
#include "support/targets.h"
#include "support/test_client.h"
#include "support/wait.h"
#include "tunnel/probe_internal.h"

namespace {

using namespace dk_probe_test;

// ---------------------------------------------------------------------------
// Settings and the HTTP head check.

TEST(ProbeConfigTest, KeysAreReadAndBadValuesKeepThePreviousOne) {
    struct Case {
        const char* name;
        const char* value;
        int accepted;
        dk_probe_reaction reaction;
        const char* fallback_host;
        uint16_t fallback_port;
        uint32_t drain_max;
    };
    static constexpr Case kCases[] = {
        {"probe_reaction", "close", 1, DK_PROBE_REACTION_CLOSE, "", 0, 1024},
        {"probe_reaction", "drain", 1, DK_PROBE_REACTION_DRAIN, "", 0, 1024},
        {"probe_reaction", "fallback", 1, DK_PROBE_REACTION_FALLBACK, "", 0, 1024},
        {"probe_reaction", "Drain", 0, DK_PROBE_REACTION_CLOSE, "", 0, 1024},
        {"fallback", "127.0.0.1:8080", 1, DK_PROBE_REACTION_CLOSE, "127.0.0.1", 8080, 1024},
        {"fallback", ":::443", 1, DK_PROBE_REACTION_CLOSE, "::", 443, 1024},
        {"fallback", "127.0.0.1", 0, DK_PROBE_REACTION_CLOSE, "", 0, 1024},
        {"fallback", "127.0.0.1:0", 0, DK_PROBE_REACTION_CLOSE, "", 0, 1024},
        {"probe_drain_max", "0", 1, DK_PROBE_REACTION_CLOSE, "", 0, 0},
        {"probe_drain_max", "50000", 1, DK_PROBE_REACTION_CLOSE, "", 0, 50000},
        {"probe_drain_max", "-1", 0, DK_PROBE_REACTION_CLOSE, "", 0, 1024},
        {"probe_drain_max", "12x", 0, DK_PROBE_REACTION_CLOSE, "", 0, 1024},
        {"probe_drain_max", "", 0, DK_PROBE_REACTION_CLOSE, "", 0, 1024},
        {"probe_drain_max", "1000001", 0, DK_PROBE_REACTION_CLOSE, "", 0, 1024},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.value);
        dk_config config;
        dk_config_reset(&config);
        EXPECT_EQ(dk_config_handler(&config, "drelk-server", c.name, c.value), c.accepted);
        EXPECT_EQ(config.probe_reaction, c.reaction);
        EXPECT_STREQ(config.fallback_host, c.fallback_host);
        EXPECT_EQ(config.fallback_port, c.fallback_port);
        EXPECT_EQ(config.probe_drain_max, c.drain_max);
    }
}

TEST(ProbeHeadTest, OnlyAHeadWithAnUpgradeFieldIsAClient) {
    struct Case {
        const char* name;
        std::string_view bytes;
        dk_http_head expected;
    };
    static constexpr Case kCases[] = {
        {"client head", "GET /chat HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         dk_http_head::upgrade},
        {"field name in any case, payload after", "GET / HTTP/1.1\r\nuPGRADE:websocket\r\n\r\n\x01\x02\r\n\r\n",
         dk_http_head::upgrade},
        {"browser GET", "GET / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n", dk_http_head::not_upgrade},
        {"request line alone", "GET / HTTP/1.0\r\n\r\n", dk_http_head::not_upgrade},
        {"empty Upgrade value", "GET / HTTP/1.1\r\nUpgrade: \r\n\r\n", dk_http_head::not_upgrade},
        {"Upgrade only in the request line", "GET /Upgrade: HTTP/1.1\r\n\r\n", dk_http_head::not_upgrade},
        {"Upgrade only after the head", "GET / HTTP/1.1\r\n\r\nUpgrade: x\r\n\r\n", dk_http_head::not_upgrade},
        {"longer field name", "GET / HTTP/1.1\r\nUpgrades: x\r\n\r\n", dk_http_head::not_upgrade},
        {"blank line first", "\r\n\r\n", dk_http_head::not_upgrade},
        {"no blank line", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n", dk_http_head::incomplete},
        {"cut inside the blank line", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r", dk_http_head::incomplete},
        {"empty", "", dk_http_head::incomplete},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dk_probe_classify_head(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.expected);
    }
}

// The fallback reaction needs a numeric fallback address: without one the server
// does not start.
TEST(ProbeConfigTest, FallbackWithoutAUsableAddressStopsStartUp) {
    struct Case {
        const char* name;
        const char* config;
        const char* expected;
    };
    static constexpr Case kCases[] = {
        {"no fallback", "probe_reaction = fallback\n",
         "<ERR> Parameter 'fallback' must be provided with probe_reaction = fallback"},
        {"host name", "probe_reaction = fallback\nfallback = localhost:8080\n",
         "<ERR> Invalid fallback address localhost"},
    };
    char dir_template[] = "/tmp/dk_probe_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string config = dir + "/drelk-server.conf";
        std::ofstream(config, std::ios::trunc)
            << "[drelk-server]\nlisten = 127.0.0.1:" << dk_test::free_tcp_port() << "\npsk = test-psk-0123456789\n"
            << c.config;
        const dk_test::RunResult result = dk_test::run_binary({"-c", config}, dir);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// ---------------------------------------------------------------------------
// Probes against the real binary.

// What a prober saw on one connection.
struct Reaction {
    enum End { fin, rst, silence, refused };
    Bytes data;
    End end = silence;
    double seconds = 0;  // from connect to the end (or the window's end)
};

const char* end_name(Reaction::End end) {
    switch (end) {
        case Reaction::fin: return "FIN";
        case Reaction::rst: return "RST";
        case Reaction::silence: return "silence";
        case Reaction::refused: return "refused";
    }
    return "?";
}

struct Probe {
    std::string name;
    uint16_t port;
    Bytes bytes;
};

// Connects every probe at once, sends its bytes (never closing the write side),
// and records what comes back until the peer ends the connection or `window_ms`
// has passed since the start.
std::vector<Reaction> run_probes(const std::vector<Probe>& probes, int window_ms) {
    std::vector<Reaction> reactions(probes.size());
    std::vector<int> fds(probes.size(), -1);
    std::vector<clock::time_point> starts(probes.size());
    for (size_t i = 0; i < probes.size(); ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(probes[i].port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        starts[i] = clock::now();
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (fd >= 0) close(fd);
            reactions[i].end = Reaction::refused;
            continue;
        }
        if (!probes[i].bytes.empty()) {
            EXPECT_EQ(send(fd, probes[i].bytes.data(), probes[i].bytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(probes[i].bytes.size()));
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fds[i] = fd;
    }
    const auto deadline = clock::now() + std::chrono::milliseconds(window_ms);
    for (;;) {
        std::vector<pollfd> polled;
        std::vector<size_t> index;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] < 0) continue;
            polled.push_back({fds[i], POLLIN, 0});
            index.push_back(i);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (polled.empty() || left <= 0) break;
        if (poll(polled.data(), polled.size(), static_cast<int>(left)) <= 0) continue;
        for (size_t k = 0; k < polled.size(); ++k) {
            if (polled[k].revents == 0) continue;
            const size_t i = index[k];
            uint8_t block[65536];
            const ssize_t n = recv(fds[i], block, sizeof block, 0);
            if (n > 0) {
                reactions[i].data.insert(reactions[i].data.end(), block, block + n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            reactions[i].end = n == 0 ? Reaction::fin : Reaction::rst;
            reactions[i].seconds = std::chrono::duration<double>(clock::now() - starts[i]).count();
            close(fds[i]);
            fds[i] = -1;
        }
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0) continue;
        reactions[i].seconds = std::chrono::duration<double>(clock::now() - starts[i]).count();
        close(fds[i]);
    }
    return reactions;
}

std::string describe(const Reaction& r) {
    char text[96];
    std::snprintf(text, sizeof text, "%zu B, %s at %.1f s", r.data.size(), end_name(r.end), r.seconds);
    return text;
}

// A TLS 1.2 ClientHello record: no session id, one cipher suite, no extensions.
Bytes client_hello() {
    Bytes hello = {
        0x16, 0x03, 0x01, 0x00, 0x2d,  // record: handshake, TLS 1.0, 45 bytes
        0x01, 0x00, 0x00, 0x29,        // ClientHello, 41 bytes
        0x03, 0x03,                    // client version TLS 1.2
    };
    const Bytes random = random_bytes(32, 99);  // client random
    hello.insert(hello.end(), random.begin(), random.end());
    const uint8_t tail[] = {
        0x00,                    // session id: none
        0x00, 0x02, 0xc0, 0x2f,  // one suite: ECDHE-RSA-AES128-GCM-SHA256
        0x01, 0x00,              // compression: null
        0x00, 0x00,              // extensions: none
    };
    hello.insert(hello.end(), std::begin(tail), std::end(tail));
    return hello;
}

// A genuine client's first wire bytes, sent once (and answered) so that they are a
// replay from then on.
Bytes recorded_first_chunk(uint16_t port, bool http) {
    TunnelClient client("test-psk-0123456789", http);
    EXPECT_TRUE(client.connect(port));
    const Bytes wire = client.seal(dk_test::ping_request());
    EXPECT_TRUE(client.send_raw(wire));
    EXPECT_EQ(client.recv_exact(1), Bytes{1});
    return wire;
}

// The probe set: lengths on either side of the point where a random header fails
// (39 bytes, obfuscation off), a browser's GET, a TLS ClientHello, an HTTP head
// without its blank line, and a replayed first chunk.
std::vector<Probe> probe_set(uint16_t port, const Bytes& replay) {
    return {
        {"nothing", port, {}},
        {"38 random bytes", port, random_bytes(38, 38)},
        {"39 random bytes", port, random_bytes(39, 39)},
        {"64 random bytes", port, random_bytes(64, 64)},
        {"GET /", port, bytes_of("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: probe/1.0\r\nAccept: */*\r\n\r\n")},
        {"TLS ClientHello", port, client_hello()},
        {"head without blank line", port, bytes_of("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")},
        {"replayed first chunk", port, replay},
    };
}

// Python's http.server on a loopback port it picks, serving a fixed page: the
// fallback web server of these tests. Stopped (by its pid) with the object.
class HttpServer {
public:
    HttpServer() {
        dir_ = std::filesystem::temp_directory_path() / ("dk-fallback-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "index.html") << "<html><body>an ordinary site</body></html>\n";
        int out[2];
        if (pipe(out) != 0) return;
        static constexpr const char* kScript =
            "import http.server, os, sys\n"
            "os.chdir(sys.argv[1])\n"
            "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
            "    def log_message(self, *args): pass\n"
            "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Quiet)\n"
            "os.write(1, b'%d\\n' % s.server_address[1])\n"
            "os.close(1)\n"
            "s.serve_forever()\n";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            close_range(3, ~0U, 0);
            execl("/usr/bin/python3", "python3", "-c", kScript, dir_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        pollfd p{out[0], POLLIN, 0};
        char text[16] = {};
        if (pid_ > 0 && poll(&p, 1, 10000) == 1 && read(out[0], text, sizeof text - 1) > 0) {
            port_ = static_cast<uint16_t>(std::atoi(text));
        }
        close(out[0]);
    }
    ~HttpServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    uint16_t port() const { return port_; }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// The answer without its Date line, which differs between two requests a second apart.
std::string without_date(const Bytes& data) {
    static const std::regex date("\r\nDate: [^\r\n]*");
    return std::regex_replace(std::string(data.begin(), data.end()), date, "");
}

std::string text_of_prefix(const Bytes& data, size_t length) {
    return std::string(data.begin(), data.begin() + static_cast<ptrdiff_t>(std::min(length, data.size())));
}

// The handshake deadline is 10 s after accept plus up to 1 s of jitter. The bounds
// are coarse: they tell a drain from an immediate close, nothing finer.
constexpr double kDrainLow = 9.0;
constexpr double kDrainHigh = 14.0;
constexpr int kWindowMs = 16000;
// Long enough for a probe still silent at its handshake deadline to be handed over
// and answered; what is silent by then is silent for good (nothing here times out).
constexpr int kFallbackWindowMs = 13000;

// Under drain every probe meets the same reaction: nothing, then a FIN at the
// handshake deadline. So it does under fallback when the fallback refuses.
TEST(ProbeReactionTest, DrainGivesEveryProbeTheSameReaction) {
    const uint16_t refused = dk_test::refused_port();
    struct Mode {
        const char* name;
        std::string obfs;
        std::string config;
    };
    const Mode modes[] = {
        {"drain, obfs off", "off", "probe_reaction = drain\n"},
        {"drain, obfs http", "http", "probe_reaction = drain\n"},
        {"fallback refused, obfs off", "off", fallback_config(refused)},
        {"fallback refused, obfs http", "http", fallback_config(refused)},
    };
    // The failure lines stay as they are: obfuscation off, the four probes of 39
    // bytes or more fail to open and the three shorter ones time out; with the
    // disguise, five have no blank line, the GET is no upgrade, nothing times out.
    struct Lines {
        size_t decryption_failed;
        size_t decode_failed;
        size_t not_upgrade;
        size_t timeout;
    };
    constexpr Lines kOff{4, 0, 0, 3};
    constexpr Lines kHttp{0, 5, 1, 1};
    std::vector<std::unique_ptr<ServerProcess>> servers;
    std::vector<Probe> probes;
    std::vector<std::string> labels;
    for (const Mode& mode : modes) {
        servers.push_back(std::make_unique<ServerProcess>(options_for(mode.obfs, mode.config)));
        ASSERT_TRUE(servers.back()->start()) << servers.back()->log();
        const uint16_t port = servers.back()->port();
        for (Probe& probe : probe_set(port, recorded_first_chunk(port, mode.obfs == "http"))) {
            labels.push_back(std::string(mode.name) + ": " + probe.name);
            probes.push_back(std::move(probe));
        }
    }
    const std::vector<Reaction> reactions = run_probes(probes, kWindowMs);
    for (size_t i = 0; i < probes.size(); ++i) {
        SCOPED_TRACE(labels[i] + ": " + describe(reactions[i]));
        EXPECT_TRUE(reactions[i].data.empty());
        EXPECT_EQ(reactions[i].end, Reaction::fin);
        EXPECT_GE(reactions[i].seconds, kDrainLow);
        EXPECT_LE(reactions[i].seconds, kDrainHigh);
    }
    for (size_t m = 0; m < servers.size(); ++m) {
        SCOPED_TRACE(modes[m].name);
        const ServerProcess& server = *servers[m];
        const Lines& lines = modes[m].obfs == "http" ? kHttp : kOff;
        EXPECT_EQ(server.count_log("<WARN> Decryption failed, from: 127.0.0.1"), lines.decryption_failed);
        EXPECT_EQ(server.count_log("<WARN> Obfs decode failed, from: 127.0.0.1"), lines.decode_failed);
        EXPECT_EQ(server.count_log("<INFO> Request is not an upgrade, from: 127.0.0.1"), lines.not_upgrade);
        EXPECT_EQ(server.count_log("<INFO> Connection timeout before handshake"), lines.timeout);
        EXPECT_EQ(server.count_log("<WARN> Duplicated salt detected, from: 127.0.0.1"), 1u);
        EXPECT_TRUE(servers[m]->leak_check());
    }
}

// Under fallback every probe gets exactly the bytes the fallback server alone
// returns for the same input (its Date line aside), and ends or stays silent as
// it does.
TEST(ProbeReactionTest, FallbackAnswersEveryProbeAsTheFallbackServerAlone) {
    HttpServer web;
    ASSERT_NE(web.port(), 0);
    struct Mode {
        const char* name;
        std::string obfs;
    };
    const Mode modes[] = {{"fallback, obfs off", "off"}, {"fallback, obfs http", "http"}};
    std::vector<std::unique_ptr<ServerProcess>> servers;
    std::vector<Probe> probes;
    std::vector<Probe> direct;
    std::vector<std::string> labels;
    for (const Mode& mode : modes) {
        servers.push_back(std::make_unique<ServerProcess>(options_for(mode.obfs, fallback_config(web.port()))));
        ASSERT_TRUE(servers.back()->start()) << servers.back()->log();
        const uint16_t port = servers.back()->port();
        for (Probe& probe : probe_set(port, recorded_first_chunk(port, mode.obfs == "http"))) {
            labels.push_back(std::string(mode.name) + ": " + probe.name);
            direct.push_back({probe.name, web.port(), probe.bytes});
            probes.push_back(std::move(probe));
        }
    }
    const size_t count = probes.size();
    probes.insert(probes.end(), direct.begin(), direct.end());
    const std::vector<Reaction> reactions = run_probes(probes, kFallbackWindowMs);
    for (size_t i = 0; i < count; ++i) {
        const Reaction& through = reactions[i];
        const Reaction& alone = reactions[count + i];
        SCOPED_TRACE(labels[i] + ": " + describe(through) + "; the fallback alone: " + describe(alone));
        EXPECT_EQ(without_date(through.data), without_date(alone.data));
        EXPECT_EQ(through.end == Reaction::silence, alone.end == Reaction::silence);
        // The comparison means something only if the fallback answers: it serves its page to the GET.
        if (probes[i].name == "GET /") {
            EXPECT_EQ(text_of_prefix(through.data, 15), "HTTP/1.0 200 OK");
        }
    }
    for (size_t m = 0; m < servers.size(); ++m) {
        SCOPED_TRACE(modes[m].name);
        // Every probe went over: the five that failed at once, and those still
        // silent when their 10 s ran out.
        EXPECT_EQ(servers[m]->count_log("<INFO> Handing over to the fallback, from: 127.0.0.1"), 8u)
            << servers[m]->log();
        EXPECT_TRUE(servers[m]->leak_check());
    }
}

// Genuine clients are served the same in every mode: a ping and a connect whose
// payload an echo target returns, with and without the disguise.
TEST(ProbeReactionTest, GenuineClientsAreServedInEveryMode) {
    HttpServer web;
    ASSERT_NE(web.port(), 0);
    TargetServer echo;
    ASSERT_TRUE(echo.ok());
    const std::string reactions[] = {"probe_reaction = close\n", "probe_reaction = drain\n",
                                     fallback_config(web.port())};
    for (const std::string& reaction : reactions) {
        for (const char* obfs : {"off", "http"}) {
            SCOPED_TRACE(reaction + "obfs " + obfs);
            const bool http = std::string_view(obfs) == "http";
            ServerProcess server(options_for(obfs, reaction));
            ASSERT_TRUE(server.start()) << server.log();
            {
                TunnelClient client("test-psk-0123456789", http);
                ASSERT_TRUE(client.connect(server.port()));
                ASSERT_TRUE(client.send(dk_test::ping_request()));
                EXPECT_EQ(client.recv_exact(1), Bytes{1});
                EXPECT_TRUE(client.wait_closed());
            }
            {
                TunnelClient client("test-psk-0123456789", http);
                ASSERT_TRUE(client.connect(server.port()));
                const Bytes payload = bytes_of("hello through the tunnel");
                ASSERT_TRUE(client.send(connect_request(1, "127.0.0.1", echo.port(), "", payload)));
                Bytes expected{0};
                expected.insert(expected.end(), payload.begin(), payload.end());
                EXPECT_EQ(client.recv_exact(expected.size()), expected);
                if (http) {
                    EXPECT_EQ(client.http_head().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
                }
            }
            EXPECT_EQ(server.count_log("Handing over to the fallback"), 0u);
            EXPECT_EQ(server.count_log("Draining until"), 0u);
            EXPECT_TRUE(server.leak_check());
        }
    }
}

// At most probe_drain_max connections drain at once: beyond it a failure is closed
// at once, so a flood cannot pin descriptors; a genuine client is served all the
// while, and a drain that the peer ends frees its place.
TEST(ProbeReactionTest, DrainLimitClosesTheFloodBeyondItAndServesClients) {
    constexpr size_t kLimit = 3;
    constexpr size_t kFlood = 12;
    ServerProcess server(options_for("off", "probe_reaction = drain\nprobe_drain_max = 3\n"));
    ASSERT_TRUE(server.start()) << server.log();
    const Bytes probe = random_bytes(64, 7);
    std::vector<int> fds;
    for (size_t i = 0; i < kFlood; ++i) {
        const int fd = send_probe(server.port(), probe);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        // One at a time, so which ones drain is known.
        ASSERT_TRUE(server.wait_for_log("<WARN> Decryption failed", 5000, i + 1));
    }
    ASSERT_TRUE(server.wait_for_log("reached, closing", 5000, kFlood - kLimit)) << server.log();
    EXPECT_EQ(server.count_log("Draining until the handshake deadline"), kLimit);
    for (size_t i = kLimit; i < kFlood; ++i) EXPECT_TRUE(peer_ended(fds[i], 5000)) << i;
    for (size_t i = 0; i < kLimit; ++i) EXPECT_FALSE(peer_ended(fds[i], 0)) << i;

    TunnelClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.send(dk_test::ping_request()));
    EXPECT_EQ(client.recv_exact(1), Bytes{1});

    // The prober gives up on one drain: its place is free for the next failure.
    close(fds[0]);
    ASSERT_TRUE(server.wait_for_log("Drained connection ended by the peer", 5000));
    const int again = send_probe(server.port(), probe);
    ASSERT_GE(again, 0);
    EXPECT_TRUE(server.wait_for_log("Draining until the handshake deadline", 5000, kLimit + 1)) << server.log();
    EXPECT_EQ(server.count_log("reached, closing"), kFlood - kLimit);
    close(again);
    for (size_t i = 1; i < kFlood; ++i) close(fds[i]);
    EXPECT_TRUE(server.wait_for_log("Drained connection ended by the peer", 5000, kLimit + 1));
    EXPECT_TRUE(server.leak_check());
}

}  // namespace
