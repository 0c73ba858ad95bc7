// A tunnel driven inside the test process on a loop of its own, its client end a
// TunnelClient over a real loopback connection. Lets a test hold writes in flight
// and tear the tunnel down at a moment it chooses.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <csignal>
#include <memory>

#include "support/test_client.h"
#include "tunnel/tunnel_internal.h"
#include "udp/udp.h"

namespace dk_test {

inline constexpr const char* kInProcessPsk = "in-process-psk";

class InProcessTunnel : public ::testing::Test {
protected:
    void SetUp() override {
        // As in the server: a write to a reset peer is an error code, not a signal.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(uv_loop_init(&loop_), 0);
        ASSERT_NO_FATAL_FAILURE(start_tunnel(client_, 1, &tunnel_));
    }

    // Connects `client` over loopback and starts a tunnel with `id` on this loop for
    // the accepted end, as the accept step does; *tunnel is set once it has started.
    void start_tunnel(TunnelClient& client, uint64_t id, dk_server_tunnel** tunnel) {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        ASSERT_TRUE(client.connect(ntohs(address.sin_port)));
        int server_fd = accept(listener, nullptr, nullptr);
        close(listener);
        ASSERT_GE(server_fd, 0);

        auto* incoming = new uv_tcp_t{};
        ASSERT_EQ(uv_tcp_init(&loop_, incoming), 0);
        ASSERT_EQ(uv_tcp_open(incoming, server_fd), 0);
        auto* started = new dk_server_tunnel{};
        started->id = id;
        started->incoming = incoming;
        started->encrypt_stream = dk_cipher_stream_new(kInProcessPsk);
        started->decrypt_stream = dk_cipher_stream_new(kInProcessPsk);
        started->udp_ops = &dk_udp_tunnel_ops;
        incoming->data = started;
        *tunnel = started;
        dk_server_tunnel_start(started);
    }

    void TearDown() override {
        // A test that left its tunnel alive tears it down here so that the loop can close.
        if (tunnel_alive()) dk_server_tunnel_close_all(tunnel_);
        tunnel_ = nullptr;
        run_until([] { return false; });
        EXPECT_EQ(uv_loop_close(&loop_), 0);
    }

    // The tunnel frees itself; its client handle going away is the sign, seen from here.
    bool tunnel_alive() const {
        bool alive = false;
        uv_walk(
            const_cast<uv_loop_t*>(&loop_),
            [](uv_handle_t* handle, void* arg) noexcept {
                if (handle->type == UV_TCP && handle->data != nullptr) *static_cast<bool*>(arg) = true;
            },
            &alive);
        return alive;
    }

    // Runs the loop until `done` holds, nothing is left to run, or the time is up.
    // Returns done().
    template <class Done>
    bool run_until(Done done, int timeout_ms = 5000) {
        bool expired = false;
        uv_timer_t guard;
        uv_timer_init(&loop_, &guard);
        guard.data = &expired;
        uv_timer_start(
            &guard,
            [](uv_timer_t* timer) noexcept {
                *static_cast<bool*>(timer->data) = true;
                uv_stop(timer->loop);
            },
            static_cast<uint64_t>(timeout_ms), 0);
        // The guard bounds the wait without keeping the loop alive by itself.
        uv_unref(reinterpret_cast<uv_handle_t*>(&guard));
        while (!done() && !expired) {
            if (uv_run(&loop_, UV_RUN_ONCE) == 0) break;
        }
        uv_close(reinterpret_cast<uv_handle_t*>(&guard), nullptr);
        uv_run(&loop_, UV_RUN_NOWAIT);
        return done();
    }

    uv_loop_t loop_{};
    TunnelClient client_{kInProcessPsk};
    dk_server_tunnel* tunnel_ = nullptr;
};

}  // namespace dk_test
