// Starts the real drelk-client binary with a config written by the test and reads
// its standard error; runs it to completion for one-shot commands (--ping).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"

namespace dk_test {

struct ClientOptions {
    std::string server = "127.0.0.1:7177";  // host:port
    std::vector<std::string> more_servers;   // further "server = ..." lines, as written
    std::string psk = "test-psk-0123456789";
    std::string obfs;                   // "" (no key), "http", "off"
    bool socks = true;                  // on 127.0.0.1, a port the system picks
    std::vector<std::string> forwards;  // targets; each listens on 127.0.0.1:0
    bool http = false;                  // the HTTP proxy port on 127.0.0.1, a port the system picks
    std::vector<std::string> extra;     // further lines of the section, as written
    std::vector<std::string> args = {"-l", "verbose"};

    // A command run in front of the binary, which it must exec in the same process
    // (so that pid() stays the client's), e.g. {"/usr/bin/prlimit", "--nofile=1024:"}.
    std::vector<std::string> prefix;
};

class ClientProcess : public LaunchedProcess {
public:
    explicit ClientProcess(ClientOptions options);
    ~ClientProcess() = default;

    // Writes the config and starts the binary; false when it did not report its
    // listeners within 10 s (the log then tells why).
    bool start();
    uint16_t socks_port() const { return socks_port_; }
    uint16_t http_port() const { return http_port_; }
    // One per forward line, in order.
    const std::vector<uint16_t>& forward_ports() const { return forward_ports_; }
    const std::string& config_path() const { return config_path_; }
    // pid(), log(), count_log(), wait_for_log(), leak_check() (real in every build:
    // a client that died fails it), running() and stop() come from LaunchedProcess.

private:
    ClientOptions options_;
    std::string config_path_;
    uint16_t socks_port_ = 0;
    uint16_t http_port_ = 0;
    std::vector<uint16_t> forward_ports_;
};

std::string client_config_text(const ClientOptions& options);

// Runs `program` with `args` to completion (bounded); stdout and stderr captured.
struct ProgramResult {
    int status = -1;  // exit code; 128+signal when killed or timed out
    std::string out;
    std::string err;
};
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args, int timeout_ms = 20000);

// A program running in the background, stopped by pid (SIGTERM, then SIGKILL).
class BackgroundProgram {
public:
    BackgroundProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "");
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;
    std::string output() const;  // stdout and stderr together
    // Waits (bounded) until the output contains `needle`.
    bool wait_for_output(const std::string& needle, int timeout_ms = 10000) const;
    pid_t pid() const { return pid_; }
    void stop();

private:
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace dk_test
