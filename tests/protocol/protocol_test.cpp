// The bytes inside the chunk stream, both directions: request headers built and
// read back, each failed check in the order the server meets it, replies fed in
// every piece a read may cut, and UDP frames of every form.
#include "protocol/protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <uv.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the left operand by value and appends the right to that copy, so frames can be written as
// a type byte plus runs of zeros without touching either operand.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies a pointer and length into a std::string, so parsed fields are compared by content and
// gtest can print both sides on a mismatch.
std::string text_of(const uint8_t* bytes, size_t length) { return std::string(bytes, bytes + length); }

// The expected wires show the header layout: version 1, command, id length and id, host length and
// host, then a big-endian port. Port 443 is written as 1, 187 because 1 × 256 + 187 = 443. A ping
// stops after a zero id length, and UDP stops after the id. A 256-byte host or id cannot fit its
// one length byte, so the build returns 0.
TEST(Request, BuildLayouts) {
    static const struct {
        const char* name;
        uint8_t command;
        std::string user;
        std::string host;
        uint16_t port;
        // Compared as out[0, length), so an empty vector here means the build must return a length
        // of 0.
        Bytes wire;  // empty: refused
    } kCases[] = {
        {"ping ignores id and host", DK_COMMAND_PING, "u", "h", 1, {1, /* ping */ 0, /* no id */ 0}},
        {"connect",
         DK_COMMAND_CONNECT,
         "al",
         "a.io",
         443,
         {1, 1, /* U */ 2, 'a', 'l', /* H */ 4, 'a', '.', 'i', 'o', /* port */ 1, 187}},
        {"reuse, no id", DK_COMMAND_CONNECT_REUSE, "", "a.io", 443, {1, 5, 0, 4, 'a', '.', 'i', 'o', 1, 187}},
        {"udp stops after the id", DK_COMMAND_UDP, "u", "h", 1, {1, 6, 1, 'u'}},
        {"host of 256", DK_COMMAND_CONNECT, "", std::string(256, 'x'), 1, {}},
        {"id of 256", DK_COMMAND_CONNECT, std::string(256, 'x'), "h", 1, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        uint8_t out[DK_REQUEST_MAX];
        const size_t length = dk_request_build(c.command, c.user, c.host, c.port, out);
        // One comparison covers both outcomes: a refused build gives zero bytes, and an accepted
        // one must match byte for byte.
        EXPECT_EQ(Bytes(out, out + length), c.wire);
    }
    // The longest accepted connect header is 1 + 1 + 1 + 255 + 1 + 255 + 2 = 516 bytes, and the
    // build must return exactly DK_REQUEST_MAX for it.
    uint8_t out[DK_REQUEST_MAX];
    EXPECT_EQ(dk_request_build(DK_COMMAND_CONNECT, std::string(255, 'u'), std::string(255, 'h'), 1, out),
              DK_REQUEST_MAX);
    // Empty views whose data() is null (the sanitizer build checks the copies).
    const size_t length = dk_request_build(DK_COMMAND_CONNECT, std::string_view{}, std::string_view{}, 80, out);
    // Both length bytes are 0, and port 80 is written as 0, 80.
    EXPECT_EQ(Bytes(out, out + length), (Bytes{1, 1, 0, 0, 0, 80}));
    // An error reply with no text is its status byte, its code and a zero length byte: 3 bytes.
    EXPECT_EQ(dk_error_reply_build(1, std::string_view{}, out), 3u);
}

// Each header is built, then parsed back, and every field must come back as it was put in.
TEST(Request, ParseReadsBackWhatWasBuilt) {
    static const struct {
        uint8_t command;
        const char* user;
        const char* host;
    } kCases[] = {
        {DK_COMMAND_CONNECT, "alice", "example.test"},
        {DK_COMMAND_CONNECT_REUSE, "", ""},
        {DK_COMMAND_UDP, "bob", ""},
        {DK_COMMAND_PING, "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(static_cast<int>(c.command));
        // The three bytes of headroom let a payload byte follow even a header of the full
        // DK_REQUEST_MAX.
        uint8_t wire[DK_REQUEST_MAX + 3];
        const size_t length = dk_request_build(c.command, c.user, c.host, 8080, wire);
        // With a byte after the header, header_length must equal the built length and not the
        // batch size, so the parser must stop where the header ends.
        wire[length] = 'p';  // payload behind the header
        dk_request request;
        ASSERT_EQ(dk_request_parse(wire, length + 1, &request), DK_REQUEST_OK);
        EXPECT_EQ(request.command, c.command);
        EXPECT_EQ(request.header_length, length);
        EXPECT_EQ(text_of(request.user, request.user_length), c.user);
        EXPECT_EQ(text_of(request.host, request.host_length), c.host);
        // Only the connect commands carry a port; ping and UDP headers end before it.
        if (c.command == DK_COMMAND_CONNECT || c.command == DK_COMMAND_CONNECT_REUSE) {
            EXPECT_EQ(request.port, 8080);
        }
    }
}

// Each check refuses a header only after every earlier one passed.
TEST(Request, ParseChecksInOrder) {
    // The cases pin down the order. Under three bytes is short for any command. A ping is accepted
    // at three bytes, and its third byte is never read as an id length (200 here). An id that runs
    // past the batch is reported short before an unknown command is noticed: {1, 7, 2, 'u'} is
    // short, not unknown. A connect that ends in its host or its port is short, and a zero-length
    // host is accepted.
    static const struct {
        const char* name;
        Bytes batch;
        dk_request_result result;
    } kCases[] = {
        {"two bytes", {1, 0}, DK_REQUEST_SHORT},
        {"version before command", {2, 7, 0}, DK_REQUEST_BAD_VERSION},
        {"ping needs no id", {1, 0, 200}, DK_REQUEST_OK},
        {"id before command", {1, 7, 2, 'u'}, DK_REQUEST_SHORT},
        {"unknown command", {1, 7, 0}, DK_REQUEST_UNKNOWN_COMMAND},
        {"udp id cut", {1, 6, 2, 'u'}, DK_REQUEST_SHORT},
        {"udp", {1, 6, 0}, DK_REQUEST_OK},
        {"no host-length byte", {1, 1, 0}, DK_REQUEST_SHORT},
        {"batch ends in the host", {1, 1, 0, 3, 'a', 'b'}, DK_REQUEST_SHORT},
        {"batch ends in the port", {1, 5, 0, 1, 'a', 0}, DK_REQUEST_SHORT},
        {"empty host", {1, 1, 0, 0, 0, 80}, DK_REQUEST_OK},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        dk_request request;
        EXPECT_EQ(dk_request_parse(c.batch.data(), c.batch.size(), &request), c.result);
        // After a version or command refusal, the parser has still filled in both bytes from the
        // batch, so the caller can name them in its log.
        if (c.result == DK_REQUEST_BAD_VERSION || c.result == DK_REQUEST_UNKNOWN_COMMAND) {
            EXPECT_EQ(request.version, c.batch[0]);  // for the log line
            EXPECT_EQ(request.command, c.batch[1]);
        }
    }
}

TEST(Reply, ErrorReplyCapsTheText) {
    uint8_t out[DK_ERROR_REPLY_MAX];
    // "DNS Failed" is 10 characters, so the length byte is 10 and the reply is 13 bytes.
    const size_t length = dk_error_reply_build(DK_REPLY_DNS_FAILED, "DNS Failed", out);
    EXPECT_EQ(Bytes(out, out + length),
              (Bytes{2, /* code */ 100, /* L */ 10, 'D', 'N', 'S', ' ', 'F', 'a', 'i', 'l', 'e', 'd'}));
    // A 300-character text is cut to 255, the most its length byte can hold, so the whole reply is
    // 3 + 255 bytes, which must equal DK_ERROR_REPLY_MAX.
    EXPECT_EQ(dk_error_reply_build(1, std::string(300, 't'), out), DK_ERROR_REPLY_MAX);
    EXPECT_EQ(out[2], 255);
}

// Error replies fed whole, in every two-piece split and byte by byte.
TEST(Reply, ParserTakesErrorRepliesInPieces) {
    // One byte beyond the largest reply leaves room for the trailing marker.
    uint8_t wire[DK_ERROR_REPLY_MAX + 1];
    const size_t length = dk_error_reply_build(DK_REPLY_REMOTE_EOF, "Remote EOF", wire);
    wire[length] = 'X';  // whatever follows is not the reply's

    // Cuts run from 0 to length + 1, so the first feed can get nothing, part of the reply, the
    // whole of it, or the whole plus the marker. A first feed that waits must still consume
    // everything it was given, so the parser keeps partial text in its own state. In every case
    // the total consumed equals length, so the marker is never taken.
    for (size_t cut = 0; cut <= length + 1; ++cut) {
        SCOPED_TRACE(cut);
        dk_reply_parser parser{};
        dk_reply reply{};
        auto kind = dk_reply_feed(&parser, wire, cut, &reply);
        size_t used = reply.consumed;
        if (kind == DK_REPLY_NEED_MORE) {
            EXPECT_EQ(used, cut);
            kind = dk_reply_feed(&parser, wire + cut, length + 1 - cut, &reply);
            used += reply.consumed;
        }
        ASSERT_EQ(kind, DK_REPLY_ERROR);
        EXPECT_EQ(used, length);
        EXPECT_EQ(reply.code, DK_REPLY_REMOTE_EOF);
        // The parser's text comes back as a NUL-terminated string, since it is compared with
        // EXPECT_STREQ.
        EXPECT_STREQ(reply.text, "Remote EOF");
    }

    dk_reply_parser parser{};
    dk_reply reply{};
    // Every byte but the last must leave the parser waiting. The final feed hands over the last
    // byte together with the marker, and only that one byte may be consumed.
    for (size_t i = 0; i + 1 < length; ++i) ASSERT_EQ(dk_reply_feed(&parser, wire + i, 1, &reply), DK_REPLY_NEED_MORE);
    ASSERT_EQ(dk_reply_feed(&parser, wire + length - 1, 2, &reply), DK_REPLY_ERROR);
    EXPECT_EQ(reply.consumed, 1u);
    EXPECT_STREQ(reply.text, "Remote EOF");
}

// The first byte chooses the kind. Status 0 is data, and only the status byte is consumed, so the
// payload stays with the caller. Status 1 is a pong. Status 2 reads a code and a length: {2, 101,
// 0} is 3 bytes. An unknown status such as 7 is invalid after consuming its one byte. Empty input
// waits and consumes nothing.
TEST(Reply, StatusBytes) {
    static const struct {
        Bytes wire;
        dk_reply_kind kind;
        size_t consumed;
    } kCases[] = {
        {{0, 'H', 'T'}, DK_REPLY_DATA, 1}, {{1}, DK_REPLY_PONG, 1},     {{2, 101, 0}, DK_REPLY_ERROR, 3},
        {{7, 0}, DK_REPLY_INVALID, 1},     {{}, DK_REPLY_NEED_MORE, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        dk_reply_parser parser{};
        dk_reply reply{};
        EXPECT_EQ(dk_reply_feed(&parser, c.wire.data(), c.wire.size(), &reply), c.kind);
        EXPECT_EQ(reply.consumed, c.consumed);
    }
}

// Each listed network error has its own reply code; anything else maps to 255, including end of
// stream, cancellation, name lookup failure and 0.
TEST(NetworkErrorCode, MapsLibuvErrorsToReplyCodes) {
    static constexpr struct {
        int error;
        uint8_t code;
    } kCases[] = {
        {UV_EAFNOSUPPORT, 1}, {UV_ENETDOWN, 2},  {UV_ENETUNREACH, 3},
        {UV_ECONNRESET, 4},   {UV_ETIMEDOUT, 5}, {UV_ECONNREFUSED, 6},
        {UV_EHOSTUNREACH, 8}, {UV_EOF, 255},     {UV_ECANCELED, 255},
        {UV_EAI_NONAME, 255}, {0, 255},
    };
    for (const auto& c : kCases) {
        // Not uv_err_name: it allocates a fresh text for an error it does not know (0).
        SCOPED_TRACE(c.error);
        EXPECT_EQ(dk_network_error_code(c.error), c.code);
    }
}

// The bytes of these addresses appear unchanged in the expected frames below.
constexpr uint8_t kV4[4] = {198, 51, 100, 7};
constexpr uint8_t kV6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// Shared payload; the IPv6 case uses only its first byte, through a payload length of 1.
const uint8_t kData[] = {'d', 'a', 't', 'a'};

// A frame is the command byte 1, then a host length. If that length is not zero, the host name
// follows. If it is zero, a type byte follows, with 4 address bytes for IPv4 or 16 for IPv6. The
// big-endian port and the payload come last. Each case is built, compared with its expected wire,
// then parsed and compared field by field.
TEST(UdpFrame, BuildAndParseEachForm) {
    static const struct {
        const char* name;
        dk_udp_frame frame;
        Bytes wire;
    } kCases[] = {
        {"name",
         {0, reinterpret_cast<const uint8_t*>("h.io"), 4, nullptr, 53, kData, 4},
         {1, /* L */ 4, 'h', '.', 'i', 'o', /* port */ 0, 53, 'd', 'a', 't', 'a'}},
        {"IPv4",
         {DK_UDP_ADDRESS_IPV4, nullptr, 0, kV4, 53, kData, 4},
         {1, 0, /* type */ 4, 198, 51, 100, 7, 0, 53, 'd', 'a', 't', 'a'}},
        {"IPv4, empty datagram",
         {DK_UDP_ADDRESS_IPV4, nullptr, 0, kV4, 53, nullptr, 0},
         {1, 0, 4, 198, 51, 100, 7, 0, 53}},
        {"IPv6",
         {DK_UDP_ADDRESS_IPV6, nullptr, 0, kV6, 0x1234, kData, 1},
         {1, 0, 6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 0x34, 'd'}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Sized for the largest header plus this payload, then shrunk to the length the build
        // returns.
        Bytes out(DK_UDP_FRAME_HEADER_MAX + c.frame.payload_length);
        out.resize(dk_udp_frame_build(&c.frame, out.data()));
        ASSERT_EQ(out, c.wire);

        dk_udp_frame parsed;
        ASSERT_EQ(dk_udp_frame_parse(out.data(), out.size(), &parsed), DK_UDP_FRAME_OK);
        EXPECT_EQ(parsed.type, c.frame.type);
        EXPECT_EQ(text_of(parsed.host, parsed.host_length), text_of(c.frame.host, c.frame.host_length));
        // The address length follows from the type: 0 for a name, 4 for IPv4 and 16 for IPv6. With
        // length 0, both sides compare as empty strings even when the addresses are null.
        const size_t address_length = c.frame.type == 0 ? 0 : c.frame.type == DK_UDP_ADDRESS_IPV4 ? 4 : 16;
        EXPECT_EQ(text_of(parsed.address, address_length), text_of(c.frame.address, address_length));
        EXPECT_EQ(parsed.port, c.frame.port);
        EXPECT_EQ(text_of(parsed.payload, parsed.payload_length), text_of(c.frame.payload, c.frame.payload_length));
    }
}

// Frames too short for their own header are refused without reading past them.
TEST(UdpFrame, ParseRefusals) {
    // The command byte is checked before any length, so {2} is a bad command while {1} is short. A
    // name frame that ends right after its port is refused as short. An IPv4 frame needs 3 + 4 + 2
    // = 9 bytes, so 8 are refused; an IPv6 frame needs 3 + 16 + 2 = 21, so 20 are refused. An
    // unknown type is accepted, and its payload starts right after the type byte.
    static const struct {
        const char* name;
        Bytes frame;
        dk_udp_frame_result result;
        // Read only for accepted frames: the offset of the payload within the frame.
        size_t payload_offset;  // OK only
    } kCases[] = {
        {"empty", {}, DK_UDP_FRAME_SHORT, 0},
        {"command first", {2}, DK_UDP_FRAME_BAD_COMMAND, 0},
        {"command byte alone", {1}, DK_UDP_FRAME_SHORT, 0},
        {"two bytes", {1, 0}, DK_UDP_FRAME_SHORT, 0},
        {"name without payload", {1, 2, 'h', 'o', 0, 53}, DK_UDP_FRAME_SHORT, 0},
        {"name cut in the port", {1, 2, 'h', 'o', 0}, DK_UDP_FRAME_SHORT, 0},
        {"IPv4 of 8 bytes", {1, 0, 4, 1, 2, 3, 4, 0}, DK_UDP_FRAME_SHORT, 0},
        {"IPv6 of 20 bytes", Bytes{1, 0, 6} + Bytes(17, 0), DK_UDP_FRAME_SHORT, 0},
        {"unknown type: payload after the type", {1, 0, 5, 'x'}, DK_UDP_FRAME_OK, 3},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A copy of exactly the frame's size, so that the sanitizer build sees any overread.
        std::unique_ptr<uint8_t[]> frame(new uint8_t[c.frame.size() + (c.frame.empty() ? 1 : 0)]);
        std::copy(c.frame.begin(), c.frame.end(), frame.get());
        dk_udp_frame parsed;
        ASSERT_EQ(dk_udp_frame_parse(frame.get(), c.frame.size(), &parsed), c.result);
        if (c.result == DK_UDP_FRAME_OK) {
            // The payload must point into the caller's buffer rather than into a copy, and an
            // unknown type leaves the address null.
            EXPECT_EQ(parsed.payload, frame.get() + c.payload_offset);
            EXPECT_EQ(parsed.address, nullptr);
        }
    }
}

// The header is a type byte, the address and the big-endian port: 7 bytes for IPv4 and 19 for
// IPv6. A source written as IPv4 mapped into IPv6 comes out in the 4-byte IPv4 form, and a family
// that is neither IPv4 nor IPv6 gives length 0.
TEST(UdpReply, HeaderNamesTheSource) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(53);
    inet_pton(AF_INET, "192.0.2.10", &v4.sin_addr);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(53);
    inet_pton(AF_INET6, "::ffff:192.0.2.10", &mapped.sin6_addr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(0x1234);
    inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    sockaddr other{};
    other.sa_family = AF_UNIX;

    static const Bytes kIpv4 = {/* type */ 4, 192, 0, 2, 10, /* port */ 0, 53};
    const struct {
        const char* name;
        const sockaddr* source;
        Bytes header;  // empty: no frame
    } kCases[] = {
        {"IPv4", reinterpret_cast<const sockaddr*>(&v4), kIpv4},
        {"IPv4 mapped into IPv6 is IPv4", reinterpret_cast<const sockaddr*>(&mapped), kIpv4},
        {"IPv6",
         reinterpret_cast<const sockaddr*>(&v6),
         {6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 0x34}},
        {"other family", &other, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Sized by DK_UDP_REPLY_IPV6_HEADER, since the 19-byte IPv6 form is the largest one
        // written here.
        uint8_t out[DK_UDP_REPLY_IPV6_HEADER];
        const size_t length = dk_udp_reply_header(c.source, out);
        EXPECT_EQ(Bytes(out, out + length), c.header);
    }
}

// A reply frame is the header from dk_udp_reply_header followed by the datagram. It is refused
// when it is empty, when its type is neither 4 nor 6, or when it is cut before the end of its
// port. An IPv4 frame of exactly 7 bytes is accepted with an empty payload.
TEST(UdpReply, Parse) {
    static const struct {
        const char* name;
        Bytes frame;
        bool ok;
        uint16_t port;
        size_t payload_length;
    } kCases[] = {
        {"IPv4", {4, 192, 0, 2, 10, 0, 53, 'a', 'b'}, true, 53, 2},
        {"IPv4, no payload", {4, 192, 0, 2, 10, 0, 53}, true, 53, 0},
        {"IPv6", Bytes{6} + Bytes(16, 0) + Bytes{0x12, 0x34, 'x'}, true, 0x1234, 1},
        {"IPv4 cut", {4, 192, 0, 2, 10, 0}, false, 0, 0},
        {"IPv6 cut", Bytes{6} + Bytes(17, 0), false, 0, 0},
        {"type 5", {5, 0, 0, 0, 0, 0, 0}, false, 0, 0},
        {"empty", {}, false, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        dk_udp_reply reply;
        ASSERT_EQ(dk_udp_reply_parse(c.frame.data(), c.frame.size(), &reply), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(reply.type, c.frame[0]);
        // The address is not copied: it points one byte past the type, into the frame itself.
        EXPECT_EQ(reply.address, c.frame.data() + 1);
        EXPECT_EQ(reply.port, c.port);
        EXPECT_EQ(reply.payload_length, c.payload_length);
    }
}

}  // namespace
