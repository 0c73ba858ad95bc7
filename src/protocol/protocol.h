// What travels inside the chunk stream, for both ends: the request header, the
// replies (status byte, error reply), and the UDP frames in both directions. Pure
// byte work: nothing here logs, allocates or does I/O; the callers own every buffer.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr uint8_t DK_PROTOCOL_VERSION = 1;

enum dk_command : uint8_t {
    DK_COMMAND_PING = 0,
    DK_COMMAND_CONNECT = 1,
    DK_COMMAND_CONNECT_REUSE = 5,
    DK_COMMAND_UDP = 6,
};

// The first byte the server sends after a request.
enum dk_reply_status : uint8_t {
    DK_REPLY_STATUS_DATA = 0,   // the target's data follows (connect), or the association is ready (UDP)
    DK_REPLY_STATUS_PONG = 1,   // the answer to a ping
    DK_REPLY_STATUS_ERROR = 2,  // code, length byte, text
};

// Error reply codes besides dk_network_error_code's.
inline constexpr uint8_t DK_REPLY_DNS_FAILED = 100;  // text "DNS Failed"
inline constexpr uint8_t DK_REPLY_REMOTE_EOF = 101;  // text "Remote EOF"

// libuv error -> error reply code (1..6, 8; 255 for any other).
uint8_t dk_network_error_code(int uv_error);

// --- request header -------------------------------------------------------------

// The longest header: version, command, U, client id, H, host, port.
inline constexpr size_t DK_REQUEST_MAX = 3 + 255 + 1 + 255 + 2;

// Writes the header for `command` to `out` (DK_REQUEST_MAX bytes): version 1, the
// command and the client id; a ping is only version, command and an empty client id
// (3 bytes), a UDP request stops after the client id, every other command goes on
// with the host and the port (big-endian). Returns the length, or 0 when the client
// id or the host is longer than 255 bytes.
size_t dk_request_build(uint8_t command, std::string_view user, std::string_view host, uint16_t port, uint8_t* out);

// The outcome of reading a header, in the order its checks run.
enum dk_request_result : int {
    DK_REQUEST_OK = 0,
    DK_REQUEST_SHORT,            // the batch ends inside the header
    DK_REQUEST_BAD_VERSION,      // version byte not 1 (checked once 3 bytes are there)
    DK_REQUEST_UNKNOWN_COMMAND,  // not ping, connect, connect-reuse or UDP (checked after the client id)
};

// A header read from a batch; the pointers point into the batch.
struct dk_request {
    uint8_t version;
    uint8_t command;
    const uint8_t* user;  // every command but ping
    size_t user_length;
    const uint8_t* host;  // connect commands only
    size_t host_length;
    uint16_t port;         // connect commands only; host byte order
    size_t header_length;  // bytes the header takes; for a connect the payload follows
};

// Reads the header at the start of `batch`; never reads past `length`. Checks, in
// order: at least 3 bytes, version, (a ping ends here), the client id, (a UDP
// request ends here), the command, the host-length byte, the host and port. On a
// failure, `out` holds what was read before it (version and command from 3 bytes on).
dk_request_result dk_request_parse(const uint8_t* batch, size_t length, dk_request* out);

// --- replies --------------------------------------------------------------------

inline constexpr size_t DK_ERROR_REPLY_MAX = 3 + 255;

// Writes the error reply (status 2, code, L, L bytes of text; a longer text is cut
// at 255 bytes) to `out` (DK_ERROR_REPLY_MAX bytes). Returns its length, 3 + L.
size_t dk_error_reply_build(uint8_t code, std::string_view text, uint8_t* out);

// The server's reply, read from the first plaintext bytes after a request, fed in
// pieces as they arrive.
enum dk_reply_kind : int {
    DK_REPLY_NEED_MORE = 0,
    DK_REPLY_DATA,   // status 0: what follows is the target's data
    DK_REPLY_PONG,   // status 1
    DK_REPLY_ERROR,  // status 2: code and text
    DK_REPLY_INVALID,
};
// Zero-initialise before the first feed.
struct dk_reply_parser {
    uint8_t bytes[DK_ERROR_REPLY_MAX];
    size_t have;
};
struct dk_reply {
    uint8_t code;     // ERROR only
    char text[256];   // ERROR only, terminated
    size_t consumed;  // bytes of this input that belonged to the reply
};
dk_reply_kind dk_reply_feed(dk_reply_parser* parser, const uint8_t* data, size_t length, dk_reply* out);

// --- UDP frames -----------------------------------------------------------------

inline constexpr uint8_t DK_UDP_FRAME_COMMAND = 1;
enum dk_udp_address_type : uint8_t {
    DK_UDP_ADDRESS_IPV4 = 4,
    DK_UDP_ADDRESS_IPV6 = 6,
};
// command, L, name, port: the longest client frame header.
inline constexpr size_t DK_UDP_FRAME_HEADER_MAX = 2 + 255 + 2;
// Client frame headers of the address form: command, 0, type, address, port.
inline constexpr size_t DK_UDP_FRAME_IPV4_HEADER = 3 + 4 + 2;
inline constexpr size_t DK_UDP_FRAME_IPV6_HEADER = 3 + 16 + 2;
// Server frame headers: type, address, port.
inline constexpr size_t DK_UDP_REPLY_IPV4_HEADER = 1 + 4 + 2;
inline constexpr size_t DK_UDP_REPLY_IPV6_HEADER = 1 + 16 + 2;

// One client frame. `type` 0 is the name form (host, host_length); otherwise the
// address form, `type` the address type byte as sent (an unknown type carries no
// address and its payload starts after the type byte).
struct dk_udp_frame {
    uint8_t type;
    const uint8_t* host;  // name form
    size_t host_length;
    const uint8_t* address;  // types 4 and 6: 4 or 16 bytes, network byte order
    uint16_t port;           // host byte order
    const uint8_t* payload;
    size_t payload_length;
};

// Writes the frame (header, then payload) to `out`, which has room for it: at most
// DK_UDP_FRAME_HEADER_MAX + payload_length bytes. Type must be 0, 4 or 6. Returns
// the length, or 0 when the host is empty or longer than 255 bytes.
size_t dk_udp_frame_build(const dk_udp_frame* frame, uint8_t* out);

enum dk_udp_frame_result : int {
    DK_UDP_FRAME_OK = 0,
    DK_UDP_FRAME_BAD_COMMAND,  // a first byte other than 1
    DK_UDP_FRAME_SHORT,        // too short for its own header (a name form also needs a payload byte)
};
// Reads one client frame of `size` bytes, never past its end; the pointers point
// into it. Checks, in order: the command byte (when there is one), 3 bytes, then the
// name form's L + 4 < size or the address form's header length.
dk_udp_frame_result dk_udp_frame_parse(const uint8_t* frame, size_t size, dk_udp_frame* out);

// Writes the header of the server frame for a datagram from `source` to `out`
// (DK_UDP_REPLY_IPV6_HEADER bytes): type, address and port as they stand. An IPv4
// peer seen by a dual-stack socket as ::ffff:a.b.c.d is written as the IPv4 address
// it is. Returns the header's length, or 0 for a family other than IPv4 and IPv6.
size_t dk_udp_reply_header(const struct sockaddr* source, uint8_t* out);

// One server frame; the pointers point into it.
struct dk_udp_reply {
    uint8_t type;            // DK_UDP_ADDRESS_IPV4 or DK_UDP_ADDRESS_IPV6
    const uint8_t* address;  // 4 or 16 bytes, network byte order
    uint16_t port;           // host byte order
    const uint8_t* payload;
    size_t payload_length;
};
// Reads one server frame of `size` bytes. False for an unknown type or a frame too
// short for its header.
bool dk_udp_reply_parse(const uint8_t* frame, size_t size, dk_udp_reply* out);
