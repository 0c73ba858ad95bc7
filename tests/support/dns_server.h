// A tiny authoritative DNS server on UDP and TCP port 53 of a private loopback
// address, for tests that must not send queries off this machine. Over UDP an answer
// longer than 512 bytes goes out truncated (TC set, no records), as a server without
// EDNS sends it; over TCP it goes whole.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dk_test {

enum class DnsMode {
    answer,    // the records below (none of the asked type: an empty NOERROR answer)
    nxdomain,  // RCODE 3
    servfail,  // RCODE 2
    silent,    // no response at all
};

struct DnsRecord {
    DnsMode mode = DnsMode::answer;
    std::vector<std::string> a;     // dotted IPv4 addresses
    std::vector<std::string> aaaa;  // IPv6 addresses
    int delay_ms = 0;               // the answer leaves this much later
};

class DnsServer {
public:
    // Binds UDP and TCP 53 on a loopback address of its own (127.x.y.z, picked from the
    // pid and a counter). Names that have no record get `fallback`.
    explicit DnsServer(DnsMode fallback = DnsMode::nxdomain);
    ~DnsServer();
    DnsServer(const DnsServer&) = delete;
    DnsServer& operator=(const DnsServer&) = delete;

    bool ok() const { return fd_ >= 0; }
    // The loopback address, e.g. "127.0.31.7": the `nameserver` of ServerOptions.
    const std::string& address() const { return address_; }
    // "127.0.31.7:53", the form ares_set_servers_ports_csv takes.
    std::string csv() const { return address_ + ":53"; }

    // Names are matched case-insensitively, without a trailing dot.
    void set(const std::string& name, DnsRecord record);
    // Queries received so far, all names and types together.
    int queries() const { return queries_.load(); }
    // Responses sent so far (delayed ones count once they have left).
    int answered() const { return answered_.load(); }
    // Queries received for one name and type (1 = A, 28 = AAAA).
    int queries_for(const std::string& name, uint16_t type) const;
    // Queries received over TCP.
    int tcp_queries() const { return tcp_queries_.load(); }

private:
    void run();
    // The answer to a query of `length` bytes; empty for none (malformed, silent, or
    // a delay to wait out: *delay_ms is set then).
    std::vector<uint8_t> answer(const uint8_t* query, size_t length, bool tcp, int* delay_ms);
    // Serves one TCP connection until it ends (bounded in time).
    void serve_tcp(int fd);

    int fd_ = -1;
    int tcp_fd_ = -1;
    std::atomic<int> tcp_queries_{0};
    std::string address_;
    DnsMode fallback_;
    mutable std::mutex mutex_;
    std::map<std::string, DnsRecord> records_;
    std::map<std::pair<std::string, uint16_t>, int> counts_;
    std::atomic<int> queries_{0};
    std::atomic<int> answered_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace dk_test
