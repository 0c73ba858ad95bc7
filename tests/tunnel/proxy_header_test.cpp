// The PROXY header on the listener, against the real binary: it comes before the
// disguise and the salt, however it is cut; its source is the client's address in
// the log and towards the fallback; a bad or missing header, or a peer outside
// proxy_protocol_from, ends the connection with no probe reaction.
#include "probe_support.h"
#include "proxy/proxy_protocol.h"

namespace {

using namespace dk_probe_test;

// 192.0.2.7:1234 -> 10.0.0.1:8080 in each form.
const std::string kV1Header = "PROXY TCP4 192.0.2.7 10.0.0.1 1234 8080\r\n";
const Bytes kV2Header = {
    0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A,  // signature
    0x21,                                                                    // version 2, PROXY
    0x11,                                                                    // TCP over IPv4
    0x00, 0x0F,                                                              // 15 bytes follow
    192,  0,    2,    7,                                                     // source
    10,   0,    0,    1,                                                     // destination
    0x04, 0xD2,                                                              // source port 1234
    0x1F, 0x90,                                                              // destination port 8080
    0x04, 0x00, 0x00,                                                        // a NOOP TLV, skipped
};
const Bytes kV2Local = {
    0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A,  // signature
    0x20,                                                                    // version 2, LOCAL
    0x00,                                                                    // no address
    0x00, 0x00,                                                              // nothing follows
};

std::string proxy_config(const std::string& version, const std::string& from = "127.0.0.1") {
    return "proxy_protocol = " + version + "\nproxy_protocol_from = " + from + "\n";
}

// Sends `bytes` in `pieces` writes (1: at once; 0: a byte at a time), pausing
// between them so that the server reads them apart.
bool send_in_pieces(TunnelClient& client, const Bytes& bytes, size_t pieces) {
    const size_t step = pieces == 0 ? 1 : (bytes.size() + pieces - 1) / pieces;
    for (size_t at = 0; at < bytes.size(); at += step) {
        const size_t n = std::min(step, bytes.size() - at);
        if (!client.send_raw(std::span<const uint8_t>(bytes.data() + at, n))) return false;
        if (at + n < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return true;
}

// A client behind each form of header, sent whole together with its first chunk
// or cut into pieces, is served, and logged under the address the header gave.
TEST(ProxyHeaderTest, ClientBehindAHeaderIsServedAndLoggedByItsAddress) {
    struct Case {
        const char* name;
        const char* version;
        Bytes header;
        size_t pieces;  // 1: with the first chunk in one write; 0: a byte at a time
        const char* obfs;
        const char* logged;
    };
    const Case kCases[] = {
        {"v1 whole", "v1", bytes_of(kV1Header), 1, "off", "192.0.2.7"},
        {"v1 in three pieces", "v1", bytes_of(kV1Header), 3, "off", "192.0.2.7"},
        {"v2 whole", "v2", kV2Header, 1, "off", "192.0.2.7"},
        {"v2 a byte at a time", "v2", kV2Header, 0, "off", "192.0.2.7"},
        {"any reading v1", "any", bytes_of(kV1Header), 1, "off", "192.0.2.7"},
        {"any reading v2", "any", kV2Header, 1, "off", "192.0.2.7"},
        {"v2 before the HTTP disguise", "v2", kV2Header, 1, "http", "192.0.2.7"},
        {"v2 LOCAL: the connection's own address", "v2", kV2Local, 1, "off", "127.0.0.1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ServerProcess server(options_for(c.obfs, proxy_config(c.version)));
        ASSERT_TRUE(server.start()) << server.log();
        EXPECT_EQ(server.count_log("Connections start with a PROXY header"), 1u);
        TunnelClient client("test-psk-0123456789", std::string(c.obfs) == "http");
        ASSERT_TRUE(client.connect(server.port()));
        Bytes wire = c.header;
        const Bytes sealed = client.seal(dk_test::ping_request());
        if (c.pieces == 1) {
            wire.insert(wire.end(), sealed.begin(), sealed.end());
            ASSERT_TRUE(client.send_raw(wire));
        } else {
            ASSERT_TRUE(send_in_pieces(client, wire, c.pieces));
            ASSERT_TRUE(client.send_raw(sealed));
        }
        EXPECT_EQ(client.recv_exact(1, 10000), Bytes{1}) << server.log();
        EXPECT_EQ(server.count_log(std::string("<INFO> New connection from: ") + c.logged), 1u) << server.log();
        EXPECT_EQ(server.count_log("New connection from"), 1u);
        EXPECT_TRUE(server.leak_check());
    }
}

// A header that is malformed, or missing before the handshake deadline, ends the
// connection with a WARN; the fallback is never contacted.
TEST(ProxyHeaderTest, BadOrMissingHeaderClosesWithoutAProbeReaction) {
    TargetOptions target;
    target.mode = TargetMode::sink;
    TargetServer recorder(target);
    ASSERT_TRUE(recorder.ok());
    ServerProcess server(options_for("off", proxy_config("v1") + fallback_config(recorder.port())));
    ASSERT_TRUE(server.start()) << server.log();

    struct Case {
        const char* name;
        Bytes wire;
        const char* warning;
    };
    const Case kCases[] = {
        {"bad address", bytes_of("PROXY TCP4 192.0.2.999 10.0.0.1 1234 8080\r\nxyz"), "Malformed PROXY header"},
        {"v2 where v1 is expected", kV2Header, "Malformed PROXY header"},
        {"client bytes with no header", random_bytes(64, 3), "Malformed PROXY header"},
        {"a line with no end", bytes_of("PROXY UNKNOWN " + std::string(120, 'x')), "Malformed PROXY header"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const size_t before = server.count_log(c.warning);
        const int fd = send_probe(server.port(), c.wire);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(peer_ended(fd, 5000));
        close(fd);
        EXPECT_EQ(server.count_log(c.warning), before + 1) << server.log();
    }
    // Nothing at all: the handshake deadline (10 s and the jitter) ends it.
    const int silent = send_probe(server.port(), {});
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(peer_ended(silent, 20000));
    close(silent);
    EXPECT_EQ(server.count_log("<WARN> No PROXY header before the handshake deadline, from: 127.0.0.1"), 1u);

    EXPECT_EQ(recorder.accepted(), 0);
    EXPECT_EQ(server.count_log("Handing over to the fallback"), 0u);
    EXPECT_EQ(server.count_log("Draining"), 0u);
    EXPECT_EQ(server.count_log("New connection from"), 0u);
    EXPECT_TRUE(server.leak_check());
}

// A connection from outside proxy_protocol_from is closed before anything of it is
// read: a valid header and a genuine client's request get no answer and no tunnel.
TEST(ProxyHeaderTest, PeerOutsideProxyProtocolFromIsRefused) {
    ServerProcess server(options_for("off", proxy_config("v1", "10.0.0.0/8, 2001:db8::/32")));
    ASSERT_TRUE(server.start()) << server.log();
    TunnelClient client;
    ASSERT_TRUE(client.connect(server.port()));
    Bytes wire = bytes_of(kV1Header);
    const Bytes sealed = client.seal(dk_test::ping_request());
    wire.insert(wire.end(), sealed.begin(), sealed.end());
    (void)client.send_raw(wire);
    EXPECT_TRUE(client.wait_closed(5000));
    EXPECT_TRUE(client.recv_all_until_close(1000).empty());
    EXPECT_TRUE(server.wait_for_log("<WARN> Connection refused, not in proxy_protocol_from: 127.0.0.1:"));
    EXPECT_EQ(server.count_log("New connection from"), 0u);
    EXPECT_EQ(server.count_log("server_tunnel-"), 0u);
    EXPECT_TRUE(server.leak_check());
}

// A probe behind the balancer is logged, and handed to the fallback, under the
// address from the balancer's header, which the fallback's own header repeats.
TEST(ProxyHeaderTest, BalancersClientAddressGoesOnToTheFallback) {
    TargetOptions target;
    target.mode = TargetMode::sink;
    TargetServer recorder(target);
    ASSERT_TRUE(recorder.ok());
    ServerProcess server(options_for(
        "off", proxy_config("v2") + fallback_config(recorder.port()) + "fallback_proxy_protocol = v1\n"));
    ASSERT_TRUE(server.start()) << server.log();
    Bytes wire = kV2Header;
    const Bytes probe = random_bytes(64, 4);
    wire.insert(wire.end(), probe.begin(), probe.end());
    const int fd = send_probe(server.port(), wire);
    ASSERT_GE(fd, 0);
    Bytes expected = bytes_of(kV1Header);
    expected.insert(expected.end(), probe.begin(), probe.end());
    ASSERT_TRUE(recorder.wait_received(expected.size()));
    {
        auto connection = recorder.connection(0);
        std::lock_guard lock(connection->mutex);
        EXPECT_EQ(connection->data, expected);
    }
    EXPECT_EQ(server.count_log("<INFO> New connection from: 192.0.2.7"), 1u) << server.log();
    EXPECT_EQ(server.count_log("Decryption failed, from: 192.0.2.7"), 1u);
    EXPECT_EQ(server.count_log("Handing over to the fallback, from: 192.0.2.7"), 1u);
    close(fd);
    EXPECT_TRUE(server.leak_check());
}

TEST(ProxyHeaderTest, ProxyProtocolWithoutProxyProtocolFromDoesNotStart) {
    const std::string dir = std::filesystem::temp_directory_path() / ("dk-proxy-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream file(dir + "/drelk-server.conf");
        file << "[drelk-server]\nlisten = 127.0.0.1:" << dk_test::free_tcp_port()
             << "\npsk = test-psk-0123456789\nproxy_protocol = v2\n";
    }
    const dk_test::RunResult result = dk_test::run_binary({"-c", dir + "/drelk-server.conf"}, dir);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("<ERR> Parameter 'proxy_protocol_from' must be provided with proxy_protocol"),
              std::string::npos)
        << result.err;
}

}  // namespace
