// A tunnel to an echo target that lives through a fault or a hostile peer: each
// exchange must come back whole, in order and on its own.
#pragma once
#include <cstdint>

#include "support/test_client.h"

namespace dk_test {

class Bystander {
public:
    // Opens the tunnel with a connect request to the echo target on 127.0.0.1.
    bool open(uint16_t server_port, uint16_t echo_port);
    // One round of 3000 bytes there and back.
    bool exchange();
    // The echo target answers the end of stream with its own, which ends the tunnel.
    bool finish();

private:
    Bytes next_payload();

    TunnelClient client_;
    uint64_t seed_ = 1000;
};

// True when a fresh tunnel on `port` gets its ping answered.
bool answers_ping(uint16_t port);

}  // namespace dk_test
