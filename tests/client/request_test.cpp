// When a request whose tunnel failed before the server's status byte goes again:
// the rule (provably not acted on: resend; ambiguous: only what may run twice), and
// where it goes (the next server, or a fresh tunnel of the only one when the failed
// one was pooled).
#include "client/request.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <uv.h>

#include <string>

#include "client/config.h"
#include "client/servers.h"
#include "client/servers_internal.h"

namespace {

constexpr dk_client_tunnel_error kConnect = DK_CLIENT_TUNNEL_CONNECT_FAILED;
constexpr dk_client_tunnel_error kClosed = DK_CLIENT_TUNNEL_SERVER_CLOSED;
constexpr dk_client_tunnel_error kRead = DK_CLIENT_TUNNEL_READ_FAILED;
constexpr dk_client_tunnel_error kWrite = DK_CLIENT_TUNNEL_WRITE_FAILED;
constexpr dk_client_tunnel_error kDecrypt = DK_CLIENT_TUNNEL_DECRYPT_FAILED;
constexpr dk_client_tunnel_error kObfs = DK_CLIENT_TUNNEL_OBFS_FAILED;

constexpr dk_client_resend kNo = DK_CLIENT_RESEND_NO;
constexpr dk_client_resend kNotActed = DK_CLIENT_RESEND_NOT_ACTED;
constexpr dk_client_resend kRepeatable = DK_CLIENT_RESEND_REPEATABLE;

TEST(ClientRequest, ResendRule) {
    static constexpr struct {
        const char* name;
        dk_client_tunnel_error error;
        bool written;
        bool reused;
        dk_client_resend plain;       // a request that must not run twice (a POST, any session)
        dk_client_resend idempotent;  // a GET, PUT, ... on the HTTP port
    } kCases[] = {
        // Provably not acted on: every request goes again.
        {"pooled tunnel seen closed before the write", kClosed, false, true, kNotActed, kNotActed},
        {"pooled tunnel reset before the write", kRead, false, true, kNotActed, kNotActed},
        {"fresh tunnel closed while the first bytes were awaited", kClosed, false, false, kNotActed, kNotActed},
        {"connect failed", kConnect, true, false, kNotActed, kNotActed},
        {"first bytes do not decrypt (another key)", kDecrypt, true, false, kNotActed, kNotActed},
        {"no disguise head first", kObfs, true, false, kNotActed, kNotActed},
        // Ambiguous: the server may have delivered the request.
        {"fresh tunnel closed after the write", kClosed, true, false, kNo, kRepeatable},
        {"fresh tunnel reset after the write", kRead, true, false, kNo, kRepeatable},
        {"write failed", kWrite, true, false, kNo, kRepeatable},
        {"pooled tunnel closed after the write", kClosed, true, true, kNo, kRepeatable},
        {"pooled tunnel reset after the write", kRead, true, true, kNo, kRepeatable},
        {"pooled tunnel's write failed", kWrite, true, true, kNo, kRepeatable},
        {"pooled tunnel's stream stops decrypting", kDecrypt, true, true, kNo, kRepeatable},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dk_client_resend_rule(c.error, c.written, c.reused, false), c.plain);
        EXPECT_EQ(dk_client_resend_rule(c.error, c.written, c.reused, true), c.idempotent);
    }
}

// A set of servers that is never started: tunnels opened for a retry only begin
// to connect (to ports nobody listens on) and are closed again.
class ClientRequestRetry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_EQ(uv_loop_init(&loop_), 0);
    }
    void TearDown() override {
        uv_run(&loop_, UV_RUN_DEFAULT);  // close callbacks
        EXPECT_EQ(uv_loop_close(&loop_), 0);
    }
    dk_client_servers* make(size_t count) {
        dk_client_config config;
        for (size_t i = 0; i < count; ++i) {
            dk_client_server_config server;
            server.host = "127.0.0.1";
            server.port = static_cast<uint16_t>(9 + i);
            server.psk = "request-psk";
            config.servers.push_back(server);
        }
        return dk_client_servers_new(&loop_, &config);
    }
    uv_loop_t loop_;
};

TEST_F(ClientRequestRetry, WhereTheRequestGoesAgain) {
    static constexpr int kNowhere = -1;
    static constexpr struct {
        const char* name;
        size_t servers;
        dk_client_tunnel_error error;
        bool written;
        bool reused;
        bool repeatable;
        bool kept;  // the request's bytes are still held
        int goes_to;
    } kCases[] = {
        {"one server, pooled tunnel closed before the write", 1, kClosed, false, true, false, true, 0},
        {"one server, pooled tunnel closed after the write", 1, kClosed, true, true, false, true, kNowhere},
        {"one server, pooled tunnel closed after an idempotent write", 1, kClosed, true, true, true, true, 0},
        {"one server, fresh connect failed: it would fail again", 1, kConnect, true, false, false, true, kNowhere},
        {"one server, fresh tunnel closed after an idempotent write", 1, kClosed, true, false, true, true, kNowhere},
        {"two servers, connect failed", 2, kConnect, true, false, false, true, 1},
        {"two servers, wrong key", 2, kDecrypt, true, false, false, true, 1},
        {"two servers, closed after the write", 2, kClosed, true, false, false, true, kNowhere},
        {"two servers, closed after an idempotent write", 2, kClosed, true, false, true, true, 1},
        {"two servers, connect failed, more than the request went out", 2, kConnect, true, false, false, false,
         kNowhere},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        dk_client_servers* servers = make(c.servers);
        ASSERT_NE(servers, nullptr);
        dk_client_request request{};
        request.server = dk_client_servers_at(servers, 0);
        request.written = c.written;
        request.reused = c.reused;
        request.repeatable = c.repeatable;
        const uint8_t bytes[] = {1, 2, 3};
        if (c.kept) {
            ASSERT_TRUE(dk_client_request_keep(&request, bytes, sizeof bytes));
        }
        // Kept bytes are only worth it where some failure could still use them.
        if (c.written && c.kept && c.goes_to != kNowhere) {
            EXPECT_TRUE(dk_client_request_resendable(&request, servers));
        }

        dk_client_tunnel* tunnel = dk_client_request_retry(&request, servers, c.error, "test");
        if (c.goes_to == kNowhere) {
            EXPECT_EQ(tunnel, nullptr);
        } else {
            ASSERT_NE(tunnel, nullptr);
            EXPECT_EQ(request.server, dk_client_servers_at(servers, static_cast<size_t>(c.goes_to)));
            EXPECT_FALSE(request.reused);
            EXPECT_FALSE(request.written);
            dk_client_tunnel_close(tunnel);
        }
        // Never a second time, whatever the failure.
        request.written = false;
        EXPECT_FALSE(dk_client_request_resendable(&request, servers));
        EXPECT_EQ(dk_client_request_retry(&request, servers, kConnect, "test"), nullptr);
        dk_client_request_forget(&request);
        dk_client_servers_free(servers);
    }
}

}  // namespace
