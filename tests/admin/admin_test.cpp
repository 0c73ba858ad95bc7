// drelk-admin against configuration files written by the test, and a running server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using dk_test::run_program;

// Gives each test its own temporary directory with server.conf in it; admin runs the admin binary
// on that file, passing the directory to run_program.
class AdminTest : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/dk_admin_XXXXXX";
        // mkdtemp fills in the Xs in place, so dir holds the created path afterwards; null stops
        // the test.
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/server.conf";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void write(const std::string& text, mode_t mode = 0640) {
        std::ofstream(path_, std::ios::trunc) << text;
        // The mode is set after writing, so tests can check that commands which rewrite the file
        // keep it.
        chmod(path_.c_str(), mode);
    }
    std::string read() const {
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    dk_test::RunResult admin(std::vector<std::string> args) const {
        args.insert(args.begin(), {DK_ADMIN_BIN, "-c", path_});
        return run_program(args, dir_);
    }

    std::string dir_;
    std::string path_;
};

// Every printed client block below repeats this port, main key and obfs setting.
constexpr const char* kBase = "[drelk-server]\nlisten = 0.0.0.0:7300\npsk = main-key-123\nobfs = http\n";

TEST_F(AdminTest, ClientConfigPrintsTheBlockForTheMainKeyOrAUser) {
    write(std::string(kBase) + "[user bob]\npsk = bob-key\n");
    struct block_case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // A bare IPv6 host is bracketed before the port; an unknown user or a missing host both exit 1
    // with nothing on standard output.
    const block_case kCases[] = {
        {{"client-config", "example.org"}, 0,
         "[drelk-client]\nserver = example.org:7300\npsk = main-key-123\nobfs = http\nsocks = 127.0.0.1:1080\n"},
        {{"client-config", "--user", "bob", "2001:db8::1"}, 0,
         "[drelk-client]\nserver = [2001:db8::1]:7300\npsk = bob-key\nobfs = http\nsocks = 127.0.0.1:1080\n"},
        {{"client-config", "--user", "nobody", "h"}, 1, ""},
        {{"client-config"}, 1, ""},
    };
    for (const auto& c : kCases) {
        // The last argument differs in each case, so it names the case.
        SCOPED_TRACE(c.args.back());
        const auto result = admin(c.args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out, c.out);
    }
}

TEST_F(AdminTest, AddAndRemoveUsersKeepTheRestAndTheMode) {
    const std::string before = std::string(kBase) + "; a comment stays\n[user old]\npsk = old-key\nrate = 1M\n";
    write(before, 0640);
    const auto added = admin({"add-user", "new-one", "--rate", "20M", "--quota", "100G", "--host", "h.example"});
    ASSERT_EQ(added.status, 0) << added.err;
    std::smatch key;
    // The generated key, 31 letters and digits, is captured so that the expected file can contain
    // it.
    ASSERT_TRUE(std::regex_search(added.out, key, std::regex("psk = ([A-Za-z0-9]{31})\n"))) << added.out;
    EXPECT_NE(added.out.find("server = h.example:7300"), std::string::npos);
    // The new section follows a blank line, with rate before quota; the host only shapes the
    // printed block, not the file.
    EXPECT_EQ(read(), before + "\n[user new-one]\npsk = " + key[1].str() + "\nrate = 20M\nquota = 100G\n");
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    // Refusals leave the file alone.
    const std::string with_new = read();
    // A duplicate name, the name default, a name with a space, a rate that is not a size, and
    // removing an absent user each exit 1 without touching the file.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"add-user", "new-one"}, {"add-user", "default"}, {"add-user", "a b"}, {"add-user", "x", "--rate", "fast"},
             {"remove-user", "ghost"}}) {
        SCOPED_TRACE(args[1]);
        EXPECT_EQ(admin(args).status, 1);
        EXPECT_EQ(read(), with_new);
    }

    // Afterwards the comment line before old's section survives, and new-one's header follows it
    // directly.
    const auto removed = admin({"remove-user", "old"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    // A section runs to the next header, blank lines included.
    EXPECT_EQ(read(), std::string(kBase) + "; a comment stays\n[user new-one]\npsk = " + key[1].str() +
                          "\nrate = 20M\nquota = 100G\n");
}

TEST_F(AdminTest, ListShowsLimitsAndThisMonthsUse) {
    // The state path lies inside the temporary directory, and amy is disabled.
    write(std::string(kBase) + "state = " + dir_ + "/state\n[user amy]\npsk = amy-key\nrate = 16M\nquota = 1G\n" +
          "enabled = no\n");
    std::ofstream(dir_ + "/state") << "drelk-state 1\namy 202612 12345 3 100 200 1797465600 192.0.2.9\n";
    const auto listed = admin({"list"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("NAME"), std::string::npos);
    // The default row shows yes and a dash in every other column; amy's 16M is listed as 16000000
    // and her 1G as 1073741824.
    EXPECT_TRUE(std::regex_search(listed.out, std::regex("\ndefault +yes +- +- +- +- +- +- +- +- +-\n"))) << listed.out;
    EXPECT_TRUE(std::regex_search(
        listed.out, std::regex("\namy +no +16000000 +1073741824 +- +- +12345 +100 +200 +2026-12-17T00:00:00 +192.0.2.9\n")))
        << listed.out;
}

// Without systemd running the unit, reload signals the pid that pid_file names.
TEST_F(AdminTest, ReloadReachesTheServerThroughItsPidFile) {
    dk_test::ServerOptions options;
    options.extra_config = "pid_file = " + dir_ + "/server.pid\n[user a]\npsk = key-a\n";
    dk_test::ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();
    // From here on, admin edits the configuration that the running server loaded.
    path_ = server.config_path();
    const auto added = admin({"add-user", "fresh"});
    ASSERT_EQ(added.status, 0) << added.err;
    std::smatch key;
    ASSERT_TRUE(std::regex_search(added.out, key, std::regex("psk = ([A-Za-z0-9]{31})\n")));
    const auto reloaded = admin({"reload"});
    ASSERT_EQ(reloaded.status, 0) << reloaded.err;
    // The new key is used only after the server has logged the reload.
    ASSERT_TRUE(server.wait_for_log("Users reloaded: 1 added")) << server.log();
    dk_test::TunnelClient client(key[1].str());
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.send(dk_test::ping_request()));
    // The ping is answered with the single byte 1, and then the connection closes.
    EXPECT_EQ(client.recv_all_until_close(5000), dk_test::Bytes{1});
}

// The blocks drelk-admin prints work in drelk-client: three users and the main key,
// pinging the server at once; a removed user's block no longer does.
TEST_F(AdminTest, EachUsersBlockWorksInDrelkClient) {
    dk_test::ServerOptions options;
    options.extra_config = "pid_file = " + dir_ + "/server.pid\n";
    for (const char* name : {"ann", "ben", "cy"}) {
        options.extra_config += std::string("[user ") + name + "]\npsk = key-of-" + name + "\n";
    }
    // cy has a port of its own, and its block names that port.
    const uint16_t cy_port = dk_test::free_tcp_port();
    // This listen line follows cy's header, so it belongs to cy's section.
    options.extra_config += "listen = 127.0.0.1:" + std::to_string(cy_port) + "\n";
    dk_test::ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();
    path_ = server.config_path();
    // The empty name stands for the main key, which takes no --user.
    const std::vector<std::string> users = {"", "ann", "ben", "cy"};
    std::vector<std::string> client_configs;
    for (const auto& user : users) {
        std::vector<std::string> args = {"client-config", "127.0.0.1"};
        if (!user.empty()) args = {"client-config", "--user", user, "127.0.0.1"};
        const auto block = admin(args);
        ASSERT_EQ(block.status, 0) << block.err;
        const std::string file = dir_ + "/client-" + (user.empty() ? "main" : user) + ".conf";
        std::ofstream(file) << std::regex_replace(block.out, std::regex("socks = .*"), "socks = off");
        client_configs.push_back(file);
    }
    std::vector<dk_test::RunResult> pings(users.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < users.size(); ++i) {
        // Each thread writes only its own slot of pings; i is copied into the lambda.
        threads.emplace_back([&, i] { pings[i] = run_program({DK_CLIENT_BIN, "-c", client_configs[i], "--ping"}, dir_); });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < users.size(); ++i) {
        SCOPED_TRACE(client_configs[i]);
        EXPECT_EQ(pings[i].status, 0) << pings[i].err << server.log();
        // cy's pong comes from its own listen port, and every other pong from the main port.
        const uint16_t port = users[i] == "cy" ? cy_port : server.port();
        EXPECT_NE(pings[i].out.find("Pong from 127.0.0.1:" + std::to_string(port)), std::string::npos) << pings[i].out;
    }

    ASSERT_EQ(admin({"remove-user", "ben"}).status, 0);
    ASSERT_EQ(admin({"reload"}).status, 0);
    // Waiting for this log line makes sure the removal is in force before ben's client is tried.
    ASSERT_TRUE(server.wait_for_log("Users reloaded: 0 added, 0 changed, 1 removed")) << server.log();
    // Index 2 is ben in the users order; ann at index 1 must still get through.
    const auto refused = run_program({DK_CLIENT_BIN, "-c", client_configs[2], "--ping"}, dir_);
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_EQ(run_program({DK_CLIENT_BIN, "-c", client_configs[1], "--ping"}, dir_).status, 0);
}

}  // namespace
