/*
 * Drives the server binary as a child process and checks its command-line handling, the
 * configuration wizard, start-up logging, fatal-signal handling and the leak-check signal, plus
 * the descriptor limit target from dk_fd_limit_target. run_server forks and execs the binary and
 * feeds its standard input. It collects both output streams with poll until they close or a
 * timeout passes, sends signals at steps whose conditions match the output read so far, and reaps
 * the child. The fixture gives each test an empty temporary working directory, and several tests
 * check what ends up in it.
 */
#include "app/app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// argv[0] is this path too, so the usage and parse-error texts below include it.
const std::string kBin = DK_SERVER_BIN;
// Matches a log line's timestamp, down to microseconds.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";

struct run_options {
    std::vector<std::string> args;
    fs::path dir;                  // working directory of the child
    std::string input;             // written to standard input
    bool keep_input_open = false;  // otherwise the child sees end of input after `input`
    // Signals sent to the child in order, each once its condition holds for what
    // has been read so far.
    struct step {
        // Gets everything read so far from each stream, not just the latest chunk.
        std::function<bool(const std::string& out, const std::string& err)> when;
        int signal;
    };
    // Steps fire strictly in order: a step is checked only after every earlier one was sent.
    std::vector<step> steps;
    // Lets a test start the server with a chosen soft and hard descriptor limit.
    std::optional<rlimit> fd_limit;  // applied in the child before exec
    std::chrono::milliseconds timeout = 30s;
};

struct run_result {
    int exit_status = -1;  // -1 unless the child exited
    int term_signal = 0;   // the signal that ended it, if one did
    std::string out;
    std::string err;
    // Also the index of the next step to wait for.
    size_t steps_done = 0;  // signals sent
    bool timed_out = false;
};

// Setting -1 makes a second call harmless and makes poll ignore the slot.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Runs the real binary, reads both output streams to their end (bounded by the
// timeout, after which the child is killed) and reaps it.
run_result run_server(const run_options& options) {
    run_result result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the original pipe ends out of the exec'd program, which receives them only
    // as the dup2 copies 0, 1 and 2. Without it the child would hold the input pipe's write end
    // and never see end of input.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return result;
    }
    // argv points into args and is built before fork, so the child needs no allocation before
    // exec.
    std::vector<std::string> args = options.args;
    args.insert(args.begin(), kBin);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Exit codes 120, 121 and 122 tell a failed chdir, setrlimit and exec apart; _exit skips
        // the test process's exit handlers and stdio flushing in the forked copy.
        if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) _exit(120);
        if (options.fd_limit && setrlimit(RLIMIT_NOFILE, &*options.fd_limit) != 0) _exit(121);
        execv(kBin.c_str(), argv.data());
        _exit(122);
    }
    // The parent drops the child's ends, so reads see end of file once the child and anything it
    // started have closed theirs.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    int in_fd = in_pipe[1];
    int out_fd = out_pipe[0];
    int err_fd = err_pipe[0];
    // The child's ends are already closed above; pid -1 means there is no child, and the remaining
    // ends are closed here.
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close_fd(in_fd);
        close_fd(out_fd);
        close_fd(err_fd);
        return result;
    }

    // Small enough for the pipe buffer, so this never blocks.
    if (!options.input.empty()) {
        EXPECT_EQ(write(in_fd, options.input.data(), options.input.size()), static_cast<ssize_t>(options.input.size()));
    }
    // Closing gives the child end of input after `input`; keeping it open lets a prompt wait
    // indefinitely.
    if (!options.keep_input_open) close_fd(in_fd);

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    // Runs until both streams have closed or the deadline passes.
    while (out_fd >= 0 || err_fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Only a timeout leaves the loop with the child possibly still running; it is killed
        // below.
        if (left <= 0ms) {
            result.timed_out = true;
            break;
        }
        // A stream already closed has fd -1, which poll skips and reports with revents 0.
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        // EINTR just starts another round; any other poll error stops reading.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            // 0 is end of file (also after POLLHUP) and below 0 is an error; either way that
            // stream is done.
            if (n <= 0) {
                close_fd(i == 0 ? out_fd : err_fd);
                continue;
            }
            (i == 0 ? result.out : result.err).append(chunk, static_cast<size_t>(n));
        }
        // Checked after every round, so several steps may fire at once when the output already
        // satisfies them.
        while (result.steps_done < options.steps.size() &&
               options.steps[result.steps_done].when(result.out, result.err)) {
            kill(pid, options.steps[result.steps_done].signal);
            ++result.steps_done;
        }
    }
    // Otherwise waitpid waits for the child to exit on its own after it closed its output.
    if (result.timed_out) kill(pid, SIGKILL);
    close_fd(in_fd);
    close_fd(out_fd);
    close_fd(err_fd);

    int status = 0;
    // A child ended by a signal keeps exit_status at -1 and records term_signal instead.
    if (waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    }
    return result;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is flushed and closed at the end of the statement.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// A loopback port that was free a moment ago; the server's own bind is the real test.
uint16_t unused_loopback_port() {
    // sin_port stays 0 from value initialisation, so bind takes any free port and getsockname
    // reads back which one.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    close(fd);
    return ntohs(addr.sin_port);
}

// The exact help text, compared byte for byte with standard output.
const std::string kHelp = "Usage: " + kBin +
                          " [-v] [--help] [--license] [--wizard] [-l log level] [-c config]\n"
                          "An encrypted proxy service.\n"
                          "\n"
                          "  --help                    display this help and exit\n"
                          "  -v, --version             display version info and exit\n"
                          "  --license                 display license info and exit\n"
                          "  --wizard                  use wizard to create a new server config\n"
                          "  -l, --loglevel=log level  set log level\n"
                          "  -c config                 config file\n";
const std::string kTryHelp = "Try '" + kBin + " --help' for more information.\n";
// The license output starts with this; libuv comes first.
const std::string kLicenseHead = "Third-party library license information:\nlibuv\n====\n";

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/dk_app_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs in the test's directory; the input is written and then standard input is closed.
    run_result run(std::vector<std::string> args, std::string input = "") {
        run_options options;
        options.args = std::move(args);
        options.dir = dir_;
        options.input = std::move(input);
        return run_server(options);
    }

    fs::path dir_;
};

// The cases show this order: --license wins over every other option, -v together with --help shows
// the help, and -v and --help each win over parse errors. An unknown log level, which exits 255,
// also wins over parse errors, which exit 1.
TEST_F(AppTest, CommandLinePrecedence) {
    enum class shows { nothing, help, license, parse_errors };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        shows out;
        const char* err;  // expected in the log, or null
    };
    const Case cases[] = {
        {"license beats everything",
         {"--bogus", "-v", "--help", "-l", "nope", "--license"},
         0,
         shows::license,
         nullptr},
        {"version alone", {"-v"}, 0, shows::nothing, nullptr},
        {"long version", {"--version", "-c", "missing.conf"}, 0, shows::nothing, nullptr},
        {"version with help shows help", {"-v", "--help"}, 0, shows::help, nullptr},
        {"version beats parse errors", {"-v", "--bogus"}, 0, shows::nothing, nullptr},
        {"help beats parse errors", {"--help", "--bogus"}, 0, shows::help, nullptr},
        {"unknown level beats parse errors",
         {"--bogus", "-l", "nope"},
         255,
         shows::nothing,
         "<ERR> Unknown log level: nope\n"},
        {"level names are case-sensitive", {"-l", "INFO"}, 255, shows::nothing, "Unknown log level: INFO\n"},
        {"long level option", {"--loglevel=loud"}, 255, shows::nothing, "Unknown log level: loud\n"},
        {"unknown option", {"--bogus"}, 1, shows::parse_errors, nullptr},
        {"no long form of -c", {"--config", "x.conf"}, 1, shows::parse_errors, nullptr},
        {"missing level", {"-l"}, 1, shows::parse_errors, nullptr},
        {"option given twice", {"-l", "info", "-l", "error"}, 1, shows::parse_errors, nullptr},
        {"stray argument", {"extra"}, 1, shows::parse_errors, nullptr},
        {"overlong config path",
         {"-c", std::string(4096, 'c')},
         1,
         shows::nothing,
         "<ERR> Config path too long (max 4095 bytes)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = run(c.args);
        EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
        switch (c.out) {
            case shows::nothing: EXPECT_EQ(r.out, ""); break;
            case shows::help: EXPECT_EQ(r.out, kHelp); break;
            case shows::license: EXPECT_EQ(r.out.rfind(kLicenseHead, 0), 0u) << r.out; break;
            case shows::parse_errors:
                // rfind with position 0 tests for a prefix: parse errors start with the binary's
                // name and end with the try-help line.
                EXPECT_EQ(r.out.rfind(kBin + ": ", 0), 0u) << r.out;
                EXPECT_TRUE(r.out.ends_with("\n" + kTryHelp)) << r.out;
                break;
        }
        if (c.err != nullptr) {
            EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        }
        // No option combination here creates a configuration file or anything else in the working
        // directory.
        EXPECT_EQ(fs::directory_iterator(dir_), fs::directory_iterator{}) << "nothing was created";
    }
}

TEST_F(AppTest, VersionWritesOnlyTheBanner) {
    const run_result r = run({"-v"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    // Timestamp, logger name, level and version, then in parentheses a build date as month
    // abbreviation, space-padded day, year and time.
    const std::regex banner("^" + kStamp +
                            R"( \[server_main\] <NOTIFY> drelk-server v4\.0\.0 \([A-Z][a-z]{2} [ 1-3]\d \d{4} )"
                            R"(\d{2}:\d{2}:\d{2}\)\n$)");
    // regex_match runs over all of standard error, so the banner must be its only line.
    EXPECT_TRUE(std::regex_match(r.err, banner)) << r.err;
}

TEST_F(AppTest, LicenseTextsAreFramed) {
    const run_result r = run({"--license"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.rfind(kLicenseHead + "Copyright (c) 2015-present libuv project contributors.\n", 0), 0u) << r.out;
    EXPECT_TRUE(contains(r.out, "\nIN THE SOFTWARE.\n====\n\nlibsodium\n====\nISC License\n\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nOR IN CONNECTION WITH THE USE OR PERFORMANCE OF THIS SOFTWARE.\n====\n\n"));
    int frame_lines = 0;
    std::istringstream lines(r.out);
    // Counts lines that are exactly ====; two libraries give four.
    for (std::string line; std::getline(lines, line);) frame_lines += line == "====";
    EXPECT_EQ(frame_lines, 4) << "one opening and one closing line per library";
}

// What start-up does about the configuration file when it does not serve.
TEST_F(AppTest, ConfigFileDecision) {
    // Whether the file ends up written by the wizard, left as it was, or not there at all.
    enum class file { created, untouched, absent };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* path;      // relative to the working directory
        const char* existing;  // content before the run, or null for none
        std::string input;
        int status;
        std::string prompt;
        file outcome;
    };
    const std::string missing_prompt = "Config file doesn't exist. (drelk-server.conf)\nCreate new? [Y/n]\n";
    const std::string overwrite_prompt =
        "Create a new config in drelk-server.conf\nConfig file already exists. Overwrite? [y/N]\n";
    // A missing file is created after an empty answer or end of input, and not after any other
    // answer. With --wizard, an existing file is overwritten only after yes. A path in a missing
    // directory fails with 1.
    const Case cases[] = {
        {"missing file, end of input means yes",
         {},
         "drelk-server.conf",
         nullptr,
         "",
         0,
         missing_prompt,
         file::created},
        {"missing file, empty answer means yes",
         {},
         "drelk-server.conf",
         nullptr,
         "\n",
         0,
         missing_prompt,
         file::created},
        {"missing file, declined", {}, "drelk-server.conf", nullptr, "No thanks\n", 0, missing_prompt, file::absent},
        {"--wizard with a missing file asks to create",
         {"--wizard"},
         "drelk-server.conf",
         nullptr,
         "",
         0,
         missing_prompt,
         file::created},
        {"--wizard, existing file, end of input means no",
         {"--wizard"},
         "drelk-server.conf",
         "keep me\n",
         "",
         0,
         overwrite_prompt,
         file::untouched},
        {"--wizard, existing file, other answer means no",
         {"--wizard"},
         "drelk-server.conf",
         "keep me\n",
         "ok\n",
         0,
         overwrite_prompt,
         file::untouched},
        {"--wizard, existing file, yes overwrites",
         {"--wizard"},
         "drelk-server.conf",
         "old\n",
         "yes\n",
         0,
         overwrite_prompt,
         file::created},
        {"-c names the file",
         {"-c", "sub.conf", "--wizard"},
         "sub.conf",
         nullptr,
         "y\n",
         0,
         "Config file doesn't exist. (sub.conf)\nCreate new? [Y/n]\n",
         file::created},
        {"wizard failure ends start-up with 1",
         {"-c", "nodir/x.conf"},
         "nodir/x.conf",
         nullptr,
         "",
         1,
         "Config file doesn't exist. (nodir/x.conf)\nCreate new? [Y/n]\n",
         file::absent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty directory, so files from earlier cases do not change the
        // decision.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        const fs::path path = dir_ / c.path;
        if (c.existing != nullptr) write_file(path, c.existing);

        const run_result r = run(c.args, c.input);
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        EXPECT_EQ(r.out.rfind(c.prompt, 0), 0u) << r.out;
        EXPECT_FALSE(contains(r.err, "Start drelk server")) << "start-up never goes on to serve";

        switch (c.outcome) {
            case file::absent:
                EXPECT_FALSE(fs::exists(path));
                EXPECT_FALSE(contains(r.out, "is now ready"));
                break;
            case file::untouched:
                EXPECT_EQ(read_file(path), c.existing);
                EXPECT_EQ(r.out, c.prompt);
                break;
            case file::created: {
                std::smatch m;
                // What follows the prompt: the wizard's report for a created file.
                const std::string shown = r.out.substr(c.prompt.size());
                // The wizard prints a 31-character key and a port, and the file must hold exactly
                // those, with listen on all addresses and ipv6 off.
                const std::regex wizard_output("^New random PSK: ([a-zA-Z0-9]{31})\nNew random port: (\\d+)\n" +
                                               std::string(c.path) +
                                               " is now ready\\. Re-execute to start "
                                               "drelk-server\n$");
                ASSERT_TRUE(std::regex_match(shown, m, wizard_output)) << shown;
                EXPECT_EQ(read_file(path), "[drelk-server]\nlisten = 0.0.0.0:" + m[2].str() + "\npsk = " + m[1].str() +
                                               "\nipv6 = false\n");
                struct stat st {};
                ASSERT_EQ(stat(path.c_str(), &st), 0);
                // Owner read and write only.
                EXPECT_EQ(st.st_mode & 07777, 0600u);
                break;
            }
        }
    }
}

TEST_F(AppTest, ConfigThatEndsStartUp) {
    struct Case {
        const char* name;
        const char* text;
        const char* message;
    };
    // psk counts only inside [drelk-server]: absent, empty, or set in another section are all
    // reported as missing.
    const Case cases[] = {
        {"no section", "psk = orphan\n", "<ERR> Parameter 'psk' must be provided.\n"},
        {"empty psk", "[drelk-server]\npsk =\nlisten = 127.0.0.1:1\n", "<ERR> Parameter 'psk' must be provided.\n"},
        {"psk only in another section", "[other]\npsk = x\n[drelk-server]\n",
         "<ERR> Parameter 'psk' must be provided.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir_ / "drelk-server.conf", c.text);
        const run_result r = run({});
        // Exit 1 with nothing on standard output, so no wizard prompt.
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_FALSE(contains(r.err, "Start drelk server")) << r.err;
    }
}

TEST_F(AppTest, UnopenableConfigIsFatal) {
    // A socket node exists, yet opening it fails even for root (which reads any mode-000 file).
    const fs::path path = dir_ / "sock.conf";
    // Binding creates a socket node at the path: it exists, so there is no prompt, yet it cannot
    // be opened as a file.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the path and its terminating null before strcpy.
    ASSERT_LT(path.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const run_result r = run({"-c", "sock.conf"});
    // Closed after the run; the node itself goes with the directory in TearDown.
    close(fd);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "") << "an existing file never prompts";
    EXPECT_TRUE(contains(r.err, "[server_main] <ERR> Can't load 'sock.conf'.\n")) << r.err;
}

TEST_F(AppTest, LongestConfigPathIsUsedWhole) {
    // 4095 bytes that the kernel still resolves: "./" repeated, then a name.
    std::string path;
    while (path.size() + 2 <= 4095 - 3) path += "./";
    // The loop stops at 4092 bytes, 2046 copies of ./, so three k's bring the path to exactly
    // 4095.
    path += std::string(4095 - path.size(), 'k');
    ASSERT_EQ(path.size(), 4095u);
    // Declining with n ends with 0, and the prompt quotes the whole path, not a shortened one.
    const run_result r = run({"-c", path}, "n\n");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "Config file doesn't exist. (" + path + ")\nCreate new? [Y/n]\n");
}

// Start-up up to the point where it serves; the child is stopped once it got there.
TEST_F(AppTest, ServingStartUp) {
    const uint16_t port = unused_loopback_port();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    // A line without =, an unclosed header and a first listen with port 0 come before the real
    // settings. The port-0 listen draws the "should be like" error, yet start-up goes on with the
    // second listen, and no "Can't load" appears.
    write_file(dir_ / "drelk-server.conf",
               "[drelk-server]\n"
               "garbage line\n"
               "[unterminated\n"
               "listen = 0.0.0.0:0\n"
               "listen = " +
                   listen +
                   "\n"
                   "psk = secret ; comment\n"
                   "obfs = http\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<rlimit> fd_limit;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // At the default level no <INFO> line appears; at info the soft descriptor limit is raised to
    // one below the hard limit when it is lower, and left alone when equal.
    const Case cases[] = {
        {"default mask",
         {},
         std::nullopt,
         {"<ERR> Parameter 'listen' should be like 0.0.0.0:3000\n", "<NOTIFY> Start drelk server on " + listen + "\n",
          "<NOTIFY> Obfs enabled (HTTP)\n"},
         {"<INFO>", "Can't load"}},
        {"info shows the versions and the limit",
         {"-l", "info"},
         std::nullopt,
         {"<INFO> libuv " + std::string(uv_version_string()) + "\n", "<INFO> lib-c-ares 1.17.0\n",
          "<INFO> Current file descriptor limit: "},
         {}},
        {"soft limit raised to one below the hard limit",
         {"-l", "info"},
         rlimit{1024, 4096},
         {"<INFO> Current file descriptor limit: 1024\n", "<INFO> Increase file descriptor limit to 4095\n",
          "<INFO> New file descriptor limit: 4095\n"},
         {"Failed to increase"}},
        {"soft limit at the hard limit is left alone",
         {"-l", "info"},
         rlimit{4096, 4096},
         {"<INFO> Current file descriptor limit: 4096\n"},
         {"Increase file descriptor limit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_options options;
        options.args = c.args;
        options.dir = dir_;
        // rlimit{1024, 4096} means soft 1024 and hard 4096, applied in the child before exec.
        options.fd_limit = c.fd_limit;
        // The whole line: a log line reaches the pipe in several writes.
        options.steps = {
            {[](const std::string&, const std::string& err) { return contains(err, "Obfs enabled (HTTP)\n"); },
             SIGTERM}};
        const run_result r = run_server(options);
        EXPECT_FALSE(r.timed_out);
        // Logs go to standard error only.
        EXPECT_EQ(r.out, "");
        for (const auto& text : c.present) EXPECT_TRUE(contains(r.err, text)) << text << "\n" << r.err;
        for (const auto& text : c.absent) EXPECT_FALSE(contains(r.err, text)) << text << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "[server_main] <NOTIFY> drelk-server v4.0.0 (")) << "the banner is always there";
    }
}

TEST_F(AppTest, FatalSignalReportsAndExitsWithOne) {
    // SIGABRT and SIGSEGV each go to a process waiting at the create prompt.
    for (int signum : {SIGABRT, SIGSEGV}) {
        SCOPED_TRACE(strsignal(signum));
        run_options options;
        options.dir = dir_;
        // The prompt keeps the process waiting on its open standard input.
        options.keep_input_open = true;
        // The prompt appears on standard output once the missing configuration file is noticed.
        const auto prompted = [](const std::string& out, const std::string&) {
            return contains(out, "Create new? [Y/n]\n");
        };
        options.steps = {{prompted, signum}};
        const run_result r = run_server(options);
        EXPECT_EQ(r.steps_done, 1u);
        // Exit status 1 and a report, rather than death by the signal.
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_TRUE(contains(r.err, "Error: signal " + std::to_string(signum) + ":\n")) << r.err;
        // The signal arrives before any answer, so no file is written.
        EXPECT_FALSE(fs::exists(dir_ / "drelk-server.conf"));
    }
}

// Integration tests ask a sanitizer build of the running server for a leak check.
TEST_F(AppTest, LeakCheckOnSignalInSanitizerBuilds) {
#ifndef DK_SANITIZE_BUILD
    GTEST_SKIP() << "only sanitizer builds watch SIGUSR2";
#else
    const std::string listen = "127.0.0.1:" + std::to_string(unused_loopback_port());
    write_file(dir_ / "drelk-server.conf", "[drelk-server]\nlisten = " + listen + "\npsk = k\n");
    run_options options;
    options.dir = dir_;
    const std::string started = "Start drelk server on " + listen + "\n";
    // Three steps: a first SIGUSR2 once serving, a second once the first report is in, then
    // SIGTERM once a second report line is complete.
    options.steps = {
        {[&](const std::string&, const std::string& err) { return contains(err, started); }, SIGUSR2},
        {[](const std::string&, const std::string& err) { return contains(err, "leak check done: "); }, SIGUSR2},
        {[](const std::string&, const std::string& err) {
             const size_t first = err.find("leak check done: ");
             // ends_with guards against a report line cut across two pipe writes.
             return first != std::string::npos && err.find("leak check done: ", first + 1) != std::string::npos &&
                    err.ends_with("\n");
         },
         SIGTERM},
    };
    const run_result r = run_server(options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.steps_done, 3u) << r.err;
    EXPECT_TRUE(contains(r.err, "\nleak check done: 0\nleak check done: 0\n")) << "the server keeps running" << r.err;
    // SIGTERM, not a leak check, ended the process.
    EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
#endif
}

// The target is hard minus one, capped at 102400: 102401 and above, RLIM_INFINITY included, give
// 102400, and 1 gives 0.
TEST(FdLimitTest, TargetIsOneBelowTheHardLimitUpToTheCeiling) {
    struct Case {
        uint64_t hard;
        uint64_t target;
    };
    const Case cases[] = {
        {1048576, 102400},
        {RLIM_INFINITY, 102400},
        {102401, 102400},
        {102400, 102399},
        {4096, 4095},
        {1024, 1023},
        {1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hard);
        EXPECT_EQ(dk_fd_limit_target(c.hard), c.target);
    }
}

}  // namespace
