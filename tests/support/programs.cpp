/*
 * Helpers for tests that run system tools and separate network namespaces. ChildProcess keeps one
 * background child with a combined log, and run_quietly runs a command to completion and reports
 * whether it exited with 0. NetNamespace creates a named namespace with the ip tool, brings up its
 * loopback, and deletes the namespace in its destructor. link_namespaces joins two namespaces with
 * a veth pair, and process_listening reads the TCP tables under /proc to tell whether a process
 * sees a listener on a port.
 */
#include "support/programs.h"
#include "support/process.h"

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

// One log for both output streams; /dev/null when no path is given.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::string& log_path) {
    const std::string log = log_path.empty() ? "/dev/null" : log_path;
    return spawn(argv, log, log);
}

}  // namespace

std::string find_program(const std::string& name) {
    // Returns the first executable match in this fixed order, or an empty string when none is
    // found; PATH is not consulted.
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = dir + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& log_path) {
    log_path_ = log_path;
    // With an empty log path both streams go to /dev/null, and log() then returns empty text.
    pid_ = spawn_logged(argv, log_path);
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
    (void)terminate(pid_);
    pid_ = -1;
}

std::string ChildProcess::log() const {
    std::ifstream file(log_path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool run_quietly(const std::vector<std::string>& argv, int timeout_ms) {
    // A command that runs past the timeout is killed and counts as a failure, as does a failed
    // fork.
    return wait_exit(spawn_logged(argv, ""), timeout_ms) == 0;
}

NetNamespace::NetNamespace(std::string name) : name_(std::move(name)) {
    // ok_ is true only when both steps succeed, and the destructor deletes the namespace only in
    // that case.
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
    // The file exists once the namespace has been added, and setns moves only the calling thread
    // into it.
    const int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return entered;
}

// Prepended to an argv so that the spawned program runs inside the namespace.
std::vector<std::string> NetNamespace::exec_prefix() const { return {kIp, "netns", "exec", name_}; }

bool link_namespaces(const NetNamespace& a, const std::string& a_address, const NetNamespace& b,
                     const std::string& b_address) {
    // Creates dk0 in `a` with its peer dk1 placed directly in `b`, then gives each end its address
    // and brings it up. The first failing step stops the chain, and the earlier steps stay in
    // place.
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
            // The local field is hex "ADDR:PORT" and state 0A is LISTEN; for example,
            // 0100007F:1F90 is a listener on port 8080. The tcp6 table covers IPv6 listeners.
            if (colon == std::string::npos || state != "0A") continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
        }
    }
    return false;
}

}  // namespace dk_test
