/*
 * Drives one tunnel through TunnelClient against an echo target: open sends a connect request that
 * carries the first payload, exchange sends a new payload and expects it back unchanged, and
 * finish sends end of stream and waits for the connection to close. Each payload is drawn from a
 * PatternStream whose seed starts at 1000 and rises by one per payload, so no two rounds send the
 * same bytes.
 */
#include "support/bystander.h"

#include "support/targets.h"

namespace dk_test {

bool Bystander::open(uint16_t server_port, uint16_t echo_port) {
    if (!client_.connect(server_port)) return false;
    Bytes first = next_payload();
    // The reply to the connect request is one zero byte followed by the first payload echoed back,
    // so 3000 bytes of payload mean 3001 bytes to read.
    Bytes expected{0};
    expected.insert(expected.end(), first.begin(), first.end());
    return client_.send(connect_request(1, "127.0.0.1", echo_port, "bystander", first)) &&
           client_.recv_exact(expected.size(), 10000) == expected;
}

bool Bystander::exchange() {
    Bytes payload = next_payload();
    return client_.send(payload) && client_.recv_exact(payload.size(), 10000) == payload;
}

bool Bystander::finish() { return client_.send_eof() && client_.wait_closed(10000); }

Bytes Bystander::next_payload() { return PatternStream(seed_++).next(3000); }

bool answers_ping(uint16_t port) {
    TunnelClient client;
    return client.connect(port) && client.send(ping_request()) && client.recv_exact(1, 10000) == Bytes{1};
}

}  // namespace dk_test
