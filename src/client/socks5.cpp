/*
 * Accepts local SOCKS5 connections and walks each through greeting, optional username/password and
 * request before passing the TCP handle to a direct connection, a tunnel session or a UDP
 * association. The parsers are pure functions over a byte buffer that answer NEED_MORE until a
 * whole message is there. Each accepted connection gets a heap handshake record with a one-shot
 * timer and an entry in client->handshakes. on_handshake_read appends bytes and calls advance,
 * which parses again from the current stage each time. A CONNECT may wait for an asynchronous
 * rules decision with reading stopped, and on_rule_decided then reruns advance.
 */
#include "client/socks5.h"

#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/direct.h"
#include "client/handshakes.h"
#include "client/io.h"
#include "client/session.h"
#include "client/socks5_internal.h"
#include "client/udp_associate.h"
#include "log/log.h"
#include "util/lifetime.h"

// Example: 05 02 00 02 gives count 2, consumed 4 and no_auth true. A zero method count is BAD, and
// the outputs are written only on OK.
dk_socks5_parse_result dk_socks5_parse_greeting(const uint8_t* data, size_t length, size_t* consumed, bool* no_auth) {
    if (length < 1) return DK_SOCKS5_NEED_MORE;
    if (data[0] != 5) return DK_SOCKS5_BAD;
    if (length < 2) return DK_SOCKS5_NEED_MORE;
    const size_t count = data[1];
    if (count == 0) return DK_SOCKS5_BAD;
    if (length < 2 + count) return DK_SOCKS5_NEED_MORE;
    *no_auth = std::memchr(data + 2, 0, count) != nullptr;
    *consumed = 2 + count;
    return DK_SOCKS5_OK;
}

dk_socks5_parse_result dk_socks5_parse_request(const uint8_t* data, size_t length, size_t* consumed,
                                               dk_socks5_request* out) {
    if (length < 1) return DK_SOCKS5_NEED_MORE;
    if (data[0] != 5) return DK_SOCKS5_BAD;
    // Five bytes are needed before the switch because, for a name, data[4] is its length byte.
    if (length < 5) return DK_SOCKS5_NEED_MORE;
    size_t address_length;
    size_t address_at = 4;
    switch (data[3]) {
        case 1: address_length = 4; break;
        case 4: address_length = 16; break;
        case 3:
            address_length = data[4];
            // The name's length byte shifts the address one byte further than for IP types.
            address_at = 5;
            // A zero-length name is malformed (BAD), not an unsupported type.
            if (address_length == 0) return DK_SOCKS5_BAD;
            break;
        // Unknown address types get their own result so the caller can answer with reply 8 instead
        // of just closing.
        default: return DK_SOCKS5_BAD_ADDRESS;
    }
    const size_t total = address_at + address_length + 2;
    if (length < total) return DK_SOCKS5_NEED_MORE;
    out->command = data[1];
    out->address_type = data[3];
    if (data[3] == 1) {
        uv_inet_ntop(AF_INET, data + address_at, out->host, sizeof out->host);
    } else if (data[3] == 4) {
        uv_inet_ntop(AF_INET6, data + address_at, out->host, sizeof out->host);
    } else {
        // address_length is at most 255 here, so the name and its terminator fit the 256-byte
        // host.
        std::memcpy(out->host, data + address_at, address_length);
        out->host[address_length] = '\0';
    }
    // The port is big-endian on the wire: bytes 01 bb give 443.
    out->port = static_cast<uint16_t>(data[address_at + address_length] << 8 | data[address_at + address_length + 1]);
    *consumed = total;
    return DK_SOCKS5_OK;
}

// Example: 01 03 'a' 'b' 'c' 02 'x' 'y' gives user at data+2 (3 bytes), pass at data+6 (2 bytes)
// and consumed 8. Zero lengths are accepted. The views are not terminated and stay valid only
// while `data` is unchanged.
dk_socks5_parse_result dk_socks5_parse_password(const uint8_t* data, size_t length, size_t* consumed,
                                                dk_socks5_password* out) {
    if (length < 1) return DK_SOCKS5_NEED_MORE;
    if (data[0] != 1) return DK_SOCKS5_BAD;
    if (length < 2) return DK_SOCKS5_NEED_MORE;
    const size_t user_length = data[1];
    // This check guarantees that the PLEN byte at data[2 + user_length] exists before it is read.
    if (length < 3 + user_length) return DK_SOCKS5_NEED_MORE;
    const size_t pass_length = data[2 + user_length];
    if (length < 3 + user_length + pass_length) return DK_SOCKS5_NEED_MORE;
    out->user = reinterpret_cast<const char*>(data + 2);
    out->user_length = user_length;
    out->pass = reinterpret_cast<const char*>(data + 3 + user_length);
    out->pass_length = pass_length;
    *consumed = 3 + user_length + pass_length;
    return DK_SOCKS5_OK;
}

// Address and port are copied in the network order the sockaddr already holds.
size_t dk_socks5_build_reply(uint8_t rep, const sockaddr* bound, uint8_t* out) {
    out[0] = 5;
    out[1] = rep;
    out[2] = 0;
    if (bound != nullptr && bound->sa_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(bound);
        out[3] = 4;
        std::memcpy(out + 4, &a6->sin6_addr, 16);
        std::memcpy(out + 20, &a6->sin6_port, 2);
        return 22;
    }
    out[3] = 1;
    std::memset(out + 4, 0, 6);
    if (bound != nullptr && bound->sa_family == AF_INET) {
        const auto* a4 = reinterpret_cast<const sockaddr_in*>(bound);
        std::memcpy(out + 4, &a4->sin_addr, 4);
        std::memcpy(out + 8, &a4->sin_port, 2);
    }
    return 10;
}

namespace {

constexpr const char* kTag = "socks5";
// A greeting, the password exchange and a request fit; anything longer is not SOCKS.
constexpr size_t kMaxHandshake = 2048;

// Stages only move forward, and PASSWORD is skipped when no credentials are required.
enum handshake_stage { GREETING, PASSWORD, REQUEST };

// A SOCKS client between accept and its request; handed on whole afterwards.
struct handshake {
    dk_client* client;
    uv_tcp_t* tcp;
    handshake_stage stage;
    // Bytes received but not yet consumed; each stage erases its message so the next parser starts
    // at offset 0.
    std::vector<uint8_t> in;
    uv_timer_t* timer;  // the handshake's time limit; closed with the record
    dk_client_handshake unfinished;  // in client->handshakes for the record's whole life
    // A CONNECT's rules decision: waiting for the name's lookup (rules_resolve; reading
    // stops meanwhile), then `decided` with its action.
    dk_client_rule_wait* rule_wait;
    // `action` starts as DK_RULE_PROXY and means something only once `decided` is set.
    bool decided;
    dk_rule_action action;
};

// Frees the record; the connection, if it still has one, is the caller's concern.
void forget(handshake* h) {
    // The rules wait is cancelled first so on_rule_decided cannot run on a deleted record.
    dk_client_rule_wait_cancel(h->rule_wait);
    dk_client_handshake_end(&h->unfinished);
    dk_close_handle(h->timer);
    delete h;
}

void close_handshake(handshake* h) {
    // The socket is closed here; forget alone leaves it open, as hand_over needs.
    dk_close_handle(h->tcp);
    forget(h);
}

// The oldest unfinished connection, closed to make room for a newer one.
void on_evicted(void* owner) noexcept { close_handshake(static_cast<handshake*>(owner)); }

void on_timeout(uv_timer_t* timer) noexcept {
    auto* h = static_cast<handshake*>(timer->data);
    // The timer's data may be null, and then there is nothing to close.
    if (h == nullptr) return;
    dk_log(kTag, DK_LOG_VERBOSE, "No SOCKS5 request within %lu ms, closing",
           static_cast<unsigned long>(h->client->config.socks_handshake_ms));
    close_handshake(h);
}

// A last reply before closing: written directly when the socket takes it, which a
// fresh connection always does for a few bytes.
void reply_and_close(handshake* h, uint8_t rep) {
    // 22 bytes is the largest reply; with a null bound only 10 are used.
    uint8_t reply[22];
    const size_t length = dk_socks5_build_reply(rep, nullptr, reply);
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(reply), static_cast<unsigned>(length));
    (void)uv_try_write(reinterpret_cast<uv_stream_t*>(h->tcp), &buf, 1);
    close_handshake(h);
}

// Hands the connection to a session or a UDP association. Bytes after the request
// are the application's first bytes.
void hand_over(handshake* h, const dk_socks5_request& request, size_t consumed) {
    uv_tcp_t* tcp = h->tcp;
    // The record stops referring to the handle it gives away, and reading stops so the new owner
    // can start its own reads.
    h->tcp = nullptr;
    uv_read_stop(reinterpret_cast<uv_stream_t*>(tcp));
    // Example: 15 buffered bytes with a 10-byte request leave 5 early bytes.
    const size_t rest = h->in.size() - consumed;
    if (request.command == DK_SOCKS5_CMD_CONNECT) {
        uint8_t reply[22];
        const size_t length = dk_socks5_build_reply(DK_SOCKS5_REP_SUCCEEDED, nullptr, reply);
        dk_client_write_copy(reinterpret_cast<uv_stream_t*>(tcp), reply, length);
        uint8_t* early = nullptr;
        if (rest > 0) {
            early = static_cast<uint8_t*>(std::malloc(rest));
            if (early == nullptr) {
                dk_log(kTag, DK_LOG_ERR, "Out of memory for a new connection");
                dk_close_handle(tcp);
                forget(h);
                return;
            }
            std::memcpy(early, h->in.data() + consumed, rest);
        }
        // BLOCK never reaches this point, because advance refuses it first.
        if (h->action == DK_RULE_DIRECT) {
            dk_client_direct_start(h->client, tcp, request.host, request.port, early, rest);
        } else {
            dk_client_session_start(h->client, tcp, request.host, request.port, early, rest);
        }
    } else {
        // The association receives only the handle.
        dk_udp_associate_start(h->client, tcp);
    }
    forget(h);
}

// A two-byte answer (method choice, password verdict) that ends the handshake.
void answer_and_close(handshake* h, uint8_t first, uint8_t second) {
    const uint8_t answer[] = {first, second};
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(answer)), 2);
    (void)uv_try_write(reinterpret_cast<uv_stream_t*>(h->tcp), &buf, 1);
    close_handshake(h);
}

// Forward declaration, because on_rule_decided runs advance.
bool advance(handshake* h);

// The rules decided a CONNECT once its name was looked up: the request goes on.
void on_rule_decided(void* owner, dk_rule_action action) noexcept {
    auto* h = static_cast<handshake*>(owner);
    // Cleared before advance so a later forget does not cancel a wait that has already finished.
    h->rule_wait = nullptr;
    h->decided = true;
    h->action = action;
    (void)advance(h);
}

// Parses what arrived so far; false when the handshake is over (handed on or closed).
bool advance(handshake* h) {
    size_t consumed = 0;
    // The stages fall through, so a single read carrying greeting, password and request is handled
    // in one call.
    if (h->stage == GREETING) {
        bool no_auth = false;
        const auto rc = dk_socks5_parse_greeting(h->in.data(), h->in.size(), &consumed, &no_auth);
        if (rc == DK_SOCKS5_NEED_MORE) return true;
        if (rc != DK_SOCKS5_OK) {
            dk_log(kTag, DK_LOG_WARN, "Not a SOCKS5 greeting");
            close_handshake(h);
            return false;
        }
        const bool password = h->client->socks_credentials.required;
        // With credentials required only method 2 is acceptable, and otherwise only method 0.
        // Example: 05 01 00 under a password gets 05 ff and a close.
        const uint8_t method = password ? DK_SOCKS5_METHOD_PASSWORD : DK_SOCKS5_METHOD_NONE;
        // Methods lie at data+2, and there are consumed-2 of them.
        if (password ? std::memchr(h->in.data() + 2, method, consumed - 2) == nullptr : !no_auth) {
            dk_log(kTag, DK_LOG_WARN, "SOCKS5 client offers no method without authentication%s",
                   password ? " nor username/password" : "");
            answer_and_close(h, 5, DK_SOCKS5_METHOD_UNACCEPTABLE);
            return false;
        }
        const uint8_t choice[] = {5, method};
        dk_client_write_copy(reinterpret_cast<uv_stream_t*>(h->tcp), choice, 2);
        h->in.erase(h->in.begin(), h->in.begin() + static_cast<long>(consumed));
        h->stage = password ? PASSWORD : REQUEST;
    }
    if (h->stage == PASSWORD) {
        dk_socks5_password given{};
        const auto rc = dk_socks5_parse_password(h->in.data(), h->in.size(), &consumed, &given);
        if (rc == DK_SOCKS5_NEED_MORE) return true;
        // A wrong version byte and a credential mismatch both get the RFC 1929 failure answer 01
        // 01.
        if (rc != DK_SOCKS5_OK ||
            !dk_client_credentials_match(&h->client->socks_credentials, std::string_view(given.user, given.user_length),
                                         std::string_view(given.pass, given.pass_length))) {
            dk_log(kTag, DK_LOG_WARN, "SOCKS5 client refused: wrong username or password");
            answer_and_close(h, 1, 1);
            return false;
        }
        static constexpr uint8_t kPasswordOk[] = {1, 0};
        dk_client_write_copy(reinterpret_cast<uv_stream_t*>(h->tcp), kPasswordOk, 2);
        h->in.erase(h->in.begin(), h->in.begin() + static_cast<long>(consumed));
        h->stage = REQUEST;
    }
    // The stage is REQUEST here, because an unfinished PASSWORD stage returned above.
    dk_socks5_request request{};
    const auto rc = dk_socks5_parse_request(h->in.data(), h->in.size(), &consumed, &request);
    if (rc == DK_SOCKS5_NEED_MORE) return true;
    if (rc == DK_SOCKS5_BAD_ADDRESS) {
        // BAD_ADDRESS comes only once five bytes are there, so in[3] exists.
        dk_log(kTag, DK_LOG_WARN, "SOCKS5 address type %u not supported", h->in[3]);
        reply_and_close(h, DK_SOCKS5_REP_ADDRESS_NOT_SUPPORTED);
        return false;
    }
    // A malformed request closes without any reply.
    if (rc != DK_SOCKS5_OK) {
        dk_log(kTag, DK_LOG_WARN, "Malformed SOCKS5 request");
        close_handshake(h);
        return false;
    }
    // Other commands, such as BIND (2), get reply 7.
    if (request.command != DK_SOCKS5_CMD_CONNECT && request.command != DK_SOCKS5_CMD_UDP_ASSOCIATE) {
        dk_log(kTag, DK_LOG_WARN, "SOCKS5 command %u not supported", request.command);
        reply_and_close(h, DK_SOCKS5_REP_COMMAND_NOT_SUPPORTED);
        return false;
    }
    // Rules apply only to CONNECT. UDP ASSOCIATE skips them.
    if (request.command == DK_SOCKS5_CMD_CONNECT && !h->decided) {
        h->rule_wait = dk_client_rule_wait_start(h->client, request.host, request.port, DK_CLIENT_PORT_SOCKS,
                                                 on_rule_decided, h);
        if (h->rule_wait != nullptr) {
            // The record stays open while the name is looked up, its timer still runs, and a
            // timeout then cancels the wait through forget.
            uv_read_stop(reinterpret_cast<uv_stream_t*>(h->tcp));
            return true;
        }
        // A null wait means the decision is made now, synchronously.
        h->decided = true;
        h->action = dk_client_rule_for(h->client, request.host, request.port, DK_CLIENT_PORT_SOCKS);
    }
    if (request.command == DK_SOCKS5_CMD_CONNECT && h->action == DK_RULE_BLOCK) {
        reply_and_close(h, DK_SOCKS5_REP_NOT_ALLOWED);
        return false;
    }
    hand_over(h, request, consumed);
    return false;
}

void on_handshake_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) noexcept {
    // The read buffer is released with std::free on every return.
    std::unique_ptr<char, decltype(&std::free)> owned(buf->base, &std::free);
    auto* h = static_cast<handshake*>(stream->data);
    // A zero-length read carries nothing, and EOF arrives as a negative nread.
    if (h == nullptr || nread == 0) return;
    if (nread < 0) {
        dk_log(kTag, DK_LOG_VERBOSE, "SOCKS5 client left during the handshake: %s",
               uv_err_name(static_cast<int>(nread)));
        close_handshake(h);
        return;
    }
    // The append runs under dk_client_guard, and a false result closes the handshake.
    if (!dk_client_guard(kTag, [&] { h->in.insert(h->in.end(), buf->base, buf->base + nread); })) {
        close_handshake(h);
        return;
    }
    if (h->in.size() > kMaxHandshake) {
        dk_log(kTag, DK_LOG_WARN, "SOCKS5 handshake too long");
        close_handshake(h);
        return;
    }
    (void)advance(h);
}

void on_connection(uv_stream_t* server, int status) noexcept {
    auto* client = static_cast<dk_client*>(server->data);
    uv_tcp_t* tcp = dk_client_accept(server, status, kTag);
    if (tcp == nullptr) return;
    // The initializer follows the field order: no timer yet, an empty list entry, no rules wait,
    // undecided, PROXY.
    auto* h = new (std::nothrow) handshake{client, tcp, GREETING, {}, nullptr, {}, nullptr, false, DK_RULE_PROXY};
    if (h == nullptr || (h->timer = new (std::nothrow) uv_timer_t{}) == nullptr) {
        dk_log(kTag, DK_LOG_ERR, "Out of memory for a new connection");
        // The record is not registered yet and owns no open timer, so a plain delete is enough
        // instead of forget.
        delete h;
        dk_close_handle(tcp);
        return;
    }
    uv_timer_init(client->loop, h->timer);
    h->timer->data = h;
    // One-shot, because the repeat is 0: the whole handshake must finish within
    // socks_handshake_ms.
    uv_timer_start(h->timer, on_timeout, client->config.socks_handshake_ms, 0);
    tcp->data = h;
    uv_read_start(reinterpret_cast<uv_stream_t*>(tcp), dk_client_alloc_read_buffer, on_handshake_read);
    // Registered last, so an eviction can close this record only once it is fully set up.
    dk_client_handshake_begin(client->handshakes, &h->unfinished, tcp, on_evicted, h);
}

}  // namespace

int dk_socks5_listen(dk_client* client, const char* host, uint16_t port, uv_tcp_t** listener) {
    sockaddr_storage bound{};
    // `bound` receives the real address, so with port 0 the log shows the port the system picked.
    const int rc = dk_client_listen_tcp(client->loop, host, port, listener, client, on_connection, &bound);
    if (rc != 0) return rc;
    char text[64];
    dk_log("client_main", DK_LOG_NOTIFY, "SOCKS5 listening on %s",
           dk_client_address_text(reinterpret_cast<sockaddr*>(&bound), text));
    dk_client_warn_if_open("SOCKS5", reinterpret_cast<sockaddr*>(&bound), &client->socks_credentials,
                           "socks_user and socks_pass");
    return 0;
}
