/*
 * Builds and parses the tunnel protocol's byte layouts: the request header, error replies, UDP
 * frames and the address header put in front of UDP replies. Builders write into a caller's buffer
 * and return the byte count, with 0 meaning the input was refused. Parsers leave pointers into the
 * input rather than copying it. The exception is dk_reply_feed, which gathers an error reply
 * across calls in the caller's parser record. Every length on the wire is a single byte, so users,
 * hosts, names and texts are capped at 255, and ports are big-endian.
 */
#include "protocol/protocol.h"

#include <netinet/in.h>
#include <uv.h>

#include <algorithm>
#include <cstring>

namespace {

// Big-endian: port 443 (0x01BB) becomes the bytes 0x01, 0xBB.
void put_port(uint8_t* out, uint16_t port) {
    out[0] = static_cast<uint8_t>(port >> 8);
    out[1] = static_cast<uint8_t>(port & 0xff);
}

// memcpy that accepts an empty source given as null (an empty string_view's data()).
void put_bytes(uint8_t* out, const void* bytes, size_t length) {
    if (length > 0) std::memcpy(out, bytes, length);
}

// Inverse of put_port: the bytes 0x1F, 0x90 give 8080.
uint16_t get_port(const uint8_t* in) { return static_cast<uint16_t>(in[0] << 8 | in[1]); }

// 4 for the IPv4 type and 16 for any other type value.
size_t address_length(uint8_t type) { return type == DK_UDP_ADDRESS_IPV4 ? 4 : 16; }

}  // namespace

// Wire codes for libuv connect errors; any error not listed, 0 included, becomes 255.
uint8_t dk_network_error_code(int uv_error) {
    switch (uv_error) {
        case UV_EAFNOSUPPORT: return 1;
        case UV_ENETDOWN: return 2;
        case UV_ENETUNREACH: return 3;
        case UV_ECONNRESET: return 4;
        case UV_ETIMEDOUT: return 5;
        case UV_ECONNREFUSED: return 6;
        case UV_EHOSTUNREACH: return 8;
        default: return 255;
    }
}

// Layout: version, command, user length, user, host length, host, port. For example, CONNECT with
// user "u", host "a.b" and port 80 takes 2+1+1+1+3+2 = 10 bytes. `out` needs up to 516 bytes.
size_t dk_request_build(uint8_t command, std::string_view user, std::string_view host, uint16_t port, uint8_t* out) {
    if (user.size() > 255 || host.size() > 255) return 0;
    size_t at = 0;
    out[at++] = DK_PROTOCOL_VERSION;
    out[at++] = command;
    if (command == DK_COMMAND_PING) {
        // The padding byte brings a ping to the 3 bytes dk_request_parse requires.
        out[at++] = 0;
        return at;
    }
    out[at++] = static_cast<uint8_t>(user.size());
    put_bytes(out + at, user.data(), user.size());
    at += user.size();
    // A UDP request stops after the user; each UDP frame names its own target.
    if (command == DK_COMMAND_UDP) return at;
    out[at++] = static_cast<uint8_t>(host.size());
    put_bytes(out + at, host.data(), host.size());
    at += host.size();
    put_port(out + at, port);
    return at + 2;
}

// `out` is cleared first, so fields not reached keep zero or null on every result.
// DK_REQUEST_SHORT means the batch ends inside the header, and a longer batch can be parsed again.
// On success header_length says where the data after the header begins.
dk_request_result dk_request_parse(const uint8_t* batch, size_t length, dk_request* out) {
    *out = dk_request{};
    if (length < 3) return DK_REQUEST_SHORT;
    out->version = batch[0];
    out->command = batch[1];
    if (out->version != DK_PROTOCOL_VERSION) return DK_REQUEST_BAD_VERSION;
    out->header_length = 3;
    // The ping's third byte is counted in header_length but never read.
    if (out->command == DK_COMMAND_PING) return DK_REQUEST_OK;

    const size_t user_length = batch[2];
    if (length < 3 + user_length) return DK_REQUEST_SHORT;
    out->user = batch + 3;
    out->user_length = user_length;
    out->header_length = 3 + user_length;
    if (out->command == DK_COMMAND_UDP) return DK_REQUEST_OK;
    // The command is judged only after the user fits, so an unknown command with a truncated user
    // reports SHORT first.
    if (out->command != DK_COMMAND_CONNECT && out->command != DK_COMMAND_CONNECT_REUSE) {
        return DK_REQUEST_UNKNOWN_COMMAND;
    }

    // The host-length byte itself must be in the batch before it can be read.
    if (length < 4 + user_length) return DK_REQUEST_SHORT;
    const size_t host_length = batch[3 + user_length];
    // 6 counts version, command, both length bytes and the two port bytes; with a 1-byte user and
    // a 3-byte host that gives 10, matching dk_request_build.
    const size_t header_length = 6 + user_length + host_length;
    if (length < header_length) return DK_REQUEST_SHORT;
    out->host = batch + 4 + user_length;
    out->host_length = host_length;
    out->port = get_port(batch + 4 + user_length + host_length);
    out->header_length = header_length;
    return DK_REQUEST_OK;
}

size_t dk_error_reply_build(uint8_t code, std::string_view text, uint8_t* out) {
    // The length byte caps the text at 255.
    const size_t text_length = std::min<size_t>(text.size(), 255);
    out[0] = DK_REPLY_STATUS_ERROR;
    out[1] = code;
    out[2] = static_cast<uint8_t>(text_length);
    put_bytes(out + 3, text.data(), text_length);
    return 3 + text_length;
}

// A data or pong status consumes only its one byte and leaves the rest of `data` to the caller. An
// error reply is copied into parser->bytes until all 3+L bytes are in, possibly over several
// calls. `consumed` tells how much of `data` was used, and out->text needs room for 256 bytes. The
// parser record is not reset here.
dk_reply_kind dk_reply_feed(dk_reply_parser* parser, const uint8_t* data, size_t length, dk_reply* out) {
    out->consumed = 0;
    if (parser->have == 0) {
        if (length == 0) return DK_REPLY_NEED_MORE;
        out->consumed = 1;
        switch (data[0]) {
            case DK_REPLY_STATUS_DATA: return DK_REPLY_DATA;
            case DK_REPLY_STATUS_PONG: return DK_REPLY_PONG;
            case DK_REPLY_STATUS_ERROR: parser->bytes[parser->have++] = DK_REPLY_STATUS_ERROR; break;
            default: return DK_REPLY_INVALID;
        }
    }
    // An error reply: 2, code, L, then L bytes of text.
    while (out->consumed < length) {
        // `need` stays 3 until the length byte is in, then becomes 3+L; after "2, code, 5" it is
        // 8.
        const size_t need = parser->have < 3 ? 3 : 3 + parser->bytes[2];
        if (parser->have >= need) break;
        const size_t take = std::min(need - parser->have, length - out->consumed);
        std::memcpy(parser->bytes + parser->have, data + out->consumed, take);
        parser->have += take;
        out->consumed += take;
    }
    // The input can end mid-reply, so completeness is checked again after the loop.
    if (parser->have < 3 || parser->have < 3u + parser->bytes[2]) return DK_REPLY_NEED_MORE;
    out->code = parser->bytes[1];
    const size_t text_length = parser->bytes[2];
    std::memcpy(out->text, parser->bytes + 3, text_length);
    out->text[text_length] = '\0';
    return DK_REPLY_ERROR;
}

// Type 0 selects the name form: length byte then name. Otherwise a 0 byte, the type and the raw
// address follow, then the port and the payload. Returns 0 for an empty or over-255 name.
size_t dk_udp_frame_build(const dk_udp_frame* frame, uint8_t* out) {
    size_t at = 0;
    out[at++] = DK_UDP_FRAME_COMMAND;
    if (frame->type == 0) {
        if (frame->host_length == 0 || frame->host_length > 255) return 0;
        out[at++] = static_cast<uint8_t>(frame->host_length);
        std::memcpy(out + at, frame->host, frame->host_length);
        at += frame->host_length;
    } else {
        // This 0 sits where a name length would be, which is how dk_udp_frame_parse tells the
        // address form apart.
        out[at++] = 0;
        out[at++] = frame->type;
        const size_t n = address_length(frame->type);
        std::memcpy(out + at, frame->address, n);
        at += n;
    }
    put_port(out + at, frame->port);
    at += 2;
    put_bytes(out + at, frame->payload, frame->payload_length);
    return at + frame->payload_length;
}

dk_udp_frame_result dk_udp_frame_parse(const uint8_t* frame, size_t size, dk_udp_frame* out) {
    *out = dk_udp_frame{};
    // The command byte is checked before the size, so a wrong first byte reports BAD_COMMAND even
    // in a 1-byte frame.
    if (size >= 1 && frame[0] != DK_UDP_FRAME_COMMAND) return DK_UDP_FRAME_BAD_COMMAND;
    if (size < 3) return DK_UDP_FRAME_SHORT;

    const size_t host_length = frame[1];
    size_t header;
    if (host_length > 0) {
        // A name form must carry at least one payload byte.
        if (host_length + 4 >= size) return DK_UDP_FRAME_SHORT;
        out->host = frame + 2;
        out->host_length = host_length;
        out->port = get_port(frame + 2 + host_length);
        header = 4 + host_length;
    } else {
        out->type = frame[2];
        switch (out->type) {
            case DK_UDP_ADDRESS_IPV4: header = DK_UDP_FRAME_IPV4_HEADER; break;
            case DK_UDP_ADDRESS_IPV6: header = DK_UDP_FRAME_IPV6_HEADER; break;
            // Here the payload starts right after the type byte, and the address and port stay
            // null and 0.
            default: header = 3; break;  // no address: nothing to send to
        }
        if (size < header) return DK_UDP_FRAME_SHORT;
        if (header > 3) {
            out->address = frame + 3;
            out->port = get_port(frame + header - 2);
        }
    }
    out->payload = frame + header;
    out->payload_length = size - header;
    return DK_UDP_FRAME_OK;
}

// Writes the type byte, the raw address and the port: 7 bytes for IPv4, 19 for IPv6, and 0 for
// other families.
size_t dk_udp_reply_header(const struct sockaddr* source, uint8_t* out) {
    const uint8_t* address;
    const void* port;
    if (source->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(source);
        address = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        port = &in->sin_port;
        out[0] = DK_UDP_ADDRESS_IPV4;
    } else if (source->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(source);
        port = &in6->sin6_port;
        // A mapped IPv6 source is reported as its 4-byte IPv4 address.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            address = in6->sin6_addr.s6_addr + 12;
            out[0] = DK_UDP_ADDRESS_IPV4;
        } else {
            address = in6->sin6_addr.s6_addr;
            out[0] = DK_UDP_ADDRESS_IPV6;
        }
    } else {
        return 0;
    }
    const size_t n = address_length(out[0]);
    std::memcpy(out + 1, address, n);
    // Copied as is, the port stays big-endian, as get_port reads it.
    std::memcpy(out + 1 + n, port, 2);  // already in network byte order
    return 1 + n + 2;
}

// Returns false on an empty frame, an unknown type or a frame shorter than its header; the payload
// may be empty.
bool dk_udp_reply_parse(const uint8_t* frame, size_t size, dk_udp_reply* out) {
    *out = dk_udp_reply{};
    if (size < 1 || (frame[0] != DK_UDP_ADDRESS_IPV4 && frame[0] != DK_UDP_ADDRESS_IPV6)) return false;
    const size_t n = address_length(frame[0]);
    const size_t header = 1 + n + 2;
    if (size < header) return false;
    out->type = frame[0];
    out->address = frame + 1;
    out->port = get_port(frame + 1 + n);
    out->payload = frame + header;
    out->payload_length = size - header;
    return true;
}
