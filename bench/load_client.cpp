// A fast load client for the relay benchmark (bench/relay_bench.sh). It speaks the
// client side of the tunnel protocol with the server's own chunk stream, or plain
// TCP for a reference relay, and also plays the loopback targets.
//
//   load_client free-port
//   load_client target sink|source BYTES         prints its port, serves until killed
//   load_client transfer up|down PORT TARGET_PORT BYTES [--plain] [--psk PSK] [--pid PID]
//
// A transfer moves BYTES through the relay on PORT to the target on TARGET_PORT,
// timed from the connect to the relay's close, and prints one line with the rate
// and the CPU seconds the process PID (the relay) spent on it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto.h"

namespace {

// This is both the size of the repeated data block and the receive buffer size: 256 KiB.
constexpr size_t kPiece = 256 * 1024;
// It turns the byte count into GiB for the relay's CPU seconds per GiB.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

int usage() {
    std::fprintf(stderr,
                 "usage: load_client free-port\n"
                 "       load_client target sink|source BYTES\n"
                 "       load_client transfer up|down PORT TARGET_PORT BYTES [--plain] [--psk PSK] [--pid PID]\n");
    // Status 2 marks a usage error, apart from status 1 for a runtime failure.
    return 2;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// This binds port 0, listens with a backlog of 16, and reads back the kernel-chosen port with
// getsockname. It returns -1 if any step fails.
int listen_loopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    int one = 1;
    // Nagle's algorithm is disabled so that small writes, such as the sealed request, go out at
    // once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The loop resends after partial sends. MSG_NOSIGNAL turns a closed peer into an error return
// instead of SIGPIPE, and a zero or negative result gives false.
bool send_all(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads and throws away until the peer closes.
void drain(int fd) {
    std::vector<uint8_t> buffer(kPiece);
    // recv returns 0 on an orderly close and a negative value on error; either one ends the loop.
    while (recv(fd, buffer.data(), buffer.size(), 0) > 0) {
    }
}

std::vector<uint8_t> random_piece() {
    std::vector<uint8_t> piece(kPiece);
    // Because the seed is fixed, every call yields the same 256 KiB. Each byte is the low eight
    // bits of the state after one xorshift step with shifts of 13, 7 and 17.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (auto& byte : piece) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<uint8_t>(state);
    }
    return piece;
}

struct process_usage {
    double cpu_seconds = 0;         // utime + stime
    unsigned long long faults = 0;  // minor page faults
};

// What `pid` has used so far; zeros when unknown.
process_usage usage_of(long pid) {
    process_usage usage;
    // Without --pid, pid is 0 and the result is all zeros.
    if (pid <= 0) return usage;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself contain spaces or ')', so the search runs from
    // the end. The substr call then skips ") ".
    size_t close = text.rfind(')');
    if (close == std::string::npos) return usage;
    // Fields after the command name start with field 3 (state); minflt is field 10,
    // utime and stime are 14 and 15.
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> tokens;
    for (std::string token; fields >> token;) tokens.push_back(token);
    // tokens[0] is field 3, so the index is the field number minus 3: minflt (10) is tokens[7],
    // utime (14) is tokens[11] and stime (15) is tokens[12].
    if (tokens.size() < 13) return usage;
    usage.faults = std::stoull(tokens[7]);
    // Clock ticks become seconds. For example, 250 ticks at 100 per second give 2.5 s.
    usage.cpu_seconds = static_cast<double>(std::stoull(tokens[11]) + std::stoull(tokens[12])) /
                        static_cast<double>(sysconf(_SC_CLK_TCK));
    return usage;
}

int run_target(const std::string& kind, uint64_t bytes) {
    uint16_t port = 0;
    int listener = listen_loopback(&port);
    if (listener < 0) return 1;
    // The port is flushed at once because the process then serves until it is killed.
    std::printf("%u\n", port);
    std::fflush(stdout);
    std::vector<uint8_t> piece = random_piece();
    for (;;) {
        // Connections are served one at a time, and a failed accept is simply retried.
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        if (kind == "source") {
            // The bytes go out in pieces of at most kPiece. For example, 600 KiB goes out as 256,
            // 256 and 88 KiB. A failed send stops the loop early.
            for (uint64_t left = bytes; left > 0;) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
                if (!send_all(fd, piece.data(), n)) break;
                left -= n;
            }
            // SHUT_WR signals the end of stream while the socket can still read. A sink skips this
            // and only drains until the peer closes.
            shutdown(fd, SHUT_WR);
        }
        drain(fd);
        close(fd);
    }
}

// Seals and sends; false when the connection failed.
bool send_sealed(int fd, dk_cipher_stream* stream, const uint8_t* data, size_t length) {
    uint8_t* out = nullptr;
    size_t out_length = 0;
    if (dk_cipher_stream_seal(stream, data, length, &out, &out_length) != DK_ENCRYPT_RESULT_OK) return false;
    bool sent = send_all(fd, out, out_length);
    // The sealed buffer is freed whether or not the send succeeded.
    std::free(out);
    return sent;
}

int run_transfer(bool upload, uint16_t port, uint16_t target_port, uint64_t bytes, bool plain, const std::string& psk,
                 long pid) {
    std::vector<uint8_t> piece = random_piece();
    // There is one stream per direction: encrypt seals what is sent and decrypt opens what comes
    // back.
    dk_cipher_stream* encrypt = dk_cipher_stream_new(psk.c_str());
    dk_cipher_stream* decrypt = dk_cipher_stream_new(psk.c_str());
    // The CPU sample and the clock are both taken before the connect, so the relay's handling of
    // the connect is included.
    process_usage before = usage_of(pid);
    auto started = std::chrono::steady_clock::now();

    int fd = connect_loopback(port);
    if (fd < 0) {
        std::fprintf(stderr, "cannot connect to port %u\n", port);
        return 1;
    }
    bool ok = true;
    if (!plain) {
        const uint8_t request[] = {1,
                                   1,
                                   0,
                                   9,
                                   '1',
                                   '2',
                                   '7',
                                   '.',
                                   '0',
                                   '.',
                                   '0',
                                   '.',
                                   '1',
                                   static_cast<uint8_t>(target_port >> 8),
                                   static_cast<uint8_t>(target_port & 0xff)};
        ok = send_sealed(fd, encrypt, request, sizeof request);
    }
    uint64_t moved = 0;
    if (upload) {
        for (uint64_t left = bytes; ok && left > 0;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
            // Each piece becomes one sealed chunk; after a failure, ok ends the loop.
            ok = plain ? send_all(fd, piece.data(), n) : send_sealed(fd, encrypt, piece.data(), n);
            left -= n;
            moved += n;
        }
        // The end of stream goes through to the target; the relay closes once the
        // target has read everything and closed in turn.
        if (plain) {
            shutdown(fd, SHUT_WR);
        } else if (ok) {
            // Sealing zero bytes produces the end-of-stream chunk, and it is sent only if every
            // piece went out.
            ok = send_sealed(fd, encrypt, nullptr, 0);
        }
        // Timing ends only after the relay closes the connection.
        drain(fd);
    } else {
        std::vector<uint8_t> buffer(kPiece);
        for (;;) {
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            if (plain) {
                moved += static_cast<uint64_t>(n);
                continue;
            }
            uint8_t* out = nullptr;
            size_t out_length = 0;
            // Each recv result goes to open as is, whatever its size. Only DK_ENCRYPT_RESULT_ERROR
            // stops the loop; any other result adds its plaintext length.
            int result = dk_cipher_stream_open(decrypt, buffer.data(), static_cast<size_t>(n), &out, &out_length,
                                               nullptr, nullptr);
            // Only the plaintext length matters, so the buffer is freed at once.
            std::free(out);
            if (result == DK_ENCRYPT_RESULT_ERROR) {
                ok = false;
                break;
            }
            moved += out_length;
        }
        // For example, a 1 MiB download yields 1,048,577 plaintext bytes, and removing the one
        // status byte brings moved back to 1,048,576.
        if (!plain && moved > 0) --moved;  // the status byte
    }
    close(fd);

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    process_usage after = usage_of(pid);
    double cpu = after.cpu_seconds - before.cpu_seconds;
    dk_cipher_stream_free(encrypt);
    dk_cipher_stream_free(decrypt);
    // Success requires the moved count to equal BYTES exactly, in either direction.
    if (!ok || moved != bytes) {
        std::fprintf(stderr, "transfer incomplete: %llu of %llu bytes\n", static_cast<unsigned long long>(moved),
                     static_cast<unsigned long long>(bytes));
        return 1;
    }
    // For example, 1 GiB in 2 s is 512 MiB/s, and 3 s of relay CPU over 2 GiB is 1.5 s/GiB.
    double mib_s = static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
    double gib = static_cast<double>(bytes) / kGiB;
    std::printf("%s %s %.0f MiB in %.3f s: %.1f MiB/s, relay CPU %.3f s (%.3f s/GiB), %llu page faults\n",
                plain ? "plain" : "protocol", upload ? "up" : "down", static_cast<double>(bytes) / (1024.0 * 1024.0),
                seconds, mib_s, cpu, cpu / gib, after.faults - before.faults);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    if (command == "free-port") {
        uint16_t port = 0;
        int fd = listen_loopback(&port);
        if (fd < 0) return 1;
        close(fd);
        std::printf("%u\n", port);
        return 0;
    }
    // Any kind other than "source" behaves as a sink.
    if (command == "target" && argc == 4) return run_target(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (command == "transfer" && argc >= 6) {
        bool plain = false;
        std::string psk;
        long pid = 0;
        // Options start after the five positional arguments. --psk and --pid consume the next
        // argument, and an unknown or incomplete option prints usage.
        for (int i = 6; i < argc; ++i) {
            std::string option = argv[i];
            if (option == "--plain") {
                plain = true;
            } else if (option == "--psk" && i + 1 < argc) {
                psk = argv[++i];
            } else if (option == "--pid" && i + 1 < argc) {
                pid = std::strtol(argv[++i], nullptr, 10);
            } else {
                return usage();
            }
        }
        // Only "up" means upload; any other direction word downloads.
        return run_transfer(std::string(argv[2]) == "up", static_cast<uint16_t>(std::atoi(argv[3])),
                            static_cast<uint16_t>(std::atoi(argv[4])), std::strtoull(argv[5], nullptr, 10), plain, psk,
                            pid);
    }
    return usage();
}
