// The client's DNS forwarder end to end: dig asks the real drelk-client, whose
// queries go through the real drelk-server to the tests' own DNS server, which is
// the only one that knows the names. Skipped where dig is not installed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client_process.h"
#include "support/dns_server.h"
#include "support/server_process.h"

namespace dk_test {
namespace {

constexpr const char* kDig = "/usr/bin/dig";
constexpr const char* kInside = "inside.drelk.test";  // known to the server's DNS only
constexpr const char* kInsideTcp = "tcp.inside.drelk.test";
constexpr const char* kBig = "big.drelk.test";        // an answer too long for 512 bytes
constexpr const char* kQuiet = "quiet.drelk.test";    // never answered
constexpr uint16_t kTypeA = 1;

std::vector<std::string> many_addresses(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("10.9.0." + std::to_string(i + 1));
    return out;
}

class DnsForwarderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kDig, X_OK) != 0) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
        ASSERT_TRUE(dns_.ok());
        dns_.set(kInside, DnsRecord{DnsMode::answer, {"10.1.2.3"}, {}});
        dns_.set(kInsideTcp, DnsRecord{DnsMode::answer, {"10.1.2.3"}, {}});
        dns_.set(kBig, DnsRecord{DnsMode::answer, many_addresses(40), {}});
        dns_.set(kQuiet, DnsRecord{DnsMode::silent, {}, {}});
        ServerOptions server_options;
        server_options.nameserver = dns_.address();
        server_ = std::make_unique<ServerProcess>(server_options);
        ASSERT_TRUE(server_->start()) << server_->log();
    }

    // Starts the client with its forwarder on 127.0.0.1, a port the system picks,
    // and `extra` lines; false when it did not say where it listens.
    bool start_client(const std::vector<std::string>& extra = {}) {
        ClientOptions options;
        options.server = "127.0.0.1:" + std::to_string(server_->port());
        options.extra = {"dns = 127.0.0.1:0", "dns_upstream = " + dns_.csv()};
        options.extra.insert(options.extra.end(), extra.begin(), extra.end());
        client_ = std::make_unique<ClientProcess>(options);
        const std::string line = "DNS forwarder listening on 127.0.0.1:";
        if (!client_->start() || !client_->wait_for_log(line)) return false;
        const std::string text = client_->log();
        port_ = static_cast<uint16_t>(std::atoi(text.c_str() + text.find(line) + line.size()));
        return port_ != 0;
    }

    // dig's whole output for one question to the forwarder.
    std::string dig(const std::string& name, const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = {"@127.0.0.1", "-p", std::to_string(port_), name, "A", "+tries=1", "+time=10"};
        args.insert(args.end(), options.begin(), options.end());
        return run_program(kDig, args, 30000).out;
    }

    DnsServer dns_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<ClientProcess> client_;
    uint16_t port_ = 0;
};

// dig's answer section: the A records' addresses, in order.
std::vector<std::string> answer_addresses(const std::string& out) {
    std::vector<std::string> addresses;
    size_t at = out.find(";; ANSWER SECTION:");
    if (at == std::string::npos) return addresses;
    for (at = out.find('\n', at); at != std::string::npos && at + 1 < out.size(); at = out.find('\n', at + 1)) {
        const size_t end = out.find('\n', at + 1);
        const std::string line = out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        if (line.empty()) break;
        const size_t tab = line.find_last_of(" \t");
        addresses.push_back(line.substr(tab + 1));
    }
    return addresses;
}

TEST_F(DnsForwarderTest, AnswersOverUdpAndTcpThroughTheTunnel) {
    ASSERT_TRUE(start_client()) << (client_ ? client_->log() : "");
    static const struct {
        const char* name;
        const char* question;
        bool tcp;
    } kCases[] = {{"UDP", kInside, false}, {"TCP", kInsideTcp, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const int tcp_before = dns_.tcp_queries();
        const std::string out = dig(c.question, c.tcp ? std::vector<std::string>{"+tcp"} : std::vector<std::string>{});
        EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
        EXPECT_EQ(answer_addresses(out), std::vector<std::string>{"10.1.2.3"}) << out;
        EXPECT_EQ(dns_.queries_for(c.question, kTypeA), 1);
        EXPECT_EQ(dns_.tcp_queries() - tcp_before, c.tcp ? 1 : 0);
    }
    // The server, not the client, asked: UDP on the association, TCP on a connect.
    EXPECT_EQ(server_->count_log("-> " + dns_.csv()), 1u) << server_->log();
    EXPECT_EQ(client_->count_log("answered via tunnel"), 2u) << client_->log();
    EXPECT_TRUE(client_->leak_check()) << client_->log();
}

TEST_F(DnsForwarderTest, TruncatedUdpAnswerReachesDigWhichGetsItWholeOverTcp) {
    ASSERT_TRUE(start_client()) << (client_ ? client_->log() : "");
    const std::string out = dig(kBig);
    EXPECT_NE(out.find("Truncated, retrying in TCP mode"), std::string::npos) << out;
    EXPECT_EQ(answer_addresses(out), many_addresses(40)) << out;
    EXPECT_EQ(dns_.queries_for(kBig, kTypeA), 2);  // once over UDP, once over TCP
    EXPECT_EQ(dns_.tcp_queries(), 1);
    // The whole answer is cached now. An asker without EDNS takes only 512 bytes over
    // UDP: its question goes upstream and the answer comes truncated again; one that
    // takes more gets the whole answer from the cache over UDP.
    EXPECT_NE(dig(kBig, {"+noedns", "+ignore"}).find(" tc "), std::string::npos);
    EXPECT_EQ(dns_.queries_for(kBig, kTypeA), 3);
    const std::string cached = dig(kBig, {"+bufsize=1232", "+ignore"});
    EXPECT_EQ(answer_addresses(cached), many_addresses(40)) << cached;
    EXPECT_EQ(dns_.queries_for(kBig, kTypeA), 3);
    EXPECT_EQ(dns_.tcp_queries(), 1);
    EXPECT_TRUE(client_->leak_check()) << client_->log();
}

TEST_F(DnsForwarderTest, SecondQuestionIsAnsweredFromTheCache) {
    ASSERT_TRUE(start_client()) << (client_ ? client_->log() : "");
    for (const char* transport : {"+notcp", "+tcp"}) {
        SCOPED_TRACE(transport);
        const std::string out = dig(kInside, {transport});
        EXPECT_EQ(answer_addresses(out), std::vector<std::string>{"10.1.2.3"}) << out;
    }
    EXPECT_EQ(dns_.queries_for(kInside, kTypeA), 1);
    EXPECT_EQ(client_->count_log("answered from the cache"), 1u) << client_->log();
    EXPECT_TRUE(client_->leak_check()) << client_->log();
}

// One DNS question over UDP with the given id.
std::vector<uint8_t> question(uint16_t id, const std::string& name) {
    std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00,  // RD
                              0, 1, 0, 0, 0, 0, 0, 0};  // one question
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, kTypeA, 0, 1});  // root, type A, class IN
    return q;
}

TEST_F(DnsForwarderTest, QuestionsPastTheInFlightBoundGetServfailAtOnce) {
    ASSERT_TRUE(start_client({"dns_max_queries = 2", "dns_timeout = 2s"})) << (client_ ? client_->log() : "");
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Two unanswered questions fill the bound; the third is refused.
    for (uint16_t id : {101, 102, 103}) {
        const std::vector<uint8_t> q = question(id, kQuiet);
        ASSERT_EQ(sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(q.size()));
    }
    // Each gets SERVFAIL with its own id: 103 at the bound, 101 and 102 at their timeout.
    std::vector<uint16_t> ids;
    for (int i = 0; i < 3; ++i) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1) << client_->log();
        uint8_t answer[512];
        const ssize_t n = recv(fd, answer, sizeof answer, 0);
        ASSERT_GE(n, 12);
        EXPECT_EQ(answer[3] & 0x0f, 2);  // SERVFAIL
        ids.push_back(static_cast<uint16_t>(answer[0] << 8 | answer[1]));
    }
    close(fd);
    EXPECT_EQ(ids.front(), 103);
    EXPECT_EQ(client_->count_log("at their bound (2)"), 1u) << client_->log();
    EXPECT_EQ(dns_.queries_for(kQuiet, kTypeA), 2);
    // With the bound free again, a bystander is served.
    EXPECT_EQ(answer_addresses(dig(kInside)), std::vector<std::string>{"10.1.2.3"});
    EXPECT_TRUE(client_->leak_check()) << client_->log();
}

TEST_F(DnsForwarderTest, NamesOfDirectRulesGoToTheDirectResolverOverUdpAndTcp) {
    DnsServer lan;
    ASSERT_TRUE(lan.ok());
    const char* kPrinter = "printer.lan.drelk.test";
    lan.set(kPrinter, DnsRecord{DnsMode::answer, {"192.168.7.7"}, {}});
    ASSERT_TRUE(start_client({"rule = direct domain:lan.drelk.test", "dns_direct = " + lan.csv()}))
        << (client_ ? client_->log() : "");
    static const struct {
        const char* name;
        const char* type;  // one question per case: the second would come from the cache
        bool tcp;
    } kCases[] = {{"UDP", "A", false}, {"TCP", "AAAA", true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"@127.0.0.1", "-p", std::to_string(port_), kPrinter, c.type, "+tries=1",
                                         "+time=10"};
        if (c.tcp) args.push_back("+tcp");
        const std::string out = run_program(kDig, args, 30000).out;
        EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    }
    EXPECT_EQ(answer_addresses(dig(kPrinter, {"+notcp"})), std::vector<std::string>{"192.168.7.7"});
    EXPECT_EQ(lan.queries_for(kPrinter, kTypeA), 1);
    EXPECT_EQ(lan.queries_for(kPrinter, 28), 1);
    EXPECT_EQ(lan.tcp_queries(), 1);
    // Neither the server nor its resolver saw the name; other names still go through the tunnel.
    EXPECT_EQ(dns_.queries_for(kPrinter, kTypeA) + dns_.queries_for(kPrinter, 28), 0);
    EXPECT_EQ(server_->count_log("-> " + lan.csv()), 0u) << server_->log();
    EXPECT_EQ(client_->count_log("answered via direct"), 2u) << client_->log();
    EXPECT_EQ(answer_addresses(dig(kInside)), std::vector<std::string>{"10.1.2.3"});
    EXPECT_EQ(dns_.queries_for(kInside, kTypeA), 1);
    EXPECT_TRUE(client_->leak_check()) << client_->log();
}

int connect_tcp(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what arrives within `timeout_ms` (bounded), until `want` bytes or the end.
std::vector<uint8_t> read_some(int fd, size_t want, int timeout_ms) {
    std::vector<uint8_t> in;
    while (in.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) break;
        uint8_t buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        in.insert(in.end(), buffer, buffer + n);
    }
    return in;
}

TEST_F(DnsForwarderTest, TcpClientsPastTheirBoundAreClosedWhileOthersAreServed) {
    ASSERT_TRUE(start_client()) << (client_ ? client_->log() : "");
    std::vector<int> fds;
    for (int i = 0; i < 128; ++i) {
        fds.push_back(connect_tcp(port_));
        ASSERT_GE(fds.back(), 0);
    }
    // One more: accepted and closed at once, without a byte.
    const int extra = connect_tcp(port_);
    ASSERT_GE(extra, 0);
    pollfd p{extra, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    char byte;
    EXPECT_EQ(recv(extra, &byte, 1, 0), 0);  // the end of stream
    close(extra);
    EXPECT_TRUE(client_->wait_for_log("DNS clients over TCP at their bound (128)")) << client_->log();
    // The first connection still asks and gets its answer, with its own id.
    std::vector<uint8_t> framed = question(0x4242, kInside);
    framed.insert(framed.begin(), {0, static_cast<uint8_t>(framed.size())});
    ASSERT_EQ(send(fds.front(), framed.data(), framed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(framed.size()));
    const std::vector<uint8_t> answer = read_some(fds.front(), 2 + 12, 20000);
    ASSERT_GE(answer.size(), 2u + 12u);
    EXPECT_EQ(answer[2] << 8 | answer[3], 0x4242);
    EXPECT_EQ(answer[5] & 0x0f, 0);  // NOERROR
    for (int fd : fds) close(fd);
    EXPECT_TRUE(client_->leak_check()) << client_->log();
}

// An asker over TCP that pipelines questions and never reads: once the answers
// it leaves unread pass the connection's bound, the forwarder closes it, and what
// the client holds stays bounded; other askers are served meanwhile.
TEST_F(DnsForwarderTest, TcpAskerThatDoesNotReadIsClosedAtItsBound) {
    ASSERT_TRUE(start_client()) << (client_ ? client_->log() : "");
    // Answered once through the tunnel; every later copy comes from the cache (about
    // 700 bytes each, 40 addresses). Without EDNS, as the questions below ask.
    ASSERT_EQ(answer_addresses(dig(kBig, {"+tcp", "+noedns"})), many_addresses(40));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const uint64_t rss_before = client_->rss_kib();
    // 16,000 answers, about 11 MB: more than the kernel buffers on loopback
    // (tcp_wmem's 4 MiB at most) and the bound together.
    std::vector<uint8_t> batch;
    for (int i = 0; i < 16000; ++i) {
        std::vector<uint8_t> q = question(static_cast<uint16_t>(i), kBig);
        batch.push_back(static_cast<uint8_t>(q.size() >> 8));
        batch.push_back(static_cast<uint8_t>(q.size()));
        batch.insert(batch.end(), q.begin(), q.end());
    }
    // The forwarder stops reading at its bound, so the send may stall: bounded in time.
    size_t sent = 0;
    for (int turns = 0; sent < batch.size() && turns < 2000; ++turns) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 50) != 1) {
            if (client_->count_log("does not read its answers") > 0) break;
            continue;
        }
        const ssize_t n = send(fd, batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    EXPECT_TRUE(client_->wait_for_log("<WARN> A DNS client over TCP does not read its answers: closing it", 20000))
        << "sent " << sent << " of " << batch.size();
#ifndef DK_SANITIZE_BUILD
    // AddressSanitizer keeps freed blocks in quarantine: its RSS says nothing here.
    EXPECT_LT(client_->rss_kib(), rss_before + 8 * 1024) << "KiB before: " << rss_before;
#else
    (void)rss_before;
#endif
    // Meanwhile another asker is served, over UDP and over TCP.
    EXPECT_EQ(answer_addresses(dig(kInside)), std::vector<std::string>{"10.1.2.3"});
    EXPECT_EQ(answer_addresses(dig(kInside, {"+tcp"})), std::vector<std::string>{"10.1.2.3"});
    // The connection ends: what was queued is dropped with it.
    bool ended = false;
    for (int turns = 0; turns < 2000 && !ended; ++turns) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        uint8_t block[65536];
        ended = recv(fd, block, sizeof block, 0) <= 0;
    }
    EXPECT_TRUE(ended);
    close(fd);
    EXPECT_TRUE(client_->leak_check()) << client_->log().substr(0, 20000);
}

TEST(DnsForwarderConfig, RefusedWithoutTheResolversItNeeds) {
    static const struct {
        const char* name;
        std::vector<std::string> lines;
        const char* error;
    } kCases[] = {
        {"no upstream", {"dns = 127.0.0.1:0"}, "Parameter 'dns_upstream' must be provided with 'dns'."},
        {"direct rules without dns_direct",
         {"dns = 127.0.0.1:0", "dns_upstream = 127.0.0.1:53", "rule = direct domain:lan"},
         "Parameter 'dns_direct' must be provided with 'dns' when rules say direct."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ClientOptions options;
        options.extra = c.lines;
        ClientProcess client(options);
        EXPECT_FALSE(client.start());
        EXPECT_TRUE(client.wait_for_log(c.error)) << client.log();
    }
}

}  // namespace
}  // namespace dk_test
