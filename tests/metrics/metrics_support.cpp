/*
 * Socket and process helpers shared by the metrics tests. They find the metrics port a program
 * logged, open loopback connections from a chosen source address, wait for a peer to close, and
 * run one HTTP request, reading until close or a deadline. On top of that, scrape fetches a page
 * through http_exchange, which connects through connect_from; sample reads one value from such a
 * page, and promtool_problems lints it.
 */
#include "metrics/metrics_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/client_process.h"

namespace dk_test {

// Returns 0 while the line is not logged yet; atoi stops at the first non-digit, so
// "...127.0.0.1:9100\n" gives 9100.
uint16_t logged_metrics_port(const std::string& log) {
    static const std::string kLine = "Metrics listening on 127.0.0.1:";
    const size_t at = log.find(kLine);
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(log.c_str() + at + kLine.size()));
}

int connect_from(const char* source, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The socket is bound to the source with the port still zero, so the kernel picks the local
    // port; the same struct is then reused for the destination, which is always 127.0.0.1.
    if (source != nullptr) {
        inet_pton(AF_INET, source, &address.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
    }
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Data that arrives is read and thrown away; end of stream or a receive error both count as
// closed. False means the deadline passed, or poll failed, with the connection still open.
bool peer_closes(int fd, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
}

// Returns an empty string when the connect or the send fails, and otherwise whatever arrived
// before close or the deadline, even a partial answer.
std::string http_exchange(uint16_t port, const std::string& request, int timeout_ms) {
    const int fd = connect_from(nullptr, port);
    if (fd < 0) return {};
    std::string answer;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        char buffer[16384];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return answer;
}

std::string scrape(uint16_t port) {
    const std::string answer =
        http_exchange(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // Any answer but a 200, an empty one included, yields an empty page, which callers treat as
    // not served.
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0) return {};
    const size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::string{} : answer.substr(body + 4);
}

// The leading newline on both page and series matches only whole lines, so
// "drelk_server_tunnels_open" does not hit "drelk_server_user_tunnels_open". A missing series
// gives -1, apart from a counter at zero.
double sample(const std::string& page, const std::string& series) {
    const std::string line_start = "\n" + series + " ";
    const std::string text = "\n" + page;
    const size_t at = text.find(line_start);
    if (at == std::string::npos) return -1;
    return std::strtod(text.c_str() + at + line_start.size(), nullptr);
}

std::string promtool_problems(const std::string& page, bool* missing) {
    *missing = access("/usr/bin/promtool", X_OK) != 0;
    if (*missing) return {};
    char dir_template[] = "/tmp/dk-promtool-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) return "no temporary directory";
    const std::string path = std::string(dir) + "/page.txt";
    std::ofstream(path) << page;
    const ProgramResult result = run_program("/bin/sh", {"-c", "exec /usr/bin/promtool check metrics < " + path});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // Any output, even with status 0, counts as a problem.
    if (result.status == 0 && result.out.empty() && result.err.empty()) return {};
    return "status " + std::to_string(result.status) + ": " + result.out + result.err;
}

}  // namespace dk_test
