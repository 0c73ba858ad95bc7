#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/sockets.h"

namespace dk_test {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string make_temp_dir() {
    char templ[] = "/tmp/dk_test_XXXXXX";
    char* dir = mkdtemp(templ);
    return dir ? dir : "/tmp";
}

using clock = std::chrono::steady_clock;

}  // namespace

uint16_t free_tcp_port() {
    uint16_t port = 0;
    const int fd = bind_loopback(SOCK_STREAM, &port);
    if (fd < 0) return 0;
    close(fd);
    return port;
}

bool port_listening(uint16_t port) {
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
        }
    }
    return false;
}

ServerProcess::ServerProcess(ServerOptions options) : options_(std::move(options)) {
    dir_ = make_temp_dir();
    config_path_ = dir_ + "/drelk-server.conf";
    log_path_ = dir_ + "/stderr.log";
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool ServerProcess::start() {
    port_ = options_.port != 0 ? options_.port : free_tcp_port();
    std::string config = options_.raw_config;
    if (config.empty()) {
        std::ostringstream c;
        c << "[drelk-server]\n";
        c << "listen = " << options_.listen_host << ":" << port_ << "\n";
        c << "psk = " << options_.psk << "\n";
        c << "ipv6 = " << (options_.ipv6 ? "true" : "false") << "\n";
        if (!options_.obfs.empty()) c << "obfs = " << options_.obfs << "\n";
        // DK_TEST_WORKERS=N runs every such server with N workers; a test's own
        // extra_config comes later and wins.
        if (const char* workers = std::getenv("DK_TEST_WORKERS"); workers != nullptr && workers[0] != '\0') {
            c << "workers = " << workers << "\n";
        }
        c << options_.extra_config;
        config = c.str();
    }
    write_file(config_path_, config);

    std::vector<std::string> argv;
    std::string resolv = dir_ + "/resolv.conf";
    if (!options_.nameserver.empty()) {
        write_file(resolv, "nameserver " + options_.nameserver + "\noptions attempts:1 retry:1\n");
        argv = {"/usr/bin/unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolv};
    }
    argv.insert(argv.end(), options_.prefix.begin(), options_.prefix.end());
    argv.push_back(DK_SERVER_BIN);
    argv.push_back("-c");
    argv.push_back(config_path_);
    for (const auto& a : options_.args) argv.push_back(a);

    pid_ = fork();
    if (pid_ == 0) {
        int err = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int out = open((dir_ + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        dup2(err, 2);
        dup2(out, 1);
        dup2(in, 0);
        // The test's own sockets (DNS server, targets) must not count against the
        // server's descriptors or stay open in it.
        close_range(3, ~0U, 0);
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(127);
    }
    if (pid_ < 0) return false;
    if (!options_.wait_listening) return true;

    auto deadline = clock::now() + std::chrono::seconds(10);
    while (clock::now() < deadline) {
        if (port_listening(port_) && log().find("Start drelk server on") != std::string::npos) return true;
        if (!running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string ServerProcess::log() const { return read_file(log_path_); }

size_t ServerProcess::count_log(const std::string& needle) const {
    std::string text = log();
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

bool ServerProcess::wait_for_log(const std::string& needle, int timeout_ms, size_t count) const {
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        if (count_log(needle) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (clock::now() < deadline);
    return count_log(needle) >= count;
}

bool ServerProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

uint64_t ServerProcess::rss_kib() const {
    if (pid_ <= 0) return 0;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

bool ServerProcess::leak_check() {
#ifdef DK_SANITIZE_BUILD
    if (!running()) return false;
    size_t before = count_log("leak check done: ");
    kill(pid_, SIGUSR2);
    if (!wait_for_log("leak check done: ", 20000, before + 1)) return false;
    std::string text = log();
    return text.find("LeakSanitizer") == std::string::npos && count_log("leak check done: 0") == before + 1;
#else
    // No leak checker in this build: a server that died still fails the check.
    return running();
#endif
}

int ServerProcess::stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = -1;
    auto deadline = clock::now() + std::chrono::seconds(5);
    while (clock::now() < deadline) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

RunResult run_binary(const std::vector<std::string>& args, const std::string& cwd, const std::string& stdin_text,
                     int timeout_ms) {
    RunResult result;
    std::string dir = make_temp_dir();
    std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
    write_file(in_path, stdin_text);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        close_range(3, ~0U, 0);
        std::vector<std::string> argv = args;
        std::vector<char*> raw;
        std::string bin = DK_SERVER_BIN;
        raw.push_back(bin.data());
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(127);
    }
    int status = 0;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    bool done = false;
    while (clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            done = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return result;
}

}  // namespace dk_test
