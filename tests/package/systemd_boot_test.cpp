// The Debian packages under a real systemd booted in namespaces of its own:
// systemd_test.sh does the work; this runs it, bounded, and reports its outcome.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "support/process.h"

namespace {

// The script bounds its own steps; this is the bound on the whole, a package build included.
constexpr int kLimitMs = 40 * 60 * 1000;
constexpr int kSkipped = 77;

TEST(PackageSystemd, ServerStartsReloadsAndStopsUnderSystemd) {
    char dir[] = "/tmp/dk_systemd_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out.log";
    const pid_t pid = dk_test::spawn({"bash", DK_SYSTEMD_TEST_SCRIPT, DK_SOURCE_DIR, DK_WORK_PARENT}, out, out);
    ASSERT_GT(pid, 0);
    const int status = dk_test::wait_exit(pid, kLimitMs);
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    std::filesystem::remove_all(dir);
    const std::string log = text.str();
    // The script's own lines (the note on credentials among them) belong in the test's output.
    std::cout << log;
    if (status == kSkipped) {
        const size_t at = log.rfind("SKIP: ");
        GTEST_SKIP() << (at == std::string::npos ? log : log.substr(at + 6));
    }
    EXPECT_EQ(status, 0) << log;
}

}  // namespace
