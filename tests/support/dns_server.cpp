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

namespace dk_test {
namespace {

using clock = std::chrono::steady_clock;

constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_AAAA = 28;
constexpr uint8_t RCODE_SERVFAIL = 2;
constexpr uint8_t RCODE_NXDOMAIN = 3;
constexpr size_t HEADER_SIZE = 12;

std::atomic<int> g_counter{0};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

void put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xff));
}

struct Delayed {
    clock::time_point due;
    std::vector<uint8_t> bytes;
    sockaddr_in peer;
};

}  // namespace

DnsServer::DnsServer(DnsMode fallback) : fallback_(fallback) {
    int pid = static_cast<int>(getpid());
    for (int attempt = 0; attempt < 64 && fd_ < 0; ++attempt) {
        int n = g_counter.fetch_add(1);
        char text[32];
        snprintf(text, sizeof text, "127.53.%d.%d", 1 + pid % 250, 2 + (pid / 250 + n) % 250);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        inet_pton(AF_INET, text, &addr.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            fd_ = fd;
            address_ = text;
        } else {
            close(fd);
        }
    }
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
}

DnsServer::~DnsServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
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

void DnsServer::run() {
    std::vector<Delayed> delayed;
    while (!stop_) {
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
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout) <= 0) continue;
        uint8_t query[1500];
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        ssize_t n = recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (n < static_cast<ssize_t>(HEADER_SIZE)) continue;
        ++queries_;

        // Question: one name of labels, then type and class.
        size_t at = HEADER_SIZE;
        std::string name;
        while (at < static_cast<size_t>(n) && query[at] != 0) {
            size_t label = query[at];
            if (at + 1 + label > static_cast<size_t>(n)) break;
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<const char*>(query + at + 1), label);
            at += 1 + label;
        }
        if (at + 5 > static_cast<size_t>(n)) continue;
        size_t question_end = at + 5;
        uint16_t type = static_cast<uint16_t>(query[at + 1] << 8 | query[at + 2]);
        name = lower(name);

        DnsRecord record;
        record.mode = fallback_;
        {
            std::lock_guard lock(mutex_);
            ++counts_[{name, type}];
            auto found = records_.find(name);
            if (found != records_.end()) record = found->second;
        }
        if (record.mode == DnsMode::silent) continue;

        std::vector<uint8_t> out(query, query + question_end);
        out[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x79) | 0x04);  // QR, opcode and RD kept, AA
        uint8_t rcode = record.mode == DnsMode::nxdomain   ? RCODE_NXDOMAIN
                        : record.mode == DnsMode::servfail ? RCODE_SERVFAIL
                                                           : 0;
        out[3] = static_cast<uint8_t>(0x80 | rcode);  // RA
        // One question, no authority or additional records (the EDNS record is dropped).
        out[4] = 0;
        out[5] = 1;
        std::memset(out.data() + 6, 0, 6);
        uint16_t answers = 0;
        if (record.mode == DnsMode::answer) {
            const auto& list = type == TYPE_A ? record.a : type == TYPE_AAAA ? record.aaaa : std::vector<std::string>{};
            for (const auto& text : list) {
                uint8_t rdata[16];
                int family = type == TYPE_A ? AF_INET : AF_INET6;
                if (inet_pton(family, text.c_str(), rdata) != 1) continue;
                put16(out, 0xC000 | HEADER_SIZE);  // the name of the question
                put16(out, type);
                put16(out, 1);  // class IN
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
        if (record.delay_ms > 0) {
            delayed.push_back({clock::now() + std::chrono::milliseconds(record.delay_ms), std::move(out), peer});
        } else {
            sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
            ++answered_;
        }
    }
}

}  // namespace dk_test
