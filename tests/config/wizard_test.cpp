/*
 * Tests the first-run wizard that writes a minimal server config with a random psk and port, and
 * the random helpers it draws on. Each fixture test runs in a fresh temporary directory that
 * TearDown removes. The written file is read back byte for byte and through ini_parse with
 * dk_config_handler. Its mode is checked, and the directory listing shows that no temporary file
 * is left.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ini.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "config/capture.h"
#include "config/config.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class WizardTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/dk_wizard_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { fs::remove_all(dir_); }

    struct outcome {
        int rc;
        std::string out;
        std::string err;
    };
    // stdout is captured inside the stderr capture, so one call yields both streams and the
    // wizard's return code.
    outcome run_wizard(const fs::path& path) {
        outcome o{};
        o.err =
            dk_capture_fd(2, [&] { o.out = dk_capture_fd(1, [&] { o.rc = dk_wizard_write_config(path.c_str()); }); });
        return o;
    }
    // Filenames only, so a test can require the directory to hold just the config and notice any
    // leftover temporary file.
    std::set<std::string> dir_entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
        return names;
    }

    fs::path dir_;
};

TEST_F(WizardTest, WrittenFileLoadsBackToWhatWasPrinted) {
    const fs::path path = dir_ / "drelk-server.conf";
    const outcome o = run_wizard(path);
    ASSERT_EQ(o.rc, 0) << o.err;

    std::smatch m;
    // The whole of stdout must be exactly these three lines; the captured groups give the psk,
    // port and path the file is then compared against.
    const std::regex printed(
        "^New random PSK: (\\S+)\nNew random port: (\\d+)\n(.*) is now ready\\. "
        "Re-execute to start drelk-server\n$");
    ASSERT_TRUE(std::regex_match(o.out, m, printed)) << o.out;
    const std::string psk = m[1];
    const int port = std::stoi(m[2]);
    EXPECT_EQ(m[3], path.string());

    // 31 alphanumeric characters, and a port from 10000 to 49999 inclusive.
    EXPECT_EQ(psk.size(), 31u);
    for (char c : psk) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    EXPECT_GE(port, 10000);
    EXPECT_LE(port, 49999);

    EXPECT_EQ(read_file(path),
              "[drelk-server]\nlisten = 0.0.0.0:" + std::to_string(port) + "\npsk = " + psk + "\nipv6 = false\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Only the permission bits are compared: owner read and write, nothing for group or others,
    // since the file holds the psk.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(dir_entries(), std::set<std::string>{"drelk-server.conf"}) << "no temporary file is left behind";

    dk_config config;
    dk_config_reset(&config);
    // Both are set before parsing so the result shows which keys the file sets: ipv6 goes back to
    // false, obfs keeps the value set here.
    config.ipv6 = true;
    config.obfs = DK_OBFS_TYPE_HTTP;
    ASSERT_EQ(ini_parse(path.c_str(), dk_config_handler, &config), 0);
    EXPECT_STREQ(config.listen_host, "0.0.0.0");
    EXPECT_EQ(config.listen_port, port);
    EXPECT_EQ(config.psk, psk);
    EXPECT_FALSE(config.ipv6);
    EXPECT_EQ(config.obfs, DK_OBFS_TYPE_HTTP) << "the file has no obfs key, so it is not touched";
}

TEST_F(WizardTest, OverwrittenFileBecomesOwnerOnly) {
    const fs::path path = dir_ / "existing.conf";
    { std::ofstream(path) << "[drelk-server]\npsk = old\n"; }
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);

    const outcome o = run_wizard(path);
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(read_file(path).find("psk = old"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(dir_entries(), std::set<std::string>{"existing.conf"});
}

TEST_F(WizardTest, UnwritablePathFailsCleanly) {
    struct Case {
        const char* name;
        const char* relative;
        const char* message;
    };
    // A missing parent directory fails at create time, a directory in the file's place at write
    // time. In both cases no ready line is printed and the directory is left as it was.
    const Case cases[] = {
        {"directory missing", "missing/drelk-server.conf", "<ERR> Can't create '"},
        {"path is a directory", "taken", "<ERR> Can't write '"},
    };
    fs::create_directory(dir_ / "taken");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome o = run_wizard(dir_ / c.relative);
        EXPECT_NE(o.rc, 0);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(o.out.find("is now ready"), std::string::npos) << o.out;
        EXPECT_EQ(dir_entries(), std::set<std::string>{"taken"}) << "nothing half-written is left";
        EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
    }
}

TEST(WizardRandomTest, RandomTextUsesExactlyTheAlphanumerics) {
    // A one-byte buffer only fits the terminator, so the result is the empty string; the 4001-byte
    // buffer holds 4000 characters and a NUL.
    char one[1] = {'x'};
    dk_random_text(one, sizeof one);
    EXPECT_EQ(one[0], '\0');

    // 62 symbols over 4000 draws: missing any one by chance is below 1e-25.
    char text[4001];
    dk_random_text(text, sizeof text);
    ASSERT_EQ(std::strlen(text), 4000u);
    std::set<char> seen(text, text + 4000);
    for (char c : seen) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << int{c};
    // 62 is 26 upper-case letters, 26 lower-case and 10 digits: all must appear and nothing else
    // may.
    EXPECT_EQ(seen.size(), 62u);
}

TEST(WizardRandomTest, RandomPortStaysInTheClosedRange) {
    // A range of one port returns that port.
    EXPECT_EQ(dk_random_port(4000, 4000), 4000u);
    std::set<uint32_t> seen;
    // 300 draws from 5..7 must reach all three values, which shows both ends are inclusive.
    for (int i = 0; i < 300; ++i) {
        const uint32_t port = dk_random_port(5, 7);
        EXPECT_GE(port, 5u);
        EXPECT_LE(port, 7u);
        seen.insert(port);
    }
    EXPECT_EQ(seen.size(), 3u) << "both ends are reachable";
}

TEST(WizardRandomTest, PortIsFreeOnlyWhenNothingHoldsIt) {
    // Other tests running at the same time open connections whose ephemeral ports can
    // take the one just released; the check is repeated on a fresh port a bounded
    // number of times, and must hold on one of them.
    bool freed = false;
    for (int attempt = 0; attempt < 20 && !freed; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(fd, 1), 0);
        socklen_t length = sizeof addr;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
        const uint16_t port = ntohs(addr.sin_port);

        // The listener is bound to loopback only, yet the port still counts as taken.
        EXPECT_FALSE(dk_port_is_free(port)) << "a loopback listener blocks the wildcard bind";
        close(fd);
        // After close the same port should read as free; if something took it meanwhile, the loop
        // retries with a new port.
        freed = dk_port_is_free(port);
    }
    EXPECT_TRUE(freed) << "a released port was never seen free";
}

}  // namespace
