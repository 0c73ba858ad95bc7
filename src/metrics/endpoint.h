// The metrics endpoint both programs serve when `metrics = host:port` is set: a
// small HTTP/1.1 server answering GET /metrics with the page in the Prometheus text
// format (0.0.4), 404 for any other path and 405 for any other method.
//
// Bounded: at most DK_METRICS_MAX_CONNECTIONS connections (more are closed as they
// are accepted), a request head of at most DK_METRICS_HEAD_MAX bytes (431, then
// closed), DK_METRICS_IDLE_MS for each whole request (closed when it is not in by
// then), and DK_METRICS_WRITE_QUEUE_MAX bytes of answers a client has not read
// (closed beyond it). The page is built when a request asks for it.
#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t DK_METRICS_MAX_CONNECTIONS = 16;
inline constexpr size_t DK_METRICS_HEAD_MAX = 8 * 1024;
inline constexpr uint64_t DK_METRICS_IDLE_MS = 10000;
inline constexpr size_t DK_METRICS_WRITE_QUEUE_MAX = 1 << 20;

// Appends the page to `out`. Called on the loop thread for each GET /metrics.
using dk_metrics_page_fn = void (*)(void* arg, std::string& out);

// Listens on host:port (a numeric address; port 0 lets the system pick). Logs the
// address it listens on at NOTIFY with `tag`, and a WARN when the address is not a
// loopback one (the page tells who uses the proxy and how much). 0, or a negative
// libuv error after an ERR line.
int dk_metrics_endpoint_start(uv_loop_t* loop, const char* host, uint16_t port, dk_metrics_page_fn page, void* arg,
                              const char* tag);
