// Other programs the tests run beside the server (load balancers, web servers),
// and network namespaces that keep their traffic off the machine's interfaces.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dk_test {

// The absolute path of an installed program (looked for in the sbin and bin
// directories), or "" when it is not installed.
std::string find_program(const std::string& name);

// Runs `argv` (argv[0] an absolute path) with `dir`/<log_name> as its standard
// output and error. The destructor stops it (SIGTERM, then SIGKILL) by its pid.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool start(const std::vector<std::string>& argv, const std::string& log_path);
    pid_t pid() const { return pid_; }
    bool running();
    void stop();
    std::string log() const;

private:
    pid_t pid_ = -1;
    std::string log_path_;
};

// Runs `argv` to completion (bounded); true when it exited with status 0.
bool run_quietly(const std::vector<std::string>& argv, int timeout_ms = 10000);

// A network namespace of the test's own, deleted by the destructor.
class NetNamespace {
public:
    // `name` should carry the test's pid, so that concurrent tests do not meet.
    explicit NetNamespace(std::string name);
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // "ip -n <name> args...": true on success.
    bool ip(const std::vector<std::string>& args) const;
    // Moves the calling thread into the namespace (sockets it makes then live there).
    bool enter() const;
    // The prefix that runs a program inside it: ip netns exec <name>.
    std::vector<std::string> exec_prefix() const;

private:
    std::string name_;
    bool ok_ = false;
};

// Joins two namespaces with a veth pair and gives each end an address (with its
// prefix, e.g. "192.0.2.1/24"); loopback is brought up in both.
bool link_namespaces(const NetNamespace& a, const std::string& a_address, const NetNamespace& b,
                     const std::string& b_address);

// Whether the process `pid` listens on TCP `port` (in its own network namespace).
bool process_listening(pid_t pid, uint16_t port);

}  // namespace dk_test
