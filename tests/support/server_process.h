// Starts the real drelk-server binary on a loopback port with a config written by
// the test, and reads its standard error. With DK_TEST_WORKERS set (e.g. 2), every
// config the launcher writes itself (not raw_config) asks for that many workers.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"

namespace dk_test {

struct ServerOptions {
    std::string psk = "test-psk-0123456789";
    std::string listen_host = "127.0.0.1";
    uint16_t port = 0;  // 0: a free port is picked
    std::string obfs;   // "" (no key), "http", "off", ...
    bool ipv6 = false;
    std::string extra_config;  // appended verbatim inside the section
    std::string raw_config;    // when set, the whole file (listen/psk/... are not written)
    std::vector<std::string> args = {"-l", "verbose"};
    // When set (e.g. "127.0.0.77"), the server runs in a private mount namespace whose
    // /etc/resolv.conf names this loopback address as its only name server.
    std::string nameserver;
    bool wait_listening = true;  // start() waits until the port is in LISTEN state

    // A command run in front of the binary, which it must exec in the same process
    // (so that pid() stays the server's), e.g. {"/usr/bin/prlimit", "--nofile=64:64"}.
    // Its first element is an absolute path: without `nameserver` it is exec'd as is.
    std::vector<std::string> prefix;
};

class ServerProcess : public LaunchedProcess {
public:
    explicit ServerProcess(ServerOptions options = {});
    ~ServerProcess() = default;

    // Writes the config and starts the binary. False when it did not start
    // listening within 10 s (the log then tells why).
    bool start();
    uint16_t port() const { return port_; }
    const std::string& config_path() const { return config_path_; }
    // pid(), dir(), log(), count_log(), wait_for_log(), leak_check(), running() and
    // stop() come from LaunchedProcess.

private:
    ServerOptions options_;
    std::string config_path_;
    uint16_t port_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_tcp_port();
// True when something listens on `port` (any address), read from /proc/net/tcp{,6}.
bool port_listening(uint16_t port);

// Runs the binary with `args` to completion (bounded), stdin from `stdin_text`
// (or /dev/null-like EOF), in directory `cwd`. Returns the exit status (or -1).
struct RunResult {
    int status = -1;  // exit code; 128+signal when killed
    std::string out;
    std::string err;
};
RunResult run_binary(const std::vector<std::string>& args, const std::string& cwd = ".",
                     const std::string& stdin_text = "", int timeout_ms = 10000);
// The same for any program: args[0] is its path.
RunResult run_program(const std::vector<std::string>& args, const std::string& cwd = ".",
                      const std::string& stdin_text = "", int timeout_ms = 10000);

}  // namespace dk_test
