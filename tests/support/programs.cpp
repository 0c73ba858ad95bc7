#include "support/programs.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace dk_test {

namespace {

using clock = std::chrono::steady_clock;

const char* const kIp = "/usr/sbin/ip";

pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int log = open(log_path.empty() ? "/dev/null" : log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = open("/dev/null", O_RDONLY);
        dup2(log, 1);
        dup2(log, 2);
        dup2(in, 0);
        close_range(3, ~0U, 0);
        std::vector<char*> raw;
        for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

std::string find_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = dir + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& log_path) {
    log_path_ = log_path;
    pid_ = spawn(argv, log_path);
    return pid_ > 0;
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (clock::now() < deadline) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string ChildProcess::log() const {
    std::ifstream file(log_path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool run_quietly(const std::vector<std::string>& argv, int timeout_ms) {
    const pid_t pid = spawn(argv, "");
    if (pid <= 0) return false;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

NetNamespace::NetNamespace(std::string name) : name_(std::move(name)) {
    ok_ = run_quietly({kIp, "netns", "add", name_}) && ip({"link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace() {
    if (ok_) run_quietly({kIp, "netns", "del", name_});
}

bool NetNamespace::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {kIp, "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_quietly(argv);
}

bool NetNamespace::enter() const {
    const int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return entered;
}

std::vector<std::string> NetNamespace::exec_prefix() const { return {kIp, "netns", "exec", name_}; }

bool link_namespaces(const NetNamespace& a, const std::string& a_address, const NetNamespace& b,
                     const std::string& b_address) {
    return a.ip({"link", "add", "dk0", "type", "veth", "peer", "name", "dk1", "netns", b.name()}) &&
           a.ip({"addr", "add", a_address, "dev", "dk0"}) && b.ip({"addr", "add", b_address, "dev", "dk1"}) &&
           a.ip({"link", "set", "dk0", "up"}) && b.ip({"link", "set", "dk1", "up"});
}

bool process_listening(pid_t pid, uint16_t port) {
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(file, line);
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos || state != "0A") continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
        }
    }
    return false;
}

}  // namespace dk_test
