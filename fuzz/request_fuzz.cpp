// A tunnel's handling of client input: decryption, the request header in INIT and
// everything its command sets going (lookup, connect, relay, reuse, UDP), on a real
// tunnel whose client is this harness (tunnel_harness.h).
//
// The input is a session byte and then deliveries. Each delivery is built for the
// stage the tunnel is in at that moment and sealed by the harness's client sealer,
// so it gets past authentication:
//   INIT                   a request header written here: version, command, client id
//                          and payload from the input; host and port chosen by the
//                          input from the harness's loopback names and ports only;
//   CONNECTING, CONNECTED  data chunks and end-of-stream chunks;
//   UDP                    frames rewritten by sanitize_frame(), raw chunks, ends.
// A chunk built from raw input never starts with the byte 1, and a request header is
// only ever the first chunk of a delivery made in INIT with nothing earlier unread: a
// batch (which always begins at a chunk) can then only be read as a request or a UDP
// frame where the harness wrote one, whatever stage the tunnel has reached by then.
//
// Session byte: 0x01 the client closes its end at the end, 0x02 the salt is already
// in the replay filter, 0x04 lookups ask for any address family.
// Delivery byte: bits 0-1 how (0 one call, 1 calls cut by a split plan, 2 through the
// socket, 3 through the socket in pieces with a loop turn between), bits 2-4 loop
// turns afterwards, bits 5-7 chunk count - 1 (data and UDP deliveries).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "fuzz_util.h"
#include "protocol/protocol.h"
#include "tunnel_harness.h"

using dk_fuzz::reader;
using dk_fuzz::split_plan;
using dk_fuzz::tunnel_session;

namespace {

using bytes = std::vector<uint8_t>;

constexpr int kMaxDeliveries = 32;
constexpr int kFinalTurns = 32;
// Below one chunk's 16383 bytes with the longest header, so that every plaintext
// built here is sealed as exactly one chunk.
constexpr size_t kMaxPayload = 16000;

// `length` bytes from the input, filled up with a pattern; never starting with 1.
bytes raw_chunk(reader& in, size_t length) {
    bytes chunk = in.take(length);
    for (size_t i = chunk.size(); i < length; ++i) chunk.push_back(static_cast<uint8_t>(i * 7 + 3));
    if (!chunk.empty() && chunk[0] == 1) chunk[0] = 0x81;
    return chunk;
}

// Request flags: 0x01 version byte from the input (else 1), 0x02 cut the plaintext
// short, 0x04 an end-of-stream chunk after it, 0x08 a raw chunk after that, 0x10 a
// 16-bit payload length, bits 5-7 the number of chunk boundaries inside it.
void build_request(reader& in, std::vector<bytes>& chunks) {
    const uint8_t flags = in.u8();
    const uint8_t version = (flags & 0x01) ? in.u8() : 1;
    const uint8_t command = in.u8();
    const uint8_t user_length = in.u8();
    bytes user = in.take(user_length);
    user.resize(user_length, 'u');
    const std::string host = dk_fuzz::loopback_name(in.u8(), true);
    const uint16_t port = dk_fuzz::tcp_target_port(in.u8());
    const size_t payload_length = (flags & 0x10) ? in.u16() % (kMaxPayload + 1) : in.u8();

    // Every command in the connect layout; the version and command bytes as the input says.
    bytes plain(DK_REQUEST_MAX);
    const std::string_view id(reinterpret_cast<const char*>(user.data()), user.size());
    plain.resize(dk_request_build(DK_COMMAND_CONNECT, id, host, port, plain.data()));
    plain[0] = version;
    plain[1] = command;
    const bytes payload = raw_chunk(in, payload_length);
    plain.insert(plain.end(), payload.begin(), payload.end());
    if (flags & 0x02) plain.resize(in.u8() % (plain.size() + 1));

    // Chunk boundaries; a later chunk must not start with 1 (see the top of the file).
    std::vector<size_t> cuts = {0};
    for (int i = 0; i < (flags >> 5); ++i) {
        if (plain.size() < 2) break;
        size_t at = 1 + in.u8() % (plain.size() - 1);
        while (at < plain.size() && plain[at] == 1) ++at;
        if (at < plain.size() && at > cuts.back()) cuts.push_back(at);
    }
    cuts.push_back(plain.size());
    // An empty plaintext makes one empty chunk, sealed as the end-of-stream chunk: the
    // end before any request.
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        chunks.emplace_back(plain.begin() + static_cast<std::ptrdiff_t>(cuts[i]),
                            plain.begin() + static_cast<std::ptrdiff_t>(cuts[i + 1]));
    }
    if (flags & 0x04) chunks.emplace_back();
    if (flags & 0x08) chunks.push_back(raw_chunk(in, in.u8() + 1));
}

// Per chunk: 0x80 end of stream; otherwise a raw chunk of (low 6 bits + 1) bytes, or
// of a 16-bit length with 0x40.
void build_data(reader& in, int count, std::vector<bytes>& chunks) {
    for (int i = 0; i < count && !in.empty(); ++i) {
        const uint8_t kind = in.u8();
        if (kind & 0x80) {
            chunks.emplace_back();
            continue;
        }
        const size_t length = (kind & 0x40) ? in.u16() % kMaxPayload + 1 : (kind & 0x3f) + 1;
        chunks.push_back(raw_chunk(in, length));
    }
}

// Per chunk: 0x80 end of stream, 0x40 a raw chunk (refused as a frame), otherwise a
// frame of the next byte's length, rewritten to loopback.
void build_frames(reader& in, int count, std::vector<bytes>& chunks) {
    for (int i = 0; i < count && !in.empty(); ++i) {
        const uint8_t kind = in.u8();
        if (kind & 0x80) {
            chunks.emplace_back();
        } else if (kind & 0x40) {
            chunks.push_back(raw_chunk(in, (kind & 0x3f) + 1));
        } else {
            bytes frame = dk_fuzz::sanitize_frame(in.take(in.u8()));
            if (!frame.empty()) chunks.push_back(std::move(frame));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dk_fuzz::harness_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader in(data, size);
    const uint8_t session_flags = in.u8();
    g_config.ipv6 = (session_flags & 0x04) != 0;
    {
        tunnel_session session((session_flags & 0x02) != 0);
        for (int delivery = 0; delivery < kMaxDeliveries && !in.empty() && session.alive(); ++delivery) {
            const uint8_t how = in.u8();
            const int count = (how >> 5) + 1;
            std::vector<bytes> chunks;
            // With bytes still unread, INIT may be left before these are read: only
            // raw chunks, which are safe in every stage, go then. UDP is never left.
            uint32_t stage = session.tunnel()->stage;
            if (stage == DK_SERVER_TUNNEL_STAGE_INIT && !session.settled()) stage = DK_SERVER_TUNNEL_STAGE_CONNECTING;
            switch (stage) {
                case DK_SERVER_TUNNEL_STAGE_INIT: build_request(in, chunks); break;
                case DK_SERVER_TUNNEL_STAGE_UDP: build_frames(in, count, chunks); break;
                default: build_data(in, count, chunks); break;
            }
            bytes wire;
            for (const bytes& chunk : chunks) session.sealer().seal(chunk, wire);

            switch (how & 3) {
                case 0: session.deliver(wire.data(), wire.size()); break;
                case 1: {
                    const split_plan plan(in);
                    plan.run(wire.data(), wire.size(), [&](const uint8_t* piece, size_t n) {
                        session.deliver(piece, n);
                        return session.alive();
                    });
                    break;
                }
                case 2: session.deliver_through_socket(wire.data(), wire.size()); break;
                default: {
                    const split_plan plan(in);
                    plan.run(wire.data(), wire.size(), [&](const uint8_t* piece, size_t n) {
                        session.deliver_through_socket(piece, n);
                        session.run(1);
                        return session.alive();
                    });
                    break;
                }
            }
            session.run((how >> 2) & 7);
        }
        if (session_flags & 0x01) session.close_client_end();
        session.run(kFinalTurns);
    }
    g_config.ipv6 = false;
    return 0;
}
