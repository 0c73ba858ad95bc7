/*
 * Runs real programs as children for tests. spawn forks and execs with the standard streams
 * redirected to files, and terminate and wait_exit reap a child within a time limit.
 * LaunchedProcess wraps one child and a temporary directory that holds its output and standard
 * error. The log is read again from its file on every call, so the waits poll it by counting
 * occurrences of a string. running and stop set pid_ to -1 once the child is reaped, so later
 * calls and the destructor do not wait on it again.
 */
#include "support/process.h"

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

constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr int kLeakCheckTimeoutMs = 20000;

}  // namespace

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string make_temp_dir(const char* prefix) {
    std::string templ = std::string("/tmp/") + prefix + "XXXXXX";
    const char* dir = mkdtemp(templ.data());
    return dir != nullptr ? dir : "/tmp";
}

size_t count_in(const std::string& text, const std::string& needle) {
    size_t count = 0;
    // The search resumes after each match, so "aaa" contains "aa" once.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path,
            const std::string& cwd, const std::string& in_path) {
    // Everything the child needs is made before fork: a test with threads of its own
    // (targets, DNS server) may fork while one of them holds the allocator's lock, and
    // a child that allocated would then wait for it forever.
    std::vector<std::string> args = argv;
    // raw points into `args`, a local copy that lives until exec, so every pointer stays valid in
    // the child.
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    const std::string in_file = in_path.empty() ? "/dev/null" : in_path;
    const pid_t pid = fork();
    // The parent gets the child's pid here, or -1 when fork failed.
    if (pid != 0) return pid;
    // Exit code 126 marks a failed chdir and 127 a failed exec; wait_exit passes either one
    // through.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    const int in = open(in_file.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Equal paths share one descriptor, so both streams write at one file offset instead of
    // overwriting each other.
    const int err = err_path == out_path ? out : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The test's own sockets (DNS server, targets) must not count against the
    // program's descriptors or stay open in it.
    close_range(3, ~0U, 0);
    execvp(raw[0], raw.data());
    _exit(127);
}

int terminate(pid_t pid) {
    kill(pid, SIGTERM);
    int status = -1;
    const auto deadline = clock::now() + kStopGrace;
    // Polls every 5 ms for up to kStopGrace before it sends SIGKILL.
    while (clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

int wait_exit(pid_t pid, int timeout_ms) {
    // A pid from a failed spawn (-1), or 0, is never waited on.
    if (pid <= 0) return -1;
    int status = 0;
    bool done = false;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            done = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A child still running at the deadline is killed, which gives 128 + 9 = 137; if it exited on
    // its own just before the kill, the result is -1.
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // Example: exit(3) gives 3, and death by SIGSEGV (11) gives 139.
    if (done && WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

LaunchedProcess::LaunchedProcess(const char* dir_prefix) : dir_(make_temp_dir(dir_prefix)) {
    log_path_ = dir_ + "/stderr.log";
}

LaunchedProcess::~LaunchedProcess() {
    // Stops a child that is still known, then removes the directory and its logs, ignoring errors.
    if (pid_ > 0) stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool LaunchedProcess::launch(const std::vector<std::string>& argv) {
    pid_ = spawn(argv, dir_ + "/stdout.log", log_path_);
    return pid_ > 0;
}

std::string LaunchedProcess::log() const { return read_text(log_path_); }

size_t LaunchedProcess::count_log(const std::string& needle) const { return count_in(log(), needle); }

bool LaunchedProcess::wait_for_log(const std::string& needle, int timeout_ms, size_t count) const {
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        // Checks at least once even with a zero timeout, then every 10 ms, and once more after the
        // deadline.
        if (count_log(needle) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (clock::now() < deadline);
    return count_log(needle) >= count;
}

bool LaunchedProcess::leak_check() {
#ifdef DK_SANITIZE_BUILD
    if (!running()) return false;
    // The lines are counted before the signal, so only a new report can satisfy the wait.
    const size_t before = count_log("leak check done: ");
    kill(pid_, SIGUSR2);
    if (!wait_for_log("leak check done: ", kLeakCheckTimeoutMs, before + 1)) return false;
    // Passes only if no LeakSanitizer text appears anywhere in the log and the count of "leak
    // check done: 0" lines rose by exactly one.
    return log().find("LeakSanitizer") == std::string::npos && count_log("leak check done: 0") == before + 1;
#else
    // No leak checker in this build: a program that died still fails the check.
    return running();
#endif
}

bool LaunchedProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // Reaps the child if it has exited; with pid_ at -1, stop and the destructor skip it.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

int LaunchedProcess::stop() {
    if (pid_ <= 0) return -1;
    const int status = terminate(pid_);
    pid_ = -1;
    return status;
}

uint64_t LaunchedProcess::rss_kib() const {
    if (pid_ <= 0) return 0;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line looks like "VmRSS:   12345 kB"; strtoull skips the spaces and stops at " kB".
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

}  // namespace dk_test
