// Writes the seed corpora of the fuzz targets: valid inputs of each target's own
// format, so that the fuzzer starts past authentication and past the parsers' first
// checks. Deterministic: a fixed salt and fixed padding for every sealed stream.
// Usage: dk_fuzz_make_seeds <corpus-dir>   (writes <corpus-dir>/<target>/<name>)
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client_sealer.h"
#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"
#include "fuzz_util.h"
#include "protocol/protocol.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string g_root;

void write_seed(const char* target, const char* name, const bytes& content) {
    const std::string dir = g_root + "/" + target;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(dir.c_str());
        std::exit(1);
    }
    const std::string path = dir + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(content.data(), 1, content.size(), file) != content.size() ||
        std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

bytes text(const char* s) { return bytes(s, s + std::strlen(s)); }

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Protocol bytes, written by the shared builders.
bytes request_header(uint8_t command, const char* user, const char* host, uint16_t port) {
    bytes out(DK_REQUEST_MAX);
    out.resize(dk_request_build(command, user, host, port, out.data()));
    return out;
}

bytes udp_frame(uint8_t type, const char* host, const bytes& address, uint16_t port, const bytes& payload) {
    dk_udp_frame frame{};
    frame.type = type;
    frame.host = reinterpret_cast<const uint8_t*>(host);
    frame.host_length = host != nullptr ? std::strlen(host) : 0;
    frame.address = address.data();
    frame.port = port;
    frame.payload = payload.data();
    frame.payload_length = payload.size();
    bytes out(DK_UDP_FRAME_HEADER_MAX + payload.size());
    out.resize(dk_udp_frame_build(&frame, out.data()));
    return out;
}
bytes udp_frame_name(const char* host, uint16_t port, const bytes& payload) {
    return udp_frame(0, host, {}, port, payload);
}

// --- cipher_stream_fuzz -------------------------------------------------------------

void cipher_stream_seeds() {
    const bytes ping = request_header(DK_COMMAND_PING, "", "", 0);
    const bytes connect = cat({request_header(DK_COMMAND_CONNECT, "user", "localhost", 8080), text("GET / HTTP/1.0")});
    bytes big(600);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);

    struct stream_seed {
        const char* name;
        std::vector<bytes> seals;
        bytes plan;  // split plan: count byte, lengths
    };
    const stream_seed streams[] = {
        {"wire-ping-whole", {ping}, {0}},
        {"wire-ping-bytewise", {ping}, {1, 1}},
        {"wire-connect-eof-cut-in-header", {connect, {}}, {3, 16, 10, 30}},
        {"wire-eof-then-data", {{}, connect, {}}, {0}},
        {"wire-long-chunk-cut-short", {big, ping}, {2, 200, 7}},
        {"wire-zero-lengths-in-plan", {connect, ping, {}}, {4, 0, 40, 0, 255}},
    };
    for (const stream_seed& seed : streams) {
        bytes wire = dk_fuzz::seal_stream(seed.seals);
        write_seed("cipher_stream_fuzz", seed.name, cat({{0}, seed.plan, wire}));
    }

    // Mode 1 records: control byte, then the fields it asks for (cipher_stream_fuzz.cpp).
    const bytes salt(16, 0x11);
    struct record_seed {
        const char* name;
        bytes plan;
        bytes records;
    };
    const record_seed records[] = {
        {"built-three-chunks", {0}, {0x00, 5, 0x00, 1, 0x08, 0x01, 0x00}},
        {"built-padded-first", {1, 50}, {0x04, 0x01, 0x2c, 17}},
        {"built-zero-with-padding-then-data", {0}, {0x04, 0x00, 0x40, 0, 0x00, 3}},
        {"built-version-5", {0}, {0x00, 2, 0x01, 5, 9}},
        {"built-reserved-set", {0}, {0x02, 0xff, 0xee, 4}},
        {"built-corrupt-tag", {0}, {0x00, 3, 0x10, 0, 30, 8}},
        {"built-truncated", {2, 30, 30}, {0x00, 10, 0x20, 20, 0x00, 60}},
        {"built-own-payload", {0}, {0x40, 3, 1, 0, 0}},
    };
    for (const record_seed& seed : records) {
        write_seed("cipher_stream_fuzz", seed.name, cat({{1}, seed.plan, salt, seed.records}));
    }

    // Mode 2 pieces: flags, 16-bit length, bytes.
    write_seed("cipher_stream_fuzz", "sealed-pieces",
               cat({{2, 2, 100, 1}, {0, 0, 3}, ping, {0, 0, 0}, {1, 0, 4}, text("abcd"), {0, 0x40, 0x01}}));
    write_seed("cipher_stream_fuzz", "sealed-over-one-chunk", cat({{2, 0}, {0, 0x40, 0x00}, {1, 0x40, 0x00}}));
}

// --- http_decode_fuzz ---------------------------------------------------------------

void http_seeds() {
    const bytes head = text(
        "GET /chat HTTP/1.1\r\nHost: example.com\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\n\r\n");
    bytes payload(100);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    write_seed("http_decode_fuzz", "head-and-100", cat({{0x01, 0}, head, payload}));
    write_seed("http_decode_fuzz", "head-only-then-more", cat({{0x01, 2, 83, 255}, head, payload}));
    write_seed("http_decode_fuzz", "cut-inside-blank-line", cat({{0x00, 1, 81}, head, payload}));
    write_seed("http_decode_fuzz", "blank-line-in-payload", cat({{0x05, 0}, head, text("x\r\n\r\ny")}));
    write_seed("http_decode_fuzz", "no-head", cat({{0x03, 0}, text("\x16\x03\x01 not http")}));
}

// --- config_fuzz --------------------------------------------------------------------

void config_seeds() {
    write_seed("config_fuzz", "wizard-file",
               text("[drelk-server]\nlisten = 0.0.0.0:23456\npsk = abcdefghijABCDEFGHIJ0123456789x\nipv6 = false\n"));
    write_seed("config_fuzz", "every-key",
               text("\xef\xbb\xbf; comment\n# another\n[drelk-server]\nlisten=:::3000\npsk : a;b ; cut\n"
                    "ipv6 = True\nobfs = http\nobfs = HTTP\nunknown = 1\n[other]\npsk = not-ours\n"));
    write_seed("config_fuzz", "bad-listen-values",
               text("[drelk-server]\nlisten = 0.0.0.0:0\nlisten = 7177\nlisten = :7177\nlisten = 127.0.0.1:\n"
                    "listen = 0.0.0.0:65536\nlisten = [::1]:3000\nlisten = 1.2.3.4:  +80abc\n"));
    write_seed("config_fuzz", "continuation-and-junk",
               text("psk = before-section\n[drelk-server]\npsk = first\n  second\nno separator here\n[broken\n"
                    "obfs = tls\nipv6 = on\n"));
}

// --- request_fuzz -------------------------------------------------------------------
// Session byte, then deliveries (request_fuzz.cpp). A delivery byte: bits 0-1 how,
// bits 2-4 loop turns after it, bits 5-7 chunk count - 1.

constexpr uint8_t how(uint8_t way, uint8_t turns, uint8_t chunks = 1) {
    return static_cast<uint8_t>(way | turns << 2 | (chunks - 1) << 5);
}

// A request in INIT: flags, command, client id, host and port selectors, payload.
bytes request(uint8_t flags, uint8_t command, const char* user, uint8_t host, uint8_t port, const bytes& payload) {
    bytes out = {flags, command, static_cast<uint8_t>(std::strlen(user))};
    const bytes id = text(user);
    out.insert(out.end(), id.begin(), id.end());
    out.push_back(host);
    out.push_back(port);
    if (flags & 0x10) out.push_back(static_cast<uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<uint8_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A raw data chunk of up to 64 bytes.
bytes data_chunk(const bytes& content) { return cat({{static_cast<uint8_t>(content.size() - 1)}, content}); }

// Host selectors: 0 localhost, 1 127.0.0.1, 2 ::1, 3 a name that fails, 4 the empty
// name. Port selectors: 0 echo, 1 closes at once, 2 refused.
void request_seeds() {
    const char* t = "request_fuzz";
    write_seed(t, "ping", cat({{0, how(0, 4)}, request(0, 0, "", 0, 0, {})}));
    write_seed(t, "ping-two-bytes-invalid", cat({{0, how(0, 4)}, {0x02, 0, 0, 0, 0, 0, 0, 2}}));
    write_seed(t, "connect-echo-data-eof",
               cat({{0, how(0, 7)},
                    request(0, 1, "user", 0, 0, text("hello")),
                    {how(0, 7, 2)},
                    data_chunk(text("world")),
                    {0x80}}));
    write_seed(t, "connect-payload-eof-one-batch", cat({{0, how(0, 7)}, request(0x04, 1, "", 1, 0, text("GET /"))}));
    write_seed(
        t, "connect-reuse-then-ping",
        cat({{0, how(0, 7)}, request(0x04, 5, "u", 0, 0, text("abc")), {how(0, 7)}, request(0, 0, "", 0, 0, {})}));
    write_seed(t, "connect-reuse-closing-target", cat({{0, how(0, 7)}, request(0, 5, "", 0, 1, {})}));
    write_seed(t, "connect-refused", cat({{0, how(0, 7)}, request(0, 1, "", 1, 2, text("x"))}));
    write_seed(t, "connect-dns-failed", cat({{0, how(0, 7)}, request(0, 1, "", 3, 0, {})}));
    write_seed(t, "connect-empty-host", cat({{0, how(0, 7)}, request(0, 1, "", 4, 0, {})}));
    write_seed(t, "unknown-command", cat({{0, how(0, 2)}, request(0, 7, "id", 0, 0, {})}));
    write_seed(t, "bad-version", cat({{0, how(0, 2)}, {0x01, 2, 1, 0, 0, 0, 0}}));
    write_seed(t, "header-cut-short", cat({{0, how(0, 2)}, request(0x02, 1, "user", 0, 0, {}), {9}}));
    write_seed(
        t, "header-over-three-chunks-in-pieces",
        cat({{0, how(1, 7)}, request(0x60, 1, "someone", 0, 0, text("payload")), {3, 9, 15, 40}, {4, 10, 20, 5, 30}}));
    write_seed(t, "eof-before-request", cat({{0, how(0, 2)}, {0x02, 1, 0, 0, 0, 0, 0}}));
    write_seed(t, "eof-then-data-after", cat({{0, how(0, 7)}, request(0x0c, 1, "", 0, 0, {}), {5}, text("abcdef")}));
    write_seed(t, "through-socket", cat({{0, how(2, 7)}, request(0, 1, "", 0, 0, text("via socket"))}));
    write_seed(t, "through-socket-in-pieces",
               cat({{0, how(3, 7)}, request(0, 1, "", 0, 0, text("via socket")), {2, 1, 30}}));
    write_seed(t, "replayed-salt", cat({{0x02, how(0, 4)}, request(0, 0, "", 0, 0, {})}));
    write_seed(t, "client-closes-while-connected", cat({{0x01, how(0, 7)}, request(0, 5, "", 0, 0, text("hi"))}));
    write_seed(t, "any-family-lookup", cat({{0x04, how(0, 7)}, request(0, 1, "", 0, 0, text("v6?"))}));

    // UDP: the request, then frames (per chunk: a kind byte; a frame is its length and bytes).
    const bytes v4 = udp_frame(DK_UDP_ADDRESS_IPV4, nullptr, {198, 51, 100, 7}, 53, text("data"));
    const bytes named = udp_frame_name("localhost", 53, text("ping"));
    const bytes v6 = udp_frame(DK_UDP_ADDRESS_IPV6, nullptr, bytes(16, 0), 53, text("v6"));
    write_seed(t, "udp-frames",
               cat({{0, how(0, 2)},
                    request(0, 6, "udp-user", 0, 0, {}),
                    {how(0, 7, 3)},
                    {0, static_cast<uint8_t>(v4.size())},
                    v4,
                    {0, static_cast<uint8_t>(named.size())},
                    named,
                    {0, static_cast<uint8_t>(v6.size())},
                    v6}));
    write_seed(t, "udp-bad-command",
               cat({{0, how(0, 2)},
                    request(0, 6, "", 0, 0, {}),
                    {how(0, 4, 2)},
                    {0x40, 'x'},
                    {0, static_cast<uint8_t>(v4.size())},
                    v4}));
}

// --- udp_frames_fuzz ----------------------------------------------------------------
// Session byte, then batches: a batch byte (bits 0-2 frames - 1, bits 3-5 loop turns),
// then each frame's size and bytes. Addresses and ports are rewritten by the target.

bytes frames(uint8_t turns, std::initializer_list<bytes> list) {
    bytes out = {static_cast<uint8_t>((list.size() - 1) | turns << 3)};
    for (const bytes& frame : list) {
        out.push_back(static_cast<uint8_t>(frame.size()));
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

void udp_seeds() {
    const char* t = "udp_frames_fuzz";
    bytes v6_address(16, 0);
    v6_address[0] = 0x20;
    v6_address[1] = 0x01;
    v6_address[2] = 0x0d;
    v6_address[3] = 0xb8;
    const bytes v4 = udp_frame(DK_UDP_ADDRESS_IPV4, nullptr, {198, 51, 100, 7}, 53, text("ten bytes!"));
    const bytes v4_empty = udp_frame(DK_UDP_ADDRESS_IPV4, nullptr, {192, 0, 2, 10}, 53, {});
    const bytes v6 = udp_frame(DK_UDP_ADDRESS_IPV6, nullptr, v6_address, 53, text("v6"));
    const bytes named = udp_frame_name("localhost", 53, text("by name"));
    const bytes numeric_name = udp_frame_name("127.0.0.1", 54, text("numeric"));
    const bytes failing_name = cat({{1, 4}, text("xyz"), {0, 0}, text("!")});
    const bytes no_payload = udp_frame_name("localhost", 53, {});
    write_seed(t, "v4-echo", cat({{0}, frames(7, {v4})}));
    write_seed(t, "v4-empty-datagram", cat({{0}, frames(7, {v4_empty})}));
    write_seed(t, "v6", cat({{0}, frames(7, {v6})}));
    write_seed(t, "name-then-cached", cat({{0}, frames(7, {named, named}), frames(7, {named})}));
    write_seed(t, "three-kinds", cat({{0}, frames(7, {v4, numeric_name, v6})}));
    write_seed(t, "no-payload-drops-rest", cat({{0}, frames(3, {no_payload, v4}), frames(3, {v4})}));
    write_seed(t, "second-frame-bad-command", cat({{0}, frames(3, {v4, {2, 0, 4}, v4})}));
    write_seed(t, "address-type-5", cat({{0}, frames(3, {{1, 0, 5, 1, 2, 3}})}));
    write_seed(t, "short-frames", cat({{0}, frames(3, {{1}, {1, 0}, {1, 0, 4, 127}})}));
    write_seed(t, "failing-name-then-valid", cat({{0}, frames(7, {failing_name, v4})}));
    write_seed(t, "client-closes", cat({{0x02}, frames(7, {v4, named})}));
}

// --- client_reply_fuzz --------------------------------------------------------------
// Flag byte (0x01: disguise), split plan, then what the server sends: the "101" head, the
// reply, UDP frames (one per read).

void client_reply_seeds() {
    const char* t = "client_reply_fuzz";
    const bytes head = text(
        "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.4.2\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAA==\r\n\r\n");
    const bytes v4 = cat({{DK_UDP_ADDRESS_IPV4, 198, 51, 100, 7, 0, 53}, text("answer")});
    const bytes v6 = cat({{DK_UDP_ADDRESS_IPV6}, bytes(15, 0), {1, 0, 53}, text("v6")});
    uint8_t error[DK_ERROR_REPLY_MAX];
    const bytes refused(error, error + dk_error_reply_build(5, "connection refused", error));
    const auto size = [](const bytes& b) { return static_cast<uint8_t>(b.size()); };
    write_seed(t, "data-reply", cat({{0x00, 0, DK_REPLY_STATUS_DATA}, text("target bytes")}));
    write_seed(t, "error-reply", cat({{0x00, 0}, refused}));
    write_seed(t, "error-reply-split", cat({{0x00, 3, 1, 2, 5}, refused}));
    write_seed(
        t, "head-split-then-data",
        cat({{0x01, 3, 40, static_cast<uint8_t>(head.size() - 40), 6}, head, {DK_REPLY_STATUS_DATA}, text("hello")}));
    write_seed(t, "head-not-101", cat({{0x01, 0}, text("HTTP/1.1 200 OK\r\n\r\n"), {DK_REPLY_STATUS_DATA}}));
    write_seed(t, "udp-frames", cat({{0x00, 3, 1, size(v4), size(v6)}, {DK_REPLY_STATUS_DATA}, v4, v6}));
    write_seed(t, "head-and-udp", cat({{0x01, 3, size(head), 1, size(v4)}, head, {DK_REPLY_STATUS_DATA}, v4}));
}

// PROXY headers of every accepted form, one with TLVs, and an address list.
void proxy_protocol_seeds() {
    const bytes signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    write_seed("proxy_protocol_fuzz", "v1-tcp4", text("PROXY TCP4 192.0.2.7 10.0.0.1 1234 8080\r\nafter"));
    write_seed("proxy_protocol_fuzz", "v1-tcp6", text("PROXY TCP6 2001:db8::5 ::1 80 443\r\n"));
    write_seed("proxy_protocol_fuzz", "v1-unknown", text("PROXY UNKNOWN ffff:f...f ffff:f...f 65535 65535\r\n"));
    write_seed("proxy_protocol_fuzz", "v2-tcp4-tlvs",
               cat({signature, {0x21, 0x11, 0x00, 0x11}, {192, 0, 2, 7, 10, 0, 0, 1, 0x04, 0xD2, 0x1F, 0x90},
                    {0x01, 0x00, 0x02, 'h', '2'}}));
    bytes v6 = cat({signature, {0x21, 0x21, 0x00, 0x24}});
    v6.resize(v6.size() + 36, 0);
    v6[16] = 0x20;
    v6[17] = 0x01;
    v6[31] = 0x05;
    v6[47] = 0x01;
    write_seed("proxy_protocol_fuzz", "v2-tcp6", v6);
    write_seed("proxy_protocol_fuzz", "v2-local", cat({signature, {0x20, 0x00, 0x00, 0x00}}));
    write_seed("proxy_protocol_fuzz", "networks", text("10.0.0.0/8, 192.0.2.1,2001:db8::/32"));
    write_seed("config_fuzz", "proxy-keys",
               text("[drelk-server]\nproxy_protocol = any\nproxy_protocol = V2\nfallback_proxy_protocol = v1\n"
                    "proxy_protocol_from = 10.0.0.0/8, ::1\nproxy_protocol_from = 10.0.0.0/33\n"
                    "probe_fallback_max = 16\nprobe_fallback_max = -1\n"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
        return 2;
    }
    if (sodium_init() < 0) return 1;
    g_root = argv[1];
    cipher_stream_seeds();
    http_seeds();
    config_seeds();
    request_seeds();
    udp_seeds();
    client_reply_seeds();
    proxy_protocol_seeds();
    return 0;
}
