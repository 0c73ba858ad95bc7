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

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string make_dir() {
    char templ[] = "/tmp/dk_client_XXXXXX";
    const char* dir = mkdtemp(templ);
    return dir != nullptr ? dir : "/tmp";
}

size_t count_in(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// fork + exec with the standard streams redirected to files; -1 on failure.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& out_path,
            const std::string& err_path, const std::string& cwd) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = err_path == out_path ? out : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    _exit(127);
}

// SIGTERM, then SIGKILL after 5 s; the wait status.
int terminate(pid_t pid) {
    kill(pid, SIGTERM);
    int status = -1;
    const auto deadline = clock::now() + std::chrono::seconds(5);
    while (clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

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

ClientProcess::ClientProcess(ClientOptions options) : options_(std::move(options)) {
    dir_ = make_dir();
    config_path_ = dir_ + "/drelk-client.conf";
    log_path_ = dir_ + "/stderr.log";
}

ClientProcess::~ClientProcess() {
    if (pid_ > 0) stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool ClientProcess::start() {
    std::ofstream(config_path_) << client_config_text(options_);
    std::vector<std::string> args = {"-c", config_path_};
    args.insert(args.end(), options_.args.begin(), options_.args.end());
    if (options_.prefix.empty()) {
        pid_ = spawn(DK_CLIENT_BIN, args, dir_ + "/stdout.log", log_path_, "");
    } else {
        std::vector<std::string> wrapped(options_.prefix.begin() + 1, options_.prefix.end());
        wrapped.push_back(DK_CLIENT_BIN);
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        pid_ = spawn(options_.prefix.front(), wrapped, dir_ + "/stdout.log", log_path_, "");
    }
    if (pid_ < 0) return false;

    const std::string socks_line = "SOCKS5 listening on 127.0.0.1:";
    const std::string forward_line = "Forward listening on 127.0.0.1:";
    const std::string http_line = "HTTP proxy listening on 127.0.0.1:";
    const auto deadline = clock::now() + std::chrono::seconds(10);
    while (clock::now() < deadline) {
        const std::string text = log();
        const bool socks_ready = !options_.socks || text.find(socks_line) != std::string::npos;
        const bool http_ready = !options_.http || text.find(http_line) != std::string::npos;
        if (socks_ready && http_ready && count_in(text, forward_line) >= options_.forwards.size()) {
            if (options_.socks)
                socks_port_ =
                    static_cast<uint16_t>(std::atoi(text.c_str() + text.find(socks_line) + socks_line.size()));
            if (options_.http)
                http_port_ = static_cast<uint16_t>(std::atoi(text.c_str() + text.find(http_line) + http_line.size()));
            forward_ports_.clear();
            for (size_t at = text.find(forward_line); at != std::string::npos; at = text.find(forward_line, at + 1)) {
                forward_ports_.push_back(static_cast<uint16_t>(std::atoi(text.c_str() + at + forward_line.size())));
            }
            return true;
        }
        if (!running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string ClientProcess::log() const { return read_text(log_path_); }

size_t ClientProcess::count_log(const std::string& needle) const { return count_in(log(), needle); }

bool ClientProcess::wait_for_log(const std::string& needle, int timeout_ms, size_t count) const {
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        if (count_log(needle) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (clock::now() < deadline);
    return count_log(needle) >= count;
}

bool ClientProcess::leak_check() {
#ifdef DK_SANITIZE_BUILD
    if (!running()) return false;
    const size_t before = count_log("leak check done: ");
    kill(pid_, SIGUSR2);
    if (!wait_for_log("leak check done: ", 20000, before + 1)) return false;
    return log().find("LeakSanitizer") == std::string::npos && count_log("leak check done: 0") == before + 1;
#else
    return true;
#endif
}

bool ClientProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

int ClientProcess::stop() {
    if (pid_ <= 0) return -1;
    const int status = terminate(pid_);
    pid_ = -1;
    return status;
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args, int timeout_ms) {
    ProgramResult result;
    const std::string dir = make_dir();
    const pid_t pid = spawn(program, args, dir + "/out", dir + "/err", "");
    int status = 0;
    bool done = false;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pid > 0 && clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            done = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (pid > 0 && !done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (done && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.status = 128 + WTERMSIG(status);
    }
    result.out = read_text(dir + "/out");
    result.err = read_text(dir + "/err");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return result;
}

BackgroundProgram::BackgroundProgram(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& cwd) {
    dir_ = make_dir();
    pid_ = spawn(program, args, dir_ + "/out", dir_ + "/out", cwd);
}

BackgroundProgram::~BackgroundProgram() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string BackgroundProgram::output() const { return read_text(dir_ + "/out"); }

bool BackgroundProgram::wait_for_output(const std::string& needle, int timeout_ms) const {
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        if (output().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (clock::now() < deadline);
    return false;
}

void BackgroundProgram::stop() {
    if (pid_ <= 0) return;
    terminate(pid_);
    pid_ = -1;
}

}  // namespace dk_test
