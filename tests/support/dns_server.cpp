/*
 * Answers DNS queries from a table of per-name records, on one background thread that polls a UDP
 * socket and a TCP socket bound to port 53 of one loopback address. answer parses the single
 * question, counts it under the mutex, picks the name's record or the fallback mode, and builds
 * the reply from the query's header and question followed by any A or AAAA records. run sends UDP
 * replies at once or queues them until their delay has passed, and serve_tcp handles one TCP
 * connection before the loop resumes. The destructor sets stop_ and joins the thread before it
 * closes either socket.
 */
#include "support/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

namespace dk_test {
namespace {

using clock = std::chrono::steady_clock;

constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_AAAA = 28;
constexpr uint8_t RCODE_SERVFAIL = 2;
constexpr uint8_t RCODE_NXDOMAIN = 3;
constexpr size_t HEADER_SIZE = 12;
constexpr size_t UDP_MAX = 512;  // without EDNS

std::atomic<int> g_counter{0};

// Lowercases the name and strips every trailing dot, so "Example.COM." and "example.com" share one
// key in records_ and counts_.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

void put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xff));
}

// A UDP reply that run holds back until `due`, together with the address it goes to.
struct Delayed {
    clock::time_point due;
    std::vector<uint8_t> bytes;
    sockaddr_in peer;
};

}  // namespace

DnsServer::DnsServer(DnsMode fallback) : fallback_(fallback) {
    int pid = static_cast<int>(getpid());
    // Up to 64 addresses are tried, and each try takes a new process-wide counter value so that
    // two servers in one process differ. Example: with pid 1234 the third octet is 1 + 1234 % 250
    // = 235 and the fourth is 2 + (4 + n) % 250.
    for (int attempt = 0; attempt < 64 && fd_ < 0; ++attempt) {
        int n = g_counter.fetch_add(1);
        char text[32];
        snprintf(text, sizeof text, "127.53.%d.%d", 1 + pid % 250, 2 + (pid / 250 + n) % 250);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        inet_pton(AF_INET, text, &addr.sin_addr);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int tcp = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        // Lets the TCP socket bind while earlier connections to the same address still linger in
        // TIME_WAIT.
        if (tcp >= 0) setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Both sockets must bind the same address; if either step fails, both are closed and the
        // next address is tried.
        if (fd >= 0 && tcp >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(tcp, 16) == 0) {
            fd_ = fd;
            tcp_fd_ = tcp;
            address_ = text;
        } else {
            if (fd >= 0) close(fd);
            if (tcp >= 0) close(tcp);
        }
    }
    // The thread starts only when binding succeeded, which is the same condition ok() reports.
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
}

DnsServer::~DnsServer() {
    // run and serve_tcp both check stop_ between polls, so the join returns once the current poll
    // or sleep ends; replies still waiting in the queue are never sent.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    if (tcp_fd_ >= 0) close(tcp_fd_);
}

void DnsServer::set(const std::string& name, DnsRecord record) {
    std::lock_guard lock(mutex_);
    records_[lower(name)] = std::move(record);
}

int DnsServer::queries_for(const std::string& name, uint16_t type) const {
    std::lock_guard lock(mutex_);
    auto found = counts_.find({lower(name), type});
    return found == counts_.end() ? 0 : found->second;
}

std::vector<uint8_t> DnsServer::answer(const uint8_t* query, size_t n, bool tcp, int* delay_ms) {
    *delay_ms = 0;
    // A message shorter than a header is not counted and gets no reply.
    if (n < HEADER_SIZE) return {};
    ++queries_;
    if (tcp) ++tcp_queries_;

    // Question: one name of labels, then type and class.
    size_t at = HEADER_SIZE;
    std::string name;
    // Reads labels up to the zero byte; a label longer than the bytes that remain ends the walk
    // early. Compression pointers are not followed.
    while (at < n && query[at] != 0) {
        size_t label = query[at];
        if (at + 1 + label > n) break;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(query + at + 1), label);
        at += 1 + label;
    }
    // After the terminating zero byte there must be two bytes of type and two bytes of class.
    if (at + 5 > n) return {};
    size_t question_end = at + 5;
    // The type is big-endian; the class is read past but never checked.
    uint16_t type = static_cast<uint16_t>(query[at + 1] << 8 | query[at + 2]);
    name = lower(name);

    DnsRecord record;
    record.mode = fallback_;
    {
        std::lock_guard lock(mutex_);
        // Every parsed question is counted here, including one that then gets no reply because its
        // mode is silent.
        ++counts_[{name, type}];
        auto found = records_.find(name);
        if (found != records_.end()) record = found->second;
    }
    if (record.mode == DnsMode::silent) return {};

    std::vector<uint8_t> out(query, query + question_end);
    // The mask 0x79 keeps the opcode and RD bits of the query and clears QR, AA and TC; QR (0x80)
    // and AA (0x04) are then set.
    out[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x79) | 0x04);  // QR, opcode and RD kept, AA
    uint8_t rcode = record.mode == DnsMode::nxdomain   ? RCODE_NXDOMAIN
                    : record.mode == DnsMode::servfail ? RCODE_SERVFAIL
                                                       : 0;
    // Sets RA, leaves the Z bits at zero, and takes the rcode from the mode: 3 for nxdomain, 2 for
    // servfail, 0 otherwise.
    out[3] = static_cast<uint8_t>(0x80 | rcode);  // RA
    // One question, no authority or additional records (the EDNS record is dropped).
    out[4] = 0;
    out[5] = 1;
    std::memset(out.data() + 6, 0, 6);
    uint16_t answers = 0;
    if (record.mode == DnsMode::answer) {
        // A query of any type other than A or AAAA gets no records, which makes an empty NOERROR
        // answer.
        const auto& list = type == TYPE_A ? record.a : type == TYPE_AAAA ? record.aaaa : std::vector<std::string>{};
        for (const auto& text : list) {
            uint8_t rdata[16];
            int family = type == TYPE_A ? AF_INET : AF_INET6;
            // An entry that does not parse as an address of the asked family is skipped and not
            // counted in the answer count.
            if (inet_pton(family, text.c_str(), rdata) != 1) continue;
            // 0xC00C is a compression pointer to offset 12, where the question's name begins.
            put16(out, 0xC000 | HEADER_SIZE);  // the name of the question
            put16(out, type);
            put16(out, 1);  // class IN
            // The upper half of the 32-bit TTL; together with the next 16 bits the TTL is 60
            // seconds.
            put16(out, 0);
            put16(out, 60);  // TTL
            uint16_t length = type == TYPE_A ? 4 : 16;
            put16(out, length);
            out.insert(out.end(), rdata, rdata + length);
            ++answers;
        }
    }
    out[6] = static_cast<uint8_t>(answers >> 8);
    out[7] = static_cast<uint8_t>(answers & 0xff);
    // Each AAAA record adds 28 bytes, so 19 of them (532 bytes) exceed 512 whatever the question.
    // The reply is then cut back to header and question, with TC set and the answer count at zero.
    if (!tcp && out.size() > UDP_MAX) {
        out.resize(question_end);
        out[2] |= 0x02;  // TC
        out[6] = 0;
        out[7] = 0;
    }
    *delay_ms = record.delay_ms;
    return out;
}

void DnsServer::serve_tcp(int fd) {
    // Length-prefixed queries until the peer ends or stays quiet for a second.
    std::vector<uint8_t> in;
    for (int rounds = 0; rounds < 100 && !stop_; ++rounds) {
        pollfd p{fd, POLLIN, 0};
        // A quiet second or a poll error ends the connection. The 100 rounds limit how many reads
        // one connection can take.
        if (poll(&p, 1, 1000) <= 0) break;
        uint8_t buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        in.insert(in.end(), buffer, buffer + n);
        // Handles every complete length-prefixed message in the buffer, while a partial one waits
        // for the next read. Example: bytes 00 1d followed by 29 bytes make one 29-byte query.
        while (in.size() >= 2 && in.size() >= 2u + (in[0] << 8 | in[1])) {
            size_t length = static_cast<size_t>(in[0] << 8 | in[1]);
            int delay_ms = 0;
            std::vector<uint8_t> out = answer(in.data() + 2, length, true, &delay_ms);
            in.erase(in.begin(), in.begin() + 2 + static_cast<std::ptrdiff_t>(length));
            // A message that gets no reply is dropped, and the connection stays open.
            if (out.empty()) continue;
            // Over TCP the delay blocks the server thread, so UDP queries and queued replies wait
            // as well.
            if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            uint8_t prefix[2] = {static_cast<uint8_t>(out.size() >> 8), static_cast<uint8_t>(out.size() & 0xff)};
            if (send(fd, prefix, 2, MSG_NOSIGNAL) != 2 ||
                send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
                return;
            }
            ++answered_;
        }
    }
}

void DnsServer::run() {
    std::vector<Delayed> delayed;
    while (!stop_) {
        // The timeout shrinks to the nearest due time plus 1 ms, because the millisecond count
        // truncates and without the extra millisecond the loop could wake just before the reply is
        // due.
        int timeout = 50;
        auto now = clock::now();
        for (auto it = delayed.begin(); it != delayed.end();) {
            if (it->due <= now) {
                sendto(fd_, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<sockaddr*>(&it->peer),
                       sizeof it->peer);
                ++answered_;
                it = delayed.erase(it);
            } else {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->due - now).count();
                timeout = std::min<int>(timeout, static_cast<int>(left) + 1);
                ++it;
            }
        }
        pollfd p[2] = {{fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}};
        if (poll(p, 2, timeout) <= 0) continue;
        // A new TCP connection is served to its end before UDP is read, so UDP queries and queued
        // replies wait while it lasts.
        if (p[1].revents & POLLIN) {
            int connection = accept(tcp_fd_, nullptr, nullptr);
            if (connection >= 0) {
                serve_tcp(connection);
                close(connection);
            }
        }
        if (!(p[0].revents & POLLIN)) continue;
        // recvfrom cuts a datagram longer than 1500 bytes to this size.
        uint8_t query[1500];
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        ssize_t n = recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (n < 0) continue;
        int delay_ms = 0;
        std::vector<uint8_t> out = answer(query, static_cast<size_t>(n), false, &delay_ms);
        if (out.empty()) continue;
        if (delay_ms > 0) {
            // Delayed replies keep the peer's address and leave from the top of the loop once
            // their due time has passed.
            delayed.push_back({clock::now() + std::chrono::milliseconds(delay_ms), std::move(out), peer});
        } else {
            sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
            ++answered_;
        }
    }
}

}  // namespace dk_test
