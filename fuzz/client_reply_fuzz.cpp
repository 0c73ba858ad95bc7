// drelk-client's parsers of what the server sends: the disguise's "101" head (client role), then the
// reply after a request, then the rest as UDP frames turned into SOCKS datagrams. Input: a flag byte
// (0x01: the disguise is on), a split plan (fuzz_util.h), then the bytes, cut into reads by the plan.
// Each read goes through the stages in the order the client meets them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "client/udp_associate_internal.h"
#include "fuzz_util.h"
#include "obfs/obfs.h"
#include "protocol/protocol.h"

using dk_fuzz::reader;
using dk_fuzz::split_plan;

namespace {

struct obfs_deleter {
    void operator()(dk_obfs* obfs) const { dk_obfs_free(obfs); }
};

// A frame as the client hands it to the SOCKS side: parsed, then converted; the two must agree.
void check_frame(const uint8_t* frame, size_t size) {
    dk_udp_reply reply;
    const bool parsed = dk_udp_reply_parse(frame, size, &reply);
    std::vector<uint8_t> socks(size + 3);
    const long length = dk_udp_frame_to_socks(frame, size, socks.data());
    DK_FUZZ_CHECK(parsed == (length >= 0));
    if (!parsed) return;
    DK_FUZZ_CHECK(static_cast<size_t>(length) == size + 3);
    DK_FUZZ_CHECK(reply.payload + reply.payload_length == frame + size);
    DK_FUZZ_CHECK(socks[3] == (reply.type == DK_UDP_ADDRESS_IPV4 ? 1 : 4));
    // Back to a frame for the server: the same address, port and data.
    std::vector<uint8_t> again(static_cast<size_t>(length) + 2);
    const long back = dk_udp_socks_to_frame(socks.data(), static_cast<size_t>(length), again.data());
    DK_FUZZ_CHECK(back > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = (dk_fuzz::quiet_log(), true);
    (void)once;
    reader in(data, size);
    const uint8_t flags = in.u8();
    const split_plan plan(in);
    const std::vector<uint8_t> bytes = in.rest();

    std::unique_ptr<dk_obfs, obfs_deleter> obfs;
    if ((flags & 0x01) != 0) {
        obfs.reset(dk_obfs_http_client_new("fuzz.example"));
        if (!obfs) return 0;
    }
    bool failed = false;
    bool replied = false;
    dk_reply_parser parser{};
    plan.run(bytes.data(), bytes.size(), [&](const uint8_t* piece, size_t length) {
        std::unique_ptr<uint8_t, decltype(&std::free)> decoded(nullptr, &std::free);
        if (obfs) {
            uint8_t* out = nullptr;
            size_t out_length = 0;
            const int result = obfs->decode(obfs.get(), piece, length, &out, &out_length);
            if (result == DK_OBFS_ERROR) return !(failed = true);
            if (result == DK_OBFS_NEED_MORE) return true;
            if (result == DK_OBFS_OK) {
                DK_FUZZ_CHECK((out == nullptr) == (out_length == 0));
                DK_FUZZ_CHECK(out_length <= length);
                decoded.reset(out);
                piece = out;
                length = out_length;
            }
        }
        if (!replied) {
            dk_reply reply;
            const dk_reply_kind kind = dk_reply_feed(&parser, piece, length, &reply);
            if (kind == DK_REPLY_NEED_MORE) return true;
            if (kind != DK_REPLY_DATA) {
                if (kind == DK_REPLY_ERROR) DK_FUZZ_CHECK(std::strlen(reply.text) < sizeof reply.text);
                return !(failed = true);
            }
            DK_FUZZ_CHECK(reply.consumed <= length);
            replied = true;
            piece += reply.consumed;
            length -= reply.consumed;
        }
        if (length > 0) check_frame(piece, length);
        return true;
    });
    (void)failed;
    return 0;
}
