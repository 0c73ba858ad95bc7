// key_threads: the server's keys derived off its loop. Tunnels from many clients at
// once, in the plain and the disguised stream, carry the same bytes as with every
// derivation on the loop; a client that leaves while its key is being derived
// costs nothing but its tunnel.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/targets.h"
#include "support/test_client.h"

namespace {

using dk_test::Bytes;
using dk_test::ServerOptions;
using dk_test::ServerProcess;
using dk_test::TargetMode;
using dk_test::TargetOptions;
using dk_test::TargetServer;
using dk_test::TunnelClient;

ServerOptions key_threads(const std::string& obfs, const std::string& threads = "2") {
    ServerOptions options;
    options.obfs = obfs;
    options.args = {"-l", "info"};
    options.extra_config = "key_threads = " + threads + "\n";
    return options;
}

// Echo tunnels from several threads at once, each carrying its own pattern both ways.
TEST(KeysOffLoop, ConcurrentTunnelsCarryTheirBytes) {
    for (const std::string obfs : {"", "http"}) {
        SCOPED_TRACE("obfs '" + obfs + "'");
        TargetOptions target_options;
        target_options.mode = TargetMode::echo;
        TargetServer target(target_options);
        ASSERT_TRUE(target.ok());
        ServerProcess server(key_threads(obfs));
        ASSERT_TRUE(server.start()) << server.log();
        EXPECT_TRUE(server.wait_for_log("<NOTIFY> Keys derived on 2 threads")) << server.log();

        constexpr int kThreads = 4;
        constexpr int kPerThread = 24;
        std::vector<int> carried(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    TunnelClient client("test-psk-0123456789", obfs == "http");
                    Bytes payload(1000 + 37 * i, static_cast<uint8_t>(t * 31 + i));
                    if (!client.connect(server.port()) ||
                        !client.send(dk_test::connect_request(1, "127.0.0.1", target.port(), "", payload))) {
                        continue;
                    }
                    const Bytes status = client.recv_exact(1);
                    carried[t] += status == Bytes{0} && client.recv_exact(payload.size()) == payload;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(carried[t], kPerThread) << "thread " << t;
        EXPECT_EQ(server.count_log("Decryption failed"), 0u) << server.log();
        EXPECT_TRUE(server.leak_check()) << server.log();
    }
}

// Clients that send their salt and first chunk and vanish at once, by reset or by
// close, many times over: each tunnel ends alone, later clients are served, and
// nothing leaks (the sanitizer build checks).
TEST(KeysOffLoop, ClientLeavingWhileItsKeyIsDerived) {
    ServerProcess server(key_threads(""));
    ASSERT_TRUE(server.start()) << server.log();
    for (int i = 0; i < 64; ++i) {
        TunnelClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send(dk_test::ping_request()));
        if (i % 2 == 0) client.reset(); else client.close();
    }
    TunnelClient after;
    ASSERT_TRUE(after.connect(server.port()));
    ASSERT_TRUE(after.send(dk_test::ping_request()));
    EXPECT_EQ(after.recv_all_until_close(), Bytes{1});
    EXPECT_TRUE(server.leak_check()) << server.log();
}

// A wrong key fails as it does on the loop: the same line, the same close.
TEST(KeysOffLoop, WrongKeyFailsAsOnTheLoop) {
    for (const std::string threads : {"0", "2"}) {
        SCOPED_TRACE("key_threads " + threads);
        ServerProcess server(key_threads("", threads));
        ASSERT_TRUE(server.start()) << server.log();
        TunnelClient client("another-psk-000");
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send(dk_test::ping_request()));
        EXPECT_TRUE(client.wait_closed());
        EXPECT_TRUE(server.wait_for_log("<WARN> Decryption failed, from: 127.0.0.1")) << server.log();
    }
}

}  // namespace
