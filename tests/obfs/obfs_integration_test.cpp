// The HTTP disguise against the real binary: the upgrade answer in front of the
// server's first write and nowhere else, the client's request head skipped, a first
// read without its blank line refused, and the answer checked by an HTTP parser that
// is not ours.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/dns_server.h"
#include "support/server_process.h"
#include "support/sockets.h"
#include "support/targets.h"
#include "support/test_client.h"
#include "support/transfer.h"
#include "support/wait.h"

namespace {

using dk_test::Bytes;
using dk_test::DnsServer;
using dk_test::pattern_hash;
using dk_test::PatternSender;
using dk_test::receive_hash;
using dk_test::ServerOptions;
using dk_test::ServerProcess;
using dk_test::TargetServer;
using dk_test::TunnelClient;

constexpr uint8_t kConnect = 1;
constexpr uint64_t kBulk = 8 * 1024 * 1024;
constexpr std::string_view kDecodeFailed = "<WARN> Obfs decode failed, from: 127.0.0.1";

// The fields of one upgrade answer that vary between processes and tunnels.
struct UpgradeHead {
    std::string server;  // "nginx/1.<minor>.<patch>"
    int minor = 0;
    int patch = 0;
    std::string date;
    std::string accept;
};

// The answer line by line, CR LF ends and the blank line included; nothing may
// precede or follow it. The accept value is the Base64 of 16 bytes: 22 characters
// and "==".
std::optional<UpgradeHead> parse_head(const std::string& head) {
    static const std::regex pattern(
        "HTTP/1\\.1 101 Switching Protocols\\r\\n"
        "Server: (nginx/1\\.([0-9]+)\\.([0-9]+))\\r\\n"
        "Date: ([^\\r\\n]*)\\r\\n"
        "Upgrade: websocket\\r\\n"
        "Connection: Upgrade\\r\\n"
        "Sec-WebSocket-Accept: ([A-Za-z0-9+/]{22}==)\\r\\n"
        "\\r\\n");
    std::smatch match;
    if (!std::regex_match(head, match, pattern)) return std::nullopt;
    return UpgradeHead{match[1], std::stoi(match[2]), std::stoi(match[3]), match[4], match[5]};
}

// Seconds since the epoch for an RFC 1123 date in GMT, when the text is exactly what
// formatting that instant gives back (two-digit day, English names, "GMT").
std::optional<time_t> parse_date(const std::string& date) {
    constexpr const char* kFormat = "%a, %d %b %Y %H:%M:%S GMT";
    std::tm tm{};
    const char* end = strptime(date.c_str(), kFormat, &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    time_t when = timegm(&tm);
    std::tm again{};
    char text[64];
    if (gmtime_r(&when, &again) == nullptr || std::strftime(text, sizeof text, kFormat, &again) == 0 || date != text) {
        return std::nullopt;
    }
    return when;
}

// Checks the answer a tunnel received and returns its fields.
UpgradeHead expect_upgrade_head(const TunnelClient& client) {
    const std::string& head = client.http_head();
    std::optional<UpgradeHead> fields = parse_head(head);
    EXPECT_TRUE(fields) << "not the upgrade answer: " << testing::PrintToString(head);
    if (!fields) return {};
    // A minor of 0 is a draw the next answer repeats; 13 and 11 are the largest draws.
    EXPECT_LE(fields->minor, 13);
    EXPECT_LE(fields->patch, 11);
    std::optional<time_t> when = parse_date(fields->date);
    EXPECT_TRUE(when) << fields->date;
    if (when) {
        EXPECT_LE(std::abs(std::difftime(*when, std::time(nullptr))), 60.0) << fields->date;
    }
    return *fields;
}

size_t count_text(const Bytes& haystack, std::string_view needle) {
    size_t count = 0;
    for (auto at = haystack.begin();; ++at) {
        at = std::search(at, haystack.end(), needle.begin(), needle.end());
        if (at == haystack.end()) return count;
        ++count;
    }
}

// True once everything the client sent has been read by the server: the client's
// send queue is acknowledged and the server's socket for it holds no unread bytes.
bool server_read_everything(const TunnelClient& client, uint16_t server_port, int timeout_ms = 5000) {
    const uint16_t client_port = dk_test::local_port(client.fd());
    return dk_test::wait_until(
        [&] {
            if (dk_test::unacknowledged(client.fd()) != 0) return false;
            const dk_test::TcpQueues incoming = dk_test::tcp_queues(server_port, client_port);
            return incoming.found && incoming.rx == 0;
        },
        timeout_ms);
}

class ObfsServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dns_.ok());
        ServerOptions options;
        options.obfs = "http";
        // Every target here is numeric; the private name server only catches a
        // lookup that should not have happened.
        options.nameserver = dns_.address();
        server_ = std::make_unique<ServerProcess>(options);
        ASSERT_TRUE(server_->start()) << server_->log();
    }
    void TearDown() override {
        if (server_ == nullptr) return;
        EXPECT_TRUE(server_->leak_check()) << server_->log();
        EXPECT_EQ(dns_.queries(), 0);
    }

    std::unique_ptr<TunnelClient> open(bool http_obfs = true) {
        auto client = std::make_unique<TunnelClient>("test-psk-0123456789", http_obfs);
        EXPECT_TRUE(client->connect(server_->port()));
        return client;
    }

    // A ping through a fresh tunnel; returns the client once the server has closed it.
    std::unique_ptr<TunnelClient> ping() {
        auto client = open();
        EXPECT_TRUE(client->send(dk_test::ping_request()));
        EXPECT_EQ(client->recv_all_until_close(), Bytes{1});
        return client;
    }

    DnsServer dns_;
    std::unique_ptr<ServerProcess> server_;
};

// Final replies go out as the server's first write, so the answer precedes them;
// the sealed stream starts right behind its blank line. A request head in a read of
// its own leaves nothing for the chunk stream until the next read.
TEST_F(ObfsServer, FinalReplyFollowsTheUpgradeAnswer) {
    struct Case {
        const char* name;
        Bytes request;
        Bytes reply;
        bool head_alone;
    };
    const Case cases[] = {
        {"ping", dk_test::ping_request(), {1}, false},
        {"ping, request head in a read of its own", dk_test::ping_request(), {1}, true},
        {"refused connect", dk_test::connect_request(kConnect, "127.0.0.1", dk_test::refused_port()),
         dk_test::error_reply(6, "connection refused"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = open();
        Bytes wire = client->seal(c.request);
        size_t split = wire.size();
        if (c.head_alone) {
            static constexpr std::string_view kBlankLine = "\r\n\r\n";
            split = static_cast<size_t>(std::search(wire.begin(), wire.end(), kBlankLine.begin(), kBlankLine.end()) -
                                        wire.begin()) +
                    kBlankLine.size();
            ASSERT_LT(split, wire.size());
        }
        ASSERT_TRUE(client->send_raw(std::span<const uint8_t>(wire.data(), split)));
        if (c.head_alone) {
            ASSERT_TRUE(server_read_everything(*client, server_->port()));
            ASSERT_TRUE(client->send_raw(std::span<const uint8_t>(wire.data() + split, wire.size() - split)));
        }

        EXPECT_EQ(client->recv_all_until_close(), c.reply);
        EXPECT_TRUE(client->closed());
        EXPECT_FALSE(client->decrypt_failed());
        expect_upgrade_head(*client);
        const Bytes& raw = client->raw_received();
        EXPECT_GT(raw.size(), client->http_head().size());
    }
    EXPECT_EQ(server_->count_log("Obfs decode failed"), 0u) << server_->log();
}

// Later writes pass unchanged: the answer shows once on the wire, and bytes that
// the client sends after its request head reach the target untouched.
TEST_F(ObfsServer, BulkTransferBothWaysCarriesTheAnswerOnce) {
    TargetServer echo;
    ASSERT_TRUE(echo.ok());
    auto client = open();
    ASSERT_TRUE(client->send(dk_test::connect_request(kConnect, "127.0.0.1", echo.port())));

    std::string received_hash;
    uint64_t received = 0;
    {
        PatternSender sender(*client, 3, kBulk, /*eof_after=*/true);
        const Bytes status = client->recv_exact(1);
        EXPECT_EQ(status, Bytes{0});
        if (status == Bytes{0}) received_hash = receive_hash(*client, kBulk, &received, 60000);
    }
    const std::string expected = pattern_hash(3, kBulk);
    EXPECT_EQ(received, kBulk);
    EXPECT_EQ(received_hash, expected);
    EXPECT_TRUE(client->wait_closed());
    ASSERT_TRUE(echo.wait_closed(0));
    EXPECT_EQ(echo.received(), kBulk);
    EXPECT_EQ(echo.connection(0)->hash, expected);

    expect_upgrade_head(*client);
    const Bytes& raw = client->raw_received();
    EXPECT_GT(raw.size(), kBulk);
    EXPECT_EQ(count_text(raw, "HTTP/1.1"), 1u);
    EXPECT_EQ(count_text(raw, "Sec-WebSocket-Accept"), 1u);
}

// The whole request head must come in the first read; anything else ends the tunnel
// before it answers.
TEST_F(ObfsServer, FirstReadWithoutBlankLineClosesTheTunnel) {
    struct Case {
        const char* name;
        std::string_view first_read;  // empty: a sealed ping without any request head
    };
    static constexpr Case kCases[] = {
        {"head without the blank line", "GET /chat HTTP/1.1\r\nHost: example.com\r\n"},
        {"cut inside the blank line", "GET /chat HTTP/1.1\r\nHost: example.com\r\n\r"},
        {"shorter than the blank line", "GE"},
        {"no request head at all", ""},
    };
    size_t failures = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TunnelClient> client = open(/*http_obfs=*/false);
        if (c.first_read.empty()) {
            ASSERT_TRUE(client->send(dk_test::ping_request()));
        } else {
            ASSERT_TRUE(client->send_raw(dk_test::bytes_of(c.first_read)));
        }
        EXPECT_TRUE(server_->wait_for_log(std::string(kDecodeFailed), 5000, ++failures)) << server_->log();
        EXPECT_TRUE(client->wait_closed());
        EXPECT_TRUE(client->raw_received().empty());
    }
    EXPECT_EQ(server_->count_log("New connection from: 127.0.0.1"), std::size(kCases));
}

// The version and the accept value are drawn once per process (again after a draw
// of minor 0); the date is each answer's own.
TEST_F(ObfsServer, TunnelsShareServerAndAcceptButDateTheirOwnAnswers) {
    constexpr int kTunnels = 3;
    std::vector<UpgradeHead> heads;
    for (int i = 0; i < kTunnels; ++i) {
        SCOPED_TRACE(i);
        heads.push_back(expect_upgrade_head(*ping()));
    }
    auto first = std::find_if(heads.begin(), heads.end(), [](const UpgradeHead& h) { return h.minor != 0; });
    ASSERT_LT(first - heads.begin(), kTunnels - 1) << "no two answers after a non-zero draw";
    for (auto head = first + 1; head != heads.end(); ++head) {
        EXPECT_EQ(head->server, first->server);
        EXPECT_EQ(head->accept, first->accept);
    }
    EXPECT_EQ(server_->count_log("DK_COMMAND_PING"), static_cast<size_t>(kTunnels)) << server_->log();
}

// Python's http.client reads the answer as a 101 with its five headers, ending where
// the sealed stream starts; its date parser reads the Date line.
TEST_F(ObfsServer, UpgradeAnswerParsesWithPythonHttpClient) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";

    auto client = ping();
    const Bytes& raw = client->raw_received();
    ASSERT_FALSE(client->http_head().empty());

    char dir_template[] = "/tmp/dk_obfs_head_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir = dir_template;
    const std::filesystem::path wire_path = dir / "wire.bin";
    const std::filesystem::path script_path = dir / "parse.py";
    std::ofstream(wire_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    std::ofstream(script_path) << R"(import base64, email.utils, http.client, io, sys

class Wire:
    def __init__(self, data):
        self.data = data
    def makefile(self, *args, **kwargs):
        return io.BytesIO(self.data)

with open(sys.argv[1], 'rb') as f:
    response = http.client.HTTPResponse(Wire(f.read()))
response.begin()
print('head_length', response.fp.tell(), sep='\t')
print('status', response.status, sep='\t')
print('reason', response.reason, sep='\t')
print('version', response.version, sep='\t')
print('headers', len(response.getheaders()), sep='\t')
for name, value in response.getheaders():
    print('header ' + name, value, sep='\t')
print('date', int(email.utils.parsedate_to_datetime(response.getheader('Date')).timestamp()), sep='\t')
print('accept_bytes', len(base64.b64decode(response.getheader('Sec-WebSocket-Accept'), validate=True)), sep='\t')
)";

    const std::string command = "timeout 30 python3 '" + script_path.string() + "' '" + wire_path.string() + "' 2>&1";
    std::string output;
    int status = -1;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        status = pclose(pipe);
    }
    std::filesystem::remove_all(dir);
    ASSERT_EQ(status, 0) << output;

    std::map<std::string, std::string> parsed;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        size_t tab = line.find('\t');
        if (tab != std::string::npos) parsed[line.substr(0, tab)] = line.substr(tab + 1);
    }
    const UpgradeHead head = expect_upgrade_head(*client);
    EXPECT_EQ(parsed["head_length"], std::to_string(client->http_head().size())) << output;
    EXPECT_EQ(parsed["status"], "101") << output;
    EXPECT_EQ(parsed["reason"], "Switching Protocols") << output;
    EXPECT_EQ(parsed["version"], "11") << output;
    EXPECT_EQ(parsed["headers"], "5") << output;
    EXPECT_EQ(parsed["header Server"], head.server) << output;
    EXPECT_EQ(parsed["header Date"], head.date) << output;
    EXPECT_EQ(parsed["header Upgrade"], "websocket") << output;
    EXPECT_EQ(parsed["header Connection"], "Upgrade") << output;
    EXPECT_EQ(parsed["header Sec-WebSocket-Accept"], head.accept) << output;
    EXPECT_EQ(parsed["accept_bytes"], "16") << output;
    std::optional<time_t> when = parse_date(head.date);
    ASSERT_TRUE(when);
    EXPECT_EQ(parsed["date"], std::to_string(*when)) << output;
}

}  // namespace
