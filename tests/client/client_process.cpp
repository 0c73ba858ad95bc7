/*
 * Launches the client binary for tests and runs helper programs. ClientProcess writes a config
 * from ClientOptions, starts the binary through LaunchedProcess, and polls its log until every
 * requested listener has reported its port. run_program runs a command to completion with its
 * output captured in a temporary directory, and returns the exit status and both outputs.
 * BackgroundProgram keeps a command running, with stdout and stderr merged into one file, until
 * stop() or its destructor ends it.
 */
#include "client_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace dk_test {
namespace {

using clock = std::chrono::steady_clock;

}  // namespace

std::string client_config_text(const ClientOptions& options) {
    std::ostringstream c;
    c << "[drelk-client]\n";
    c << "server = " << options.server << "\n";
    for (const auto& line : options.more_servers) c << "server = " << line << "\n";
    c << "psk = " << options.psk << "\n";
    if (!options.obfs.empty()) c << "obfs = " << options.obfs << "\n";
    c << "socks = " << (options.socks ? "127.0.0.1:0" : "off") << "\n";
    for (const auto& target : options.forwards) c << "forward = 127.0.0.1:0 " << target << "\n";
    if (options.http) c << "http = 127.0.0.1:0\n";
    for (const auto& line : options.extra) c << line << "\n";
    return c.str();
}

ClientProcess::ClientProcess(ClientOptions options)
    : LaunchedProcess("dk_client_"), options_(std::move(options)), config_path_(dir_ + "/drelk-client.conf") {}

bool ClientProcess::start() {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the binary reads it.
    std::ofstream(config_path_) << client_config_text(options_);
    // The prefix goes first so that the prefix command receives the client binary and its
    // arguments as its own.
    std::vector<std::string> argv = options_.prefix;
    argv.push_back(DK_CLIENT_BIN);
    argv.push_back("-c");
    argv.push_back(config_path_);
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    if (!launch(argv)) return false;

    const std::string socks_line = "SOCKS5 listening on 127.0.0.1:";
    const std::string forward_line = "Forward listening on 127.0.0.1:";
    const std::string http_line = "HTTP proxy listening on 127.0.0.1:";
    const auto deadline = clock::now() + std::chrono::seconds(10);
    while (clock::now() < deadline) {
        const std::string text = log();
        const bool socks_ready = !options_.socks || text.find(socks_line) != std::string::npos;
        const bool http_ready = !options_.http || text.find(http_line) != std::string::npos;
        // Ready only when each enabled listener has logged its line and there are at least as many
        // forward lines as configured forwards.
        if (socks_ready && http_ready && count_in(text, forward_line) >= options_.forwards.size()) {
            // atoi reads the digits right after the found prefix and stops at the first non-digit.
            if (options_.socks)
                socks_port_ =
                    static_cast<uint16_t>(std::atoi(text.c_str() + text.find(socks_line) + socks_line.size()));
            if (options_.http)
                http_port_ = static_cast<uint16_t>(std::atoi(text.c_str() + text.find(http_line) + http_line.size()));
            forward_ports_.clear();
            // Ports are taken in the order their lines appear in the log, which is what
            // forward_ports() hands back.
            for (size_t at = text.find(forward_line); at != std::string::npos; at = text.find(forward_line, at + 1)) {
                forward_ports_.push_back(static_cast<uint16_t>(std::atoi(text.c_str() + at + forward_line.size())));
            }
            return true;
        }
        // A client that exits before reporting fails at once instead of waiting for the deadline.
        if (!running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args, int timeout_ms) {
    ProgramResult result;
    const std::string dir = make_temp_dir("dk_client_");
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // Both outputs go to files in the temporary directory and are read back after the exit or the
    // timeout.
    result.status = wait_exit(spawn(argv, dir + "/out", dir + "/err"), timeout_ms);
    result.out = read_text(dir + "/out");
    result.err = read_text(dir + "/err");
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing, and the result is returned
    // either way.
    std::filesystem::remove_all(dir, ec);
    return result;
}

BackgroundProgram::BackgroundProgram(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& cwd) {
    dir_ = make_temp_dir("dk_client_");
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // Both output paths name the same file, so output() shows stdout and stderr interleaved.
    pid_ = spawn(argv, dir_ + "/out", dir_ + "/out", cwd);
}

BackgroundProgram::~BackgroundProgram() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string BackgroundProgram::output() const { return read_text(dir_ + "/out"); }

bool BackgroundProgram::wait_for_output(const std::string& needle, int timeout_ms) const {
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    // The do-while checks the output at least once, so a timeout of 0 still finds a needle that is
    // already written.
    do {
        if (output().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (clock::now() < deadline);
    return false;
}

void BackgroundProgram::stop() {
    // Resetting pid_ to -1 makes a second stop(), including the one in the destructor, do nothing.
    if (pid_ <= 0) return;
    terminate(pid_);
    pid_ = -1;
}

}  // namespace dk_test
