// A relaunch: the new instance starts while the old one, its parent, is still ending. The new
// instance waits for it to be gone and then sweeps its group, so nothing the old run started
// outlives it. Real processes: a shell stands in for the old instance, this test program (run
// again as the role below) for the new one.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/lifecycle.hpp"
#include "support/display.hpp"
#include "support/test_env.hpp"

namespace orvik::lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set to the pid file's path when this program runs as the new instance.
constexpr const char* kRoleEnv = "ORVIK_TEST_LIFECYCLE_ROLE";

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The new instance's start, when this program is run as it.
TEST(Role, NewInstance) {
    const char* pid_file = std::getenv(kRoleEnv);
    if (!pid_file) GTEST_SKIP() << "runs only as the new instance of Relaunch tests";
    install(pid_file);
    std::fprintf(stderr, "new instance done\n");
    std::fflush(stderr);
}

TEST(Relaunch, NewInstanceWaitsForItsParentThenSweepsItsGroup) {
    testing::TempDir tmp;
    const fs::path pid_file = tmp.path() / "orvik-desktop.pid";
    const fs::path out = tmp.path() / "new-instance.log";
    const fs::path sleeper = tmp.path() / "sleeper";
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);

    // The old instance: leads its own group, has a child in it, records itself, starts its
    // successor and ends a moment later, as a relaunch does.
    const std::string script =
        "sleep 1000 & echo $! > \"$SLEEPER\"\n"
        "printf '{\"pid\":%d,\"pgid\":%d,\"started_at_unix_secs\":0}' $$ $$ > \"$PID_FILE\"\n"
        "\"$SELF\" --gtest_filter=Role.NewInstance > \"$OUT\" 2>&1 &\n"
        "sleep 1\n"
        "exit 0\n";
    auto old = testing::Child::spawn({"/usr/bin/setsid", "/bin/sh", "-c", script}, {{"SLEEPER", sleeper.string()},
                                                                                    {"PID_FILE", pid_file.string()},
                                                                                    {"SELF", self.string()},
                                                                                    {"OUT", out.string()},
                                                                                    {kRoleEnv, pid_file.string()}});
    ASSERT_TRUE(old) << old.error().render();
    const pid_t old_pid = old->pid();

    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (read(out).find("new instance done") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    old->wait(60s);
    const std::string log = read(out);
    ASSERT_NE(log.find("new instance done"), std::string::npos) << log;
    EXPECT_EQ(log.find("appears alive"), std::string::npos) << log;
    EXPECT_NE(log.find("swept stale sidecar process group from previous Orvik.app crash pgid=" +
                       std::to_string(old_pid) + " killed_ok=true"),
              std::string::npos)
        << log;

    const pid_t child = std::atoi(read(sleeper).c_str());
    ASSERT_GT(child, 0);
    bool gone = false;
    for (auto until = std::chrono::steady_clock::now() + 60s; !gone && std::chrono::steady_clock::now() < until;) {
        gone = !testing::process_alive(child);
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "the old instance's child " << child << " still runs";

    // The new instance recorded itself in place of the old one.
    auto entry = parse_entry(read(pid_file));
    ASSERT_TRUE(entry) << read(pid_file);
    EXPECT_NE(entry->pid, old_pid);
    EXPECT_EQ(entry->pgid, entry->pid);
}

}  // namespace
}  // namespace orvik::lifecycle
