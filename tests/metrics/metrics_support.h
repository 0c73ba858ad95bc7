// Reading the metrics pages of the real binaries: a blocking loopback HTTP
// request, the port a program logged, one sample's value, promtool's verdict.
#pragma once
#include <cstdint>
#include <string>

namespace dk_test {

// The port of "Metrics listening on 127.0.0.1:<port>" in a program's log, 0 if none.
uint16_t logged_metrics_port(const std::string& log);

// Sends `request` to 127.0.0.1:port and returns everything received until the
// peer closes (bounded by `timeout_ms`). Empty when the connect fails.
std::string http_exchange(uint16_t port, const std::string& request, int timeout_ms = 5000);

// The body of GET /metrics, or empty when the answer is not a 200.
std::string scrape(uint16_t port);

// The value of the sample `series` (name and labels exactly as on the page), or
// -1 when the page has no such sample.
double sample(const std::string& page, const std::string& series);

// Runs `promtool check metrics` on the page: "" when it passes, else its output.
// Sets *missing when promtool is not installed.
std::string promtool_problems(const std::string& page, bool* missing);

// A TCP connection to 127.0.0.1:port from `source` (a 127.x.y.z address), or -1.
int connect_from(const char* source, uint16_t port);

// Whether the peer closed `fd` within `timeout_ms` (bytes before the close are read and dropped).
bool peer_closes(int fd, int timeout_ms);

}  // namespace dk_test
