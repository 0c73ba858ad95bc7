// Client input against the real server: what each kind of bad input costs (only
// its own tunnel), how requests are read from decrypted batches, and how the
// end-of-stream chunk mixes with data in one read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/targets.h"
#include "support/test_client.h"

namespace {

using dk_test::Bytes;
using dk_test::ServerProcess;
using dk_test::TunnelClient;

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sends `wire` cut at the given offsets. The pause lets each piece reach the server
// as a read of its own; there is nothing on our side to wait for instead.
bool send_in_pieces(TunnelClient& client, const Bytes& wire, const std::vector<size_t>& cuts) {
    size_t from = 0;
    for (size_t cut : cuts) {
        if (!client.send_raw({wire.data() + from, cut - from})) return false;
        from = cut;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return client.send_raw({wire.data() + from, wire.size() - from});
}

struct BadInput {
    std::string name;
    std::string psk;                                   // empty: the server's
    std::function<bool(TunnelClient&, uint16_t)> act;  // sends (and maybe leaves)
    std::string log_line;
    bool client_leaves = false;  // the client goes away itself: no close to wait for
};

std::vector<BadInput> bad_inputs() {
    std::vector<BadInput> cases = {
        {"garbage instead of a salt", "", [](TunnelClient& c, uint16_t) { return c.send_raw(Bytes(64, 0xab)); },
         "Decryption failed, from: 127.0.0.1"},
        {"wrong PSK", "another-psk-000", [](TunnelClient& c, uint16_t) { return c.send(dk_test::ping_request()); },
         "Decryption failed, from: 127.0.0.1"},
        {"flipped bit in a later chunk", "",
         [](TunnelClient& c, uint16_t) {
             // A UDP association keeps the tunnel open for a later chunk; its ready byte comes first.
             if (!c.send(dk_test::udp_request())) return false;
             if (c.recv_exact(1) != Bytes{0}) return false;
             Bytes later = c.seal(dk_test::bytes_of("a later chunk"));
             later[later.size() - 3] ^= 0x10;
             return c.send_raw(later);
         },
         "Decryption failed, from: 127.0.0.1"},
        {"replayed salt", "",
         [](TunnelClient& c, uint16_t port) {
             static constexpr uint8_t kSalt[DK_SALT_SIZE] = {'r', 'e', 'p', 'l', 'a', 'y', 'e', 'd',
                                                             '-', 's', 'a', 'l', 't', '-', '0', '1'};
             TunnelClient first;
             first.use_salt(kSalt);
             if (!first.connect(port) || !first.send(dk_test::ping_request())) return false;
             if (first.recv_all_until_close() != Bytes{1}) return false;
             c.use_salt(kSalt);
             return c.send(dk_test::ping_request());
         },
         "Duplicated salt detected, from: 127.0.0.1"},
        {"two-byte request", "",
         [](TunnelClient& c, uint16_t) {
             return c.send(Bytes{1, 0});
         },
         "Invalid request"},
        {"connect batch ending before the host length, U = 0", "",
         [](TunnelClient& c, uint16_t) {
             return c.send(Bytes{1, 1, 0});
         },
         "Invalid request"},
        {"connect batch ending before the host length, U = 2", "",
         [](TunnelClient& c, uint16_t) {
             return c.send(Bytes{1, 5, 2, 'u', 'v'});
         },
         "Invalid request"},
        {"client id cut short", "",
         [](TunnelClient& c, uint16_t) {
             return c.send(Bytes{1, 1, 9, 'u'});
         },
         "Invalid request"},
        {"first batch ending inside the host", "",
         [](TunnelClient& c, uint16_t) {
             Bytes request = dk_test::connect_request(1, "example.com", 80, "me");
             request.resize(request.size() - 5);
             return c.send(request);
         },
         "Invalid request"},
        {"version 2", "",
         [](TunnelClient& c, uint16_t) {
             return c.send(Bytes{2, 0, 0});
         },
         "Invalid protocol version: 2"},
        {"end-of-stream chunk before any request", "", [](TunnelClient& c, uint16_t) { return c.send_eof(); },
         "Recevie client EOF before command, abort"},
        {"client vanishing mid-chunk", "",
         [](TunnelClient& c, uint16_t) {
             Bytes wire = c.seal(dk_test::ping_request());
             bool sent = c.send_raw({wire.data(), DK_SALT_SIZE + 10});
             c.reset();
             return sent;
         },
         "Incoming socket read error: ", true},
        {"client leaving without a word", "",
         [](TunnelClient& c, uint16_t) {
             c.close();
             return true;
         },
         "Incoming socket read error: EOF", true},
    };
    for (uint8_t command : {2, 3, 4, 7, 8, 255}) {
        cases.push_back({"unknown command " + std::to_string(command), "",
                         [command](TunnelClient& c, uint16_t) {
                             return c.send(Bytes{1, command, 1, 'u'});
                         },
                         "Unknown command: " + std::to_string(command)});
    }
    return cases;
}

// Each bad input ends its own tunnel with its own line and no reply; the server goes
// on serving, and nothing of the ended tunnels is left behind.
TEST(ClientInput, BadInputEndsOnlyItsTunnel) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    TunnelClient bystander;
    ASSERT_TRUE(bystander.connect(server.port()));

    for (const auto& c : bad_inputs()) {
        SCOPED_TRACE(c.name);
        const size_t before = server.count_log(c.log_line);
        TunnelClient client(c.psk.empty() ? "test-psk-0123456789" : c.psk);
        ASSERT_TRUE(client.connect(server.port()));
        EXPECT_TRUE(c.act(client, server.port()));
        EXPECT_TRUE(server.wait_for_log(c.log_line, 5000, before + 1)) << server.log().substr(0, 20000);
        if (!c.client_leaves) {
            EXPECT_TRUE(client.wait_closed(5000));
            EXPECT_TRUE(client.recv_all_until_close(0).empty());
        }
    }

    // A tunnel opened before all this is still served.
    ASSERT_TRUE(bystander.send(dk_test::ping_request()));
    EXPECT_EQ(bystander.recv_all_until_close(5000), Bytes{1});
    EXPECT_TRUE(server.leak_check()) << server.log().substr(0, 20000);
}

// However the client's bytes are cut on the wire, the chunk is opened once whole.
TEST(ClientInput, RequestCutAcrossReadsIsServedOnceItsChunkIsWhole) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    std::vector<size_t> bytewise;
    for (size_t i = 1; i < DK_SALT_SIZE + DK_SEALED_HEADER_SIZE + 2; ++i) bytewise.push_back(i);
    const struct {
        const char* name;
        std::vector<size_t> cuts;
    } kCases[] = {
        {"whole", {}},
        {"inside the salt", {7}},
        {"right after the salt", {DK_SALT_SIZE}},
        {"inside the sealed header", {DK_SALT_SIZE + 10}},
        {"right after the sealed header", {DK_SALT_SIZE + DK_SEALED_HEADER_SIZE}},
        {"one byte at a time through the header", bytewise},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TunnelClient client;
        ASSERT_TRUE(client.connect(server.port()));
        Bytes wire = client.seal(dk_test::ping_request());
        ASSERT_TRUE(send_in_pieces(client, wire, c.cuts));
        EXPECT_EQ(client.recv_all_until_close(5000), Bytes{1});
    }
    EXPECT_EQ(server.count_log("Invalid request"), 0u);
    EXPECT_EQ(server.count_log("Decryption failed"), 0u);
}

// Where the end-of-stream chunk stands among the chunks of one read decides what
// the server does with it and with the rest of the read.
TEST(ClientInput, EndOfStreamChunkIsActedOnWhereItStandsInTheRead) {
    enum class ending { closed, end_of_stream };
    const struct {
        const char* name;
        // The whole read, sealed by `client`; `target` is a loopback target's port.
        std::function<Bytes(TunnelClient& client, uint16_t target)> wire;
        Bytes answer;   // what the client receives first
        ending then;    // and then: the connection closes, or the server's end-of-stream chunk
        std::string target_gets;  // "": the target is not used
        std::vector<std::string> logged;
        std::vector<std::string> not_logged;
    } kCases[] = {
        // Behind a request: the request is carried out with it.
        {"behind a ping",
         [](TunnelClient& c, uint16_t) {
             Bytes wire = c.seal(dk_test::ping_request());  // sealing order is wire order
             return concat(wire, c.seal({}));
         },
         Bytes{1},
         ending::closed,
         "",
         {"Zero chunk with data"},
         {"Recevie client EOF before command"}},
        // Before the request: acted on first, it ends the tunnel before the request
        // is looked at.
        {"before a ping",
         [](TunnelClient& c, uint16_t) {
             Bytes wire = c.seal({});
             return concat(wire, c.seal(dk_test::ping_request()));
         },
         Bytes{},
         ending::closed,
         "",
         {"Data after zero trunk", "Recevie client EOF before command, abort"},
         {"DK_COMMAND_PING"}},
        // Between a request's payload and more bytes: the bytes behind it are taken on
        // their own turn, still as payload of the request (the tunnel is not back in
        // INIT yet).
        {"between payload and more payload",
         [](TunnelClient& c, uint16_t target) {
             Bytes request = dk_test::connect_request(5, "127.0.0.1", target, "", dk_test::bytes_of("hello"));
             Bytes wire = c.seal(request);
             wire = concat(wire, c.seal({}));
             return concat(wire, c.seal(dk_test::bytes_of("more")));
         },
         Bytes{'\0', 'w', 'o', 'r', 'l', 'd'},
         ending::end_of_stream,
         "hellomore",
         {"data_after_zero_chunk"},
         {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        dk_test::TargetOptions target_options;
        target_options.mode = dk_test::TargetMode::answer_then_close;
        target_options.answer = dk_test::bytes_of("world");
        target_options.answer_after_eof = true;
        dk_test::TargetServer target(target_options);
        ASSERT_TRUE(target.ok());
        ServerProcess server;
        ASSERT_TRUE(server.start()) << server.log();
        TunnelClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send_raw(c.wire(client, target.port())));

        if (c.then == ending::closed) {
            EXPECT_EQ(client.recv_all_until_close(10000), c.answer);
            if (c.answer.empty()) {
                EXPECT_TRUE(client.raw_received().empty()) << "not even a salt";
            }
        } else {
            EXPECT_EQ(client.recv_exact(c.answer.size(), 10000), c.answer);
            EXPECT_TRUE(client.recv_eof(10000));
        }
        if (!c.target_gets.empty()) {
            ASSERT_TRUE(target.wait_closed(0, 10000));
            auto connection = target.connection(0);
            ASSERT_NE(connection, nullptr);
            std::lock_guard<std::mutex> lock(connection->mutex);
            EXPECT_EQ(dk_test::text_of(connection->data), c.target_gets);
        }
        for (const auto& line : c.logged) EXPECT_TRUE(server.wait_for_log(line)) << line << "\n" << server.log();
        for (const auto& line : c.not_logged) EXPECT_EQ(server.count_log(line), 0u) << line;
        EXPECT_TRUE(server.leak_check()) << server.log();
    }
}

// With the HTTP disguise, a first read without a request head ends the tunnel; one
// with it is served and answered behind the upgrade response.
TEST(ClientInput, DisguisedServerRefusesUndisguisedClient) {
    dk_test::ServerOptions options;
    options.obfs = "http";
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();

    TunnelClient plain;
    ASSERT_TRUE(plain.connect(server.port()));
    ASSERT_TRUE(plain.send(dk_test::ping_request()));
    EXPECT_TRUE(plain.wait_closed(5000));
    EXPECT_TRUE(plain.raw_received().empty());
    EXPECT_TRUE(server.wait_for_log("<WARN> Obfs decode failed, from: 127.0.0.1")) << server.log();

    TunnelClient disguised("test-psk-0123456789", true);
    ASSERT_TRUE(disguised.connect(server.port()));
    ASSERT_TRUE(disguised.send(dk_test::ping_request()));
    EXPECT_EQ(disguised.recv_all_until_close(5000), Bytes{1});
    EXPECT_EQ(disguised.http_head().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << disguised.http_head();
    EXPECT_TRUE(server.leak_check()) << server.log();
}

}  // namespace
