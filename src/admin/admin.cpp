// drelk-admin: the operator's tool for the users of a drelk-server configuration
// file. It reads the file with the server's own loader and changes it by whole
// sections, written atomically with the file's owner and mode kept.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/users.h"
#include "log/log.h"
#include "users/state.h"

namespace {

constexpr const char* kProgram = "drelk-admin";
constexpr const char* kVersion = "4.0.0";
constexpr const char* kDefaultConfig = "/etc/drelk/server.conf";
constexpr const char* kUnit = "drelk-server.service";
// As the wizard makes them: 31 letters and digits.
constexpr size_t kPskBufferSize = 32;
constexpr int kExitUsage = 2;

void print_help() {
    std::printf(
        "Usage: drelk-admin [-c FILE] COMMAND [ARGUMENTS]\n"
        "Manages the users of a drelk-server configuration file.\n"
        "\n"
        "Commands:\n"
        "  add-user NAME [--rate R] [--quota Q] [--host HOST]\n"
        "                            add a [user NAME] section with a fresh key and print\n"
        "                            the user's [drelk-client] block\n"
        "  remove-user NAME          remove the user's section\n"
        "  list                      users, their limits and this month's use (from the\n"
        "                            state file)\n"
        "  client-config [--user NAME] HOST\n"
        "                            print the [drelk-client] block for a client reaching\n"
        "                            the server at HOST (the main key without --user)\n"
        "  reload                    make the running server read the file again: through\n"
        "                            systemd when drelk-server.service runs, else by the pid\n"
        "                            in the file that pid_file names\n"
        "  stage-config DIR [--signal PID]\n"
        "                            copy the file to DIR/server.conf, owned by DIR's owner,\n"
        "                            mode 0400, then send PID a SIGHUP (what the service unit\n"
        "                            runs before start and at reload)\n"
        "\n"
        "Options:\n"
        "  -c FILE                   the configuration file (default %s)\n"
        "  --help                    display this help and exit\n"
        "  --version                 display version info and exit\n"
        "\n"
        "Rates are bits per second with k, M or G (powers of 1000); quotas are bytes per\n"
        "month with K, M, G or T (powers of 1024).\n",
        kDefaultConfig);
}

int fail(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
    return EXIT_FAILURE;
}

struct loaded_file {
    dk_config config;
    dk_user_list users;
};

// Loads `path` as the server would; false (after a message) when it cannot be read.
bool load(const char* path, loaded_file* out) {
    // Resets the config first so every field the file does not set holds dk_config_reset's value,
    // not whatever the caller's object held before.
    dk_config_reset(&out->config);
    // The reason printed is errno as the loader leaves it after its negative return.
    if (dk_config_load(path, &out->config, &out->users) < 0) {
        fail(std::string("cannot read ") + path + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

// Reads the whole file as raw bytes with no newline translation; it is false only when the file
// cannot be opened, so an empty file gives an empty string and true.
bool read_text(const char* path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream bytes;
    bytes << in.rdbuf();
    *text = bytes.str();
    return true;
}

// Replaces `path` with `text`: a temporary file beside it with the same owner and
// mode, synced, then renamed over it.
int replace_file(const char* path, const std::string& text, uid_t uid, gid_t gid, mode_t mode) {
    // The temporary sits in the same directory as the target, so the rename below stays on one
    // filesystem and swaps the file in one step; for "/etc/drelk/server.conf" mkstemp turns the
    // template into something like "/etc/drelk/server.conf.a1B2c3".
    std::string temporary = std::string(path) + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return fail(std::string("cannot write beside ") + path + ": " + std::strerror(errno));
    // Masking with 07777 drops the file-type bits of an st_mode, keeping permissions plus setuid,
    // setgid and sticky; a mode such as 0400 does not block the writes below, because access was
    // checked when mkstemp opened the descriptor.
    bool ok = fchmod(fd, mode & 07777) == 0;
    // Only root can give a file away; a user editing a file of their own keeps it anyway.
    if (ok && fchown(fd, uid, gid) != 0 && geteuid() == 0) ok = false;
    size_t at = 0;
    // Loops over short writes and retries on EINTR; a write of zero bytes counts as a failure so
    // the loop cannot spin forever.
    while (ok && at < text.size()) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    // errno is saved before close, which may change it, so the message reports the step that
    // really failed.
    const int saved = errno;
    close(fd);
    // When ok is still true at this point, only the rename can have failed, so its errno is the
    // reason; otherwise the saved one is.
    if (!ok || std::rename(temporary.c_str(), path) != 0) {
        const int reason = ok ? errno : saved;
        // The original file is untouched on every failure path, since the rename never happened;
        // removing the temporary leaves no stray copy behind.
        unlink(temporary.c_str());
        return fail(std::string("cannot write ") + path + ": " + std::strerror(reason));
    }
    return EXIT_SUCCESS;
}

// Copies the current file's owner, group and mode onto the rewritten one; a path that cannot be
// stat'ed fails before anything is written.
int replace_keeping_owner(const char* path, const std::string& text) {
    struct stat info {};
    if (stat(path, &info) != 0) return fail(std::string("cannot read ") + path + ": " + std::strerror(errno));
    return replace_file(path, text, info.st_uid, info.st_gid, info.st_mode);
}

// Strips spaces, tabs and carriage returns, so "  [user bob]\r" from a CRLF file becomes "[user
// bob]"; a line of only blanks gives an empty string.
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// An IPv6 literal needs brackets before ":port": "::1" becomes "[::1]", while "[::1]" and
// "example.org" stay as they are; an empty host never reaches front() because find returns npos
// first.
std::string bracketed(const std::string& host) {
    if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
    return host;
}

// `port` 0: the main port; a user with `listen` of its own is reached on that one.
void print_client_block(const loaded_file& file, const std::string& host, const std::string& psk, uint16_t port = 0) {
    // Port 0 selects the main listen_port; obfs is printed as "http" only for the HTTP type and
    // "off" for every other value.
    std::printf("[drelk-client]\nserver = %s:%u\npsk = %s\nobfs = %s\nsocks = 127.0.0.1:1080\n",
                bracketed(host).c_str(), port != 0 ? port : file.config.listen_port, psk.c_str(),
                file.config.obfs == DK_OBFS_TYPE_HTTP ? "http" : "off");
}

// Linear search by exact name that returns the first match, or nullptr; the main key has no entry
// in this list.
const dk_user_settings* find_user(const loaded_file& file, const std::string& name) {
    for (const auto& user : file.users.users) {
        if (user.name == name) return &user;
    }
    return nullptr;
}

int add_user(const char* path, const std::vector<std::string>& args) {
    std::string name, rate, quota, host = "SERVER-ADDRESS";
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option given as the last argument has no value, so it falls through to the error
        // branch below; a second bare word is also rejected.
        if ((a == "--rate" || a == "--quota" || a == "--host") && i + 1 < args.size()) {
            (a == "--rate" ? rate : a == "--quota" ? quota : host) = args[++i];
        } else if (name.empty() && a[0] != '-') {
            name = a;
        } else {
            return fail("add-user: unexpected argument '" + a + "'");
        }
    }
    if (!dk_user_name_valid(name.c_str())) {
        return fail("add-user: a name is 1 to 44 letters, digits, '-', '_' or '.', and not 'default'");
    }
    // The parsed number is thrown away: parsing only checks the text, and the text itself is what
    // gets written to the file.
    uint64_t number = 0;
    if (!rate.empty() && !dk_parse_rate(rate.c_str(), &number)) return fail("add-user: --rate should be like 20M");
    if (!quota.empty() && !dk_parse_quota(quota.c_str(), &number)) return fail("add-user: --quota should be like 100G");
    loaded_file file;
    if (!load(path, &file)) return EXIT_FAILURE;
    if (find_user(file, name) != nullptr) return fail("add-user: user '" + name + "' exists already");

    char psk[kPskBufferSize];
    bool unique = false;
    // Keeps drawing keys until the new one differs from the main psk and from every user's psk.
    while (!unique) {
        dk_random_text(psk, sizeof psk);
        unique = std::strcmp(psk, file.config.psk) != 0;
        for (const auto& user : file.users.users) unique = unique && user.psk != psk;
    }
    std::string text;
    // Re-reads the raw text rather than writing out the loaded config, so the file's comments and
    // layout survive and only a new section is appended.
    if (!read_text(path, &text)) return fail(std::string("cannot read ") + path);
    // Adds a missing final newline so the blank line and the header start on lines of their own;
    // "x = 1" becomes "x = 1\n\n[user bob]\npsk = ...\n".
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "\n[user " + name + "]\npsk = " + psk + "\n";
    if (!rate.empty()) text += "rate = " + rate + "\n";
    if (!quota.empty()) text += "quota = " + quota + "\n";
    if (const int rc = replace_keeping_owner(path, text); rc != EXIT_SUCCESS) return rc;
    file.config.psk[0] = '\0';
    std::fprintf(stderr, "%s: added user '%s' to %s; run 'drelk-admin reload' to serve it now.\n", kProgram,
                 name.c_str(), path);
    // Uses the default port 0, so the block names the main port.
    print_client_block(file, host, psk);
    // Wipes the key from the stack once it has been printed.
    sodium_memzero(psk, sizeof psk);
    return EXIT_SUCCESS;
}

// Works on the raw lines: any line that trims to something starting with '[' opens a section, and
// lines are dropped only while inside one whose header is exactly "[user NAME]". "[user  bob]"
// with two spaces would not match; every matching section is removed, and each kept line is
// written back ending in "\n".
int remove_user(const char* path, const std::vector<std::string>& args) {
    if (args.size() != 1) return fail("remove-user: give one NAME");
    const std::string header = "[user " + args[0] + "]";
    std::string text;
    if (!read_text(path, &text)) return fail(std::string("cannot read ") + path);
    std::istringstream lines(text);
    std::string line, kept;
    bool inside = false, found = false;
    while (std::getline(lines, line)) {
        const std::string bare = trim(line);
        if (!bare.empty() && bare[0] == '[') inside = bare == header;
        found = found || inside;
        if (!inside) kept += line + "\n";
    }
    if (!found) return fail("remove-user: no user '" + args[0] + "' in " + path);
    if (const int rc = replace_keeping_owner(path, kept); rc != EXIT_SUCCESS) return rc;
    std::fprintf(stderr, "%s: removed user '%s' from %s; run 'drelk-admin reload' to end its tunnels now.\n",
                 kProgram, args[0].c_str(), path);
    return EXIT_SUCCESS;
}

// Zero prints as "-" in the listing.
std::string or_dash(uint64_t value) { return value == 0 ? "-" : std::to_string(value); }

int list_users(const char* path) {
    loaded_file file;
    if (!load(path, &file)) return EXIT_FAILURE;
    std::vector<dk_state_entry> state;
    // State is read only when state_path is set, and its result is ignored; a user with no entry
    // keeps "-" in every usage column.
    if (file.config.state_path[0] != '\0') dk_state_read(file.config.state_path, &state, false);
    std::vector<dk_user_settings> users;
    // The main key is listed first under DK_DEFAULT_USER, with the limits of a default-constructed
    // dk_user_settings.
    if (file.config.psk[0] != '\0') {
        dk_user_settings main;
        main.name = DK_DEFAULT_USER;
        users.push_back(main);
    }
    users.insert(users.end(), file.users.users.begin(), file.users.users.end());
    std::printf("%-44s %-7s %12s %16s %11s %13s %16s %16s %16s %-20s %s\n", "NAME", "ENABLED", "RATE_BPS",
                "QUOTA_BYTES", "MAX_TUNNELS", "MAX_ADDRESSES", "MONTH_BYTES", "UP_BYTES", "DOWN_BYTES", "LAST_SEEN_UTC",
                "LAST_ADDRESS");
    for (const auto& user : users) {
        std::string used = "-", up = "-", down = "-", seen = "-", from = "-";
        // When several state entries carry the same name, the last one's values are the ones
        // printed.
        for (const auto& entry : state) {
            if (entry.name != user.name) continue;
            used = std::to_string(entry.month_bytes);
            up = std::to_string(entry.bytes_up);
            down = std::to_string(entry.bytes_down);
            from = entry.last_address;
            // A last_time of 0 keeps "-"; otherwise it is shown as UTC, and the 19-character
            // timestamp fits the 32-byte buffer.
            if (entry.last_time > 0) {
                const time_t when = static_cast<time_t>(entry.last_time);
                struct tm parts {};
                char text[32];
                gmtime_r(&when, &parts);
                std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
                seen = text;
            }
        }
        std::printf("%-44s %-7s %12s %16s %11s %13s %16s %16s %16s %-20s %s\n", user.name.c_str(),
                    user.enabled ? "yes" : "no", or_dash(user.rate_bps).c_str(), or_dash(user.quota_bytes).c_str(),
                    or_dash(user.max_tunnels).c_str(), or_dash(user.max_addresses).c_str(), used.c_str(), up.c_str(),
                    down.c_str(), seen.c_str(), from.c_str());
    }
    return EXIT_SUCCESS;
}

int client_config(const char* path, const std::vector<std::string>& args) {
    std::string user, host;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--user" && i + 1 < args.size()) {
            user = args[++i];
        } else if (host.empty() && !args[i].empty() && args[i][0] != '-') {
            host = args[i];
        } else {
            return fail("client-config: unexpected argument '" + args[i] + "'");
        }
    }
    if (host.empty()) return fail("client-config: give the HOST clients reach the server at");
    loaded_file file;
    if (!load(path, &file)) return EXIT_FAILURE;
    std::string psk = file.config.psk;
    uint16_t port = 0;
    // Without --user, or with the default name, the main psk and main port are used; a named user
    // brings its own psk and, if it has a listen value, the port dk_split_listen takes from it.
    if (!user.empty() && user != DK_DEFAULT_USER) {
        const dk_user_settings* found = find_user(file, user);
        if (found == nullptr) return fail("client-config: no user '" + user + "' in " + path);
        psk = found->psk;
        char listen_host[DK_LISTEN_HOST_SIZE];
        if (!found->listen.empty()) (void)dk_split_listen(found->listen.c_str(), listen_host, &port);
    }
    // An empty psk is refused, whether the main key is unset or the user's entry is empty.
    if (psk.empty()) return fail(std::string("client-config: no psk in ") + path);
    print_client_block(file, host, psk, port);
    return EXIT_SUCCESS;
}

// Runs a program and returns its exit status (-1 when it could not run).
int run(const std::vector<std::string>& argv, bool quiet) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (quiet) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int reload(const char* path) {
    // /run/systemd/system exists only when systemd runs the host, and is-active --quiet exits 0
    // only when the unit is active; in every other case the pid in pid_file is signalled instead.
    if (access("/run/systemd/system", F_OK) == 0 && run({"systemctl", "is-active", "--quiet", kUnit}, true) == 0) {
        if (run({"systemctl", "reload", kUnit}, false) != 0) return fail("systemctl reload failed");
        return EXIT_SUCCESS;
    }
    loaded_file file;
    if (!load(path, &file)) return EXIT_FAILURE;
    if (file.config.pid_file[0] == '\0') {
        return fail(std::string(kUnit) + " does not run and " + path + " names no pid_file");
    }
    std::ifstream in(file.config.pid_file);
    long pid = 0;
    // A pid of 0 or 1 is refused, because kill with 0 would signal this tool's whole process group
    // and 1 is init; text that is not a number fails the extraction.
    if (!(in >> pid) || pid <= 1) return fail(std::string("no pid in ") + file.config.pid_file);
    if (kill(static_cast<pid_t>(pid), SIGHUP) != 0) {
        return fail("cannot signal " + std::to_string(pid) + ": " + std::strerror(errno));
    }
    return EXIT_SUCCESS;
}

int stage_config(const char* path, std::vector<std::string> args) {
    long signal_pid = 0;
    // --signal is recognised only in the form "DIR --signal PID"; resizing to one leaves just DIR.
    // A non-numeric PID reads as 0 and is refused.
    if (args.size() == 3 && args[1] == "--signal") {
        signal_pid = std::strtol(args[2].c_str(), nullptr, 10);
        if (signal_pid <= 1) return fail("stage-config: --signal needs the server's pid");
        args.resize(1);
    }
    if (args.size() != 1) return fail("stage-config: give one DIR");
    struct stat dir {};
    if (stat(args[0].c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
        return fail("stage-config: " + args[0] + " is not a directory");
    }
    std::string text;
    if (!read_text(path, &text)) return fail(std::string("cannot read ") + path + ": " + std::strerror(errno));
    const std::string target = args[0] + "/server.conf";
    // The copy is owned by DIR's owner and group with mode 0400, whatever the source's own mode
    // is.
    const int rc = replace_file(target.c_str(), text, dir.st_uid, dir.st_gid, 0400);
    // The buffer held the whole file, keys included, so it is wiped as soon as it has been
    // written.
    sodium_memzero(text.data(), text.size());
    if (rc != EXIT_SUCCESS || signal_pid == 0) return rc;
    // The server reloads on SIGHUP only with users or a state file; otherwise the
    // signal's default action would end it.
    loaded_file file;
    // Loads the staged copy rather than the source, so the check matches exactly what the server
    // will read.
    if (!load(target.c_str(), &file)) return EXIT_FAILURE;
    if (file.users.users.empty() && file.config.state_path[0] == '\0') {
        return fail(std::string(path) + " has no [user] section and no state: restart the server to apply it");
    }
    if (kill(static_cast<pid_t>(signal_pid), SIGHUP) != 0) {
        return fail("cannot signal " + std::to_string(signal_pid) + ": " + std::strerror(errno));
    }
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    // The loader's own lines (a rejected value, say) go to standard error as the server's do.
    dk_log_set_mask(DK_LOG_ERR | DK_LOG_WARN);
    std::string path = kDefaultConfig;
    std::vector<std::string> args(argv + 1, argv + argc);
    // --help and --version count only as the first argument, and -c only before the command;
    // "drelk-admin list -c FILE" would pass "-c FILE" to the list command, which ignores it.
    if (!args.empty() && args[0] == "--help") {
        print_help();
        return EXIT_SUCCESS;
    }
    if (!args.empty() && args[0] == "--version") {
        std::printf("drelk-admin %s\n", kVersion);
        return EXIT_SUCCESS;
    }
    if (args.size() >= 2 && args[0] == "-c") {
        path = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        print_help();
        return kExitUsage;
    }
    // libsodium is set up before any command runs.
    if (sodium_init() < 0) return fail("libsodium init failed");
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "add-user") return add_user(path.c_str(), args);
    if (command == "remove-user") return remove_user(path.c_str(), args);
    if (command == "list") return list_users(path.c_str());
    if (command == "client-config") return client_config(path.c_str(), args);
    if (command == "reload") return reload(path.c_str());
    if (command == "stage-config") return stage_config(path.c_str(), args);
    std::fprintf(stderr, "%s: unknown command '%s'\nTry 'drelk-admin --help' for more information.\n", kProgram,
                 command.c_str());
    return kExitUsage;
}
