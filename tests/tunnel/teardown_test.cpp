#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "in_process.h"
#include "log/log.h"
#include "tunnel/tunnel_internal.h"

namespace {

using dk_test::InProcessTunnel;

// Operations a tunnel may hold when it lets go of its target side: a write, a
// lookup and kept payload, on a target handle of its own.
class Teardown : public InProcessTunnel {
protected:
    void give_target_side() {
        tunnel_->outgoing = new uv_tcp_t{};
        ASSERT_EQ(uv_tcp_init(&loop_, tunnel_->outgoing), 0);
        tunnel_->outgoing->data = tunnel_;
        tunnel_->stage = DK_SERVER_TUNNEL_STAGE_CONNECTED;
        tunnel_->outgoing_stage = DK_OUTGOING_STAGE_WRITE_CLOSED;

        write_ = dk_write_request_new(static_cast<uint8_t*>(std::malloc(8)), 8);
        ASSERT_NE(write_, nullptr);
        write_->req.data = tunnel_;
        tunnel_->outgoing_write = write_;

        lookup_ = new dk_resolve_request{};
        lookup_->req.data = tunnel_;
        tunnel_->dns_request = lookup_;

        tunnel_->pending_data = dk_buffer_new(16);
        ASSERT_EQ(dk_buffer_append(tunnel_->pending_data, "kept", 4), 0);
    }

    // The records stand for operations whose completions would free them.
    void complete_detached_operations() {
        EXPECT_EQ(write_->req.data, nullptr);
        EXPECT_EQ(lookup_->req.data, nullptr);
        dk_record_free(write_);
        dk_record_free(lookup_);
    }

    dk_write_request* write_ = nullptr;
    dk_resolve_request* lookup_ = nullptr;
};

TEST_F(Teardown, ClosingTargetSideReturnsToInitAndLetsGoOfItsOperations) {
    give_target_side();
    dk_server_tunnel_close_outgoing(tunnel_);

    EXPECT_EQ(tunnel_->stage, DK_SERVER_TUNNEL_STAGE_INIT);
    EXPECT_EQ(tunnel_->outgoing_stage, DK_OUTGOING_STAGE_CLOSED);
    EXPECT_EQ(tunnel_->outgoing, nullptr);
    EXPECT_EQ(tunnel_->outgoing_write, nullptr);
    EXPECT_EQ(tunnel_->pending_data, nullptr);
    // 180 s for the next request, replacing the handshake time.
    uint64_t due = uv_timer_get_due_in(tunnel_->timer);
    EXPECT_GT(due, DK_OUTGOING_CLOSED_TIMEOUT_MS - 1000);
    EXPECT_LE(due, DK_OUTGOING_CLOSED_TIMEOUT_MS);
    // The lookup stays the tunnel's own until it ends: no next request starts before.
    EXPECT_EQ(tunnel_->dns_request, lookup_);
    EXPECT_FALSE(dk_server_tunnel_ready_for_request(tunnel_));
    dk_detach(tunnel_->dns_request);
    EXPECT_TRUE(dk_server_tunnel_ready_for_request(tunnel_));
    complete_detached_operations();
    EXPECT_TRUE(tunnel_alive());
}

// Writes to the client that cannot complete yet, a lookup, a target write and kept
// payload: teardown frees what it owns at once, the cancelled writes free theirs
// later, and the loop ends with nothing left (the sanitizer build checks the rest).
TEST_F(Teardown, TearingDownWithEverythingInFlightLeavesNothingBehind) {
    give_target_side();
    // Small socket buffers keep the writes queued in libuv, where teardown meets them.
    uv_os_fd_t fd = -1;
    ASSERT_EQ(uv_fileno(reinterpret_cast<uv_handle_t*>(tunnel_->incoming), &fd), 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(client_.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<uint8_t> block(1 << 20, 0x5a);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(dk_server_tunnel_send_to_client(tunnel_, block.data(), block.size()), nullptr);
    }
    ASSERT_GT(uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(tunnel_->incoming)), 0u);

    dk_log_set_mask(dk_log_mask_from_name("verbose"));
    testing::internal::CaptureStderr();
    dk_server_tunnel_close_all(tunnel_);
    std::string log = testing::internal::GetCapturedStderr();
    dk_log_set_mask(DK_LOG_DEFAULT_MASK);

    complete_detached_operations();
    EXPECT_FALSE(tunnel_alive());
    size_t close_all = log.find("dk_server_tunnel_close_all");
    size_t close_outgoing = log.find("Close outgoing connection");
    size_t cleanup = log.find("cleanup");
    ASSERT_NE(close_all, std::string::npos) << log;
    ASSERT_NE(close_outgoing, std::string::npos) << log;
    ASSERT_NE(cleanup, std::string::npos) << log;
    EXPECT_LT(close_all, close_outgoing);
    EXPECT_LT(close_outgoing, cleanup);
    // The client sees its connection end once the loop has run the closes.
    run_until([] { return false; }, 2000);
    EXPECT_TRUE(client_.wait_closed(5000));
}

}  // namespace
