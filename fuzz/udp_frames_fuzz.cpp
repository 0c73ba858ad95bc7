// The UDP association's client frames: dk_udp_handle_frames on a real tunnel in the
// UDP stage, with every destination rewritten to the harness's loopback sockets by
// sanitize_frame() (tunnel_harness.h), and datagrams echoed back through the tunnel.
//
// Input: a session byte (0x01 lookups ask for any address family, 0x02 the client
// closes its end at the end), then batches. Batch byte: bits 0-2 frame count - 1,
// bits 3-5 loop turns afterwards, 0x40 16-bit frame sizes (else one byte). Each frame:
// its size, then that many bytes.
#include <cstdint>
#include <vector>

#include "config/config.h"
#include "fuzz_util.h"
#include "tunnel_harness.h"
#include "udp/udp.h"

using dk_fuzz::reader;
using dk_fuzz::tunnel_session;

namespace {

constexpr int kMaxBatches = 32;
constexpr int kFinalTurns = 32;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dk_fuzz::harness_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader in(data, size);
    const uint8_t session_flags = in.u8();
    g_config.ipv6 = (session_flags & 0x01) != 0;
    {
        tunnel_session session(false);
        // As the request handling leaves a tunnel that accepted command 6.
        session.tunnel()->stage = DK_SERVER_TUNNEL_STAGE_UDP;
        session.tunnel()->reply_sent = true;
        dk_udp_start(session.tunnel());
        static constexpr uint8_t kReady = 0;
        (void)dk_server_tunnel_send_to_client(session.tunnel(), &kReady, 1);

        for (int batch = 0; batch < kMaxBatches && !in.empty() && session.alive(); ++batch) {
            const uint8_t how = in.u8();
            const int count = (how & 7) + 1;
            std::vector<uint8_t> frames;
            std::vector<int32_t> sizes;
            for (int i = 0; i < count && !in.empty(); ++i) {
                const size_t length = (how & 0x40) ? in.u16() % 16384 : in.u8();
                // A chunk of no bytes is the end of stream, never a frame.
                const std::vector<uint8_t> frame = dk_fuzz::sanitize_frame(in.take(length));
                if (frame.empty()) continue;
                frames.insert(frames.end(), frame.begin(), frame.end());
                sizes.push_back(static_cast<int32_t>(frame.size()));
            }
            if (!sizes.empty()) {
                (void)dk_udp_handle_frames(session.tunnel(), frames.data(), static_cast<uint32_t>(sizes.size()),
                                           sizes.data());
            }
            session.run((how >> 3) & 7);
        }
        if (session_flags & 0x02) session.close_client_end();
        session.run(kFinalTurns);
    }
    g_config.ipv6 = false;
    return 0;
}
