// Starting the real programs from tests: one launcher that ServerProcess and
// ClientProcess share, and the file and wait helpers around it.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace dk_test {

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);
// A fresh directory /tmp/<prefix>XXXXXX ("/tmp" when none can be made).
std::string make_temp_dir(const char* prefix);
// Occurrences of `needle` in `text`, not overlapping.
size_t count_in(const std::string& text, const std::string& needle);

// fork + exec of argv[0] (looked up in PATH when it has no slash), standard input
// from `in_path` (/dev/null when empty), output and error to the two files (the
// same file when the paths are equal), every other descriptor closed, in `cwd`
// when it is not empty. The child's pid, -1 when fork failed.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path,
            const std::string& cwd = "", const std::string& in_path = "");
// SIGTERM, then SIGKILL after 5 s; the wait status.
int terminate(pid_t pid);
// Waits up to `timeout_ms` for `pid` to exit, then kills it: its exit code, or
// 128 + the signal that ended it.
int wait_exit(pid_t pid, int timeout_ms);

// A program started in a temporary directory of its own (removed with it), its
// standard error read back as its log. The program's sanitizer builds answer
// SIGUSR2 with a leak check and the line "leak check done: N".
class LaunchedProcess {
public:
    LaunchedProcess(const LaunchedProcess&) = delete;
    LaunchedProcess& operator=(const LaunchedProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_; }

    // Standard error so far.
    std::string log() const;
    size_t count_log(const std::string& needle) const;
    // Waits (bounded) until `needle` occurs at least `count` times.
    bool wait_for_log(const std::string& needle, int timeout_ms = 5000, size_t count = 1) const;

    // Sanitizer builds: asks the program for a leak check and true when it found
    // nothing. Normal builds: true while the program still runs (one that died
    // fails the check in both).
    bool leak_check();
    bool running();
    // The program's resident memory in KiB (VmRSS), 0 when it cannot be read.
    uint64_t rss_kib() const;
    // SIGTERM, then SIGKILL after 5 s. Returns the wait status, -1 when not running.
    int stop();

protected:
    explicit LaunchedProcess(const char* dir_prefix);
    ~LaunchedProcess();
    // Starts argv with standard output to dir()/stdout.log and standard error to
    // the log. False when fork failed.
    bool launch(const std::vector<std::string>& argv);

    std::string dir_;
    std::string log_path_;
    pid_t pid_ = -1;
};

}  // namespace dk_test
