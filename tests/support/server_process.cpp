/*
 * Starts the server binary under test from a config written into its own temporary directory, and
 * runs one-shot programs while capturing their output. start() settles the port, builds the config
 * text (or takes raw_config as it is), and builds argv from an optional mount-namespace wrapper,
 * the caller's prefix and the binary. It then launches through LaunchedProcess and, unless told
 * not to, polls until the port listens and the log shows the startup line. port_listening reads
 * the kernel's TCP tables, and free_tcp_port lets the kernel choose a port.
 */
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

using clock = std::chrono::steady_clock;

}  // namespace

uint16_t free_tcp_port() {
    uint16_t port = 0;
    // The socket is bound but never listens (the backlog defaults to -1), and closing it hands the
    // port back, so nothing stops another process from taking it before the caller uses it.
    const int fd = bind_loopback(SOCK_STREAM, &port);
    if (fd < 0) return 0;
    close(fd);
    return port;
}

bool port_listening(uint16_t port) {
    char want[8];
    // The tables print the local port as four uppercase hex digits after a colon: port 8080
    // becomes ":1F90", and it is compared with the last five characters of the local address
    // field.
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

ServerProcess::ServerProcess(ServerOptions options)
    : LaunchedProcess("dk_test_"), options_(std::move(options)), config_path_(dir_ + "/drelk-server.conf") {}

bool ServerProcess::start() {
    // When raw_config is set, port_ is still chosen here and is the port the wait below polls,
    // even though the config text does not use it.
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
        // DK_TEST_KEY_THREADS=N likewise derives keys on N threads off the loop.
        if (const char* threads = std::getenv("DK_TEST_KEY_THREADS"); threads != nullptr && threads[0] != '\0') {
            c << "key_threads = " << threads << "\n";
        }
        c << options_.extra_config;
        config = c.str();
    }
    write_text(config_path_, config);

    std::vector<std::string> argv;
    std::string resolv = dir_ + "/resolv.conf";
    if (!options_.nameserver.empty()) {
        write_text(resolv, "nameserver " + options_.nameserver + "\noptions attempts:1 retry:1\n");
        // unshare gives the shell a private mount namespace. There "$0" is the resolv path, and
        // "$@" is everything appended below (prefix, binary, -c, config path, args), so exec swaps
        // the shell for that command in the same process.
        argv = {"/usr/bin/unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolv};
    }
    argv.insert(argv.end(), options_.prefix.begin(), options_.prefix.end());
    argv.push_back(DK_SERVER_BIN);
    argv.push_back("-c");
    argv.push_back(config_path_);
    for (const auto& a : options_.args) argv.push_back(a);

    if (!launch(argv)) return false;
    if (!options_.wait_listening) return true;

    auto deadline = clock::now() + std::chrono::seconds(10);
    // The wait allows 10 s in 10 ms steps and needs both signs, because port_listening cannot tell
    // whose socket holds the port. An exited child ends the wait at once.
    while (clock::now() < deadline) {
        if (port_listening(port_) && log().find("Start drelk server on") != std::string::npos) return true;
        if (!running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

RunResult run_binary(const std::vector<std::string>& args, const std::string& cwd, const std::string& stdin_text,
                     int timeout_ms) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), DK_SERVER_BIN);
    return run_program(argv, cwd, stdin_text, timeout_ms);
}

RunResult run_program(const std::vector<std::string>& args, const std::string& cwd, const std::string& stdin_text,
                      int timeout_ms) {
    RunResult result;
    // Each call gets a fresh directory, so concurrent runs never share the in, out and err files.
    // The in file is written even when empty, which gives the program an immediate end of input.
    const std::string dir = make_temp_dir("dk_test_");
    const std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
    write_text(in_path, stdin_text);
    result.status = wait_exit(spawn(args, out_path, err_path, cwd, in_path), timeout_ms);
    result.out = read_text(out_path);
    result.err = read_text(err_path);
    std::error_code ec;
    // Removal errors go into ec and are ignored; the output was already read into result.
    std::filesystem::remove_all(dir, ec);
    return result;
}

}  // namespace dk_test
