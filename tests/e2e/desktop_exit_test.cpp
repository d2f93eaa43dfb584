// The real program under a display, as a user drives it: the tray's menu, "Quit Orvik" for
// an orderly exit, and a SIGKILL whose leftovers the next start sweeps.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/lifecycle.hpp"
#include "support/display.hpp"
#include "support/program.hpp"

extern char** environ;

namespace orvik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A long sleep placed in process group `pgid`: it stands in for a child the program started.
pid_t sleeper_in_group(pid_t pgid) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, pgid);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const char* argv[] = {"/bin/sleep", "1000", nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], nullptr, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// Whether our child `pid` still runs (a zombie is reaped and counts as gone).
bool child_running(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

bool wait_child_gone(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (child_running(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(DesktopExit, TrayQuitEndsTheProgramInOrder) {
    auto h = ProgramHarness::create();
    ASSERT_TRUE(h) << h.error().render();
    ProgramHarness& p = **h;
    ASSERT_TRUE(p.launch());
    ASSERT_TRUE(p.wait_log({"orvik-desktop starting"}));

    auto labels = p.tray().menu_labels(p.pid(), kStepLimit);
    ASSERT_TRUE(labels) << labels.error().render() << "\n" << p.log_text();
    EXPECT_EQ(*labels, (std::vector<std::string>{"Show Orvik", "Quit Orvik"}));

    // The pid file names this run and its own process group.
    auto entry = lifecycle::parse_entry(read(p.pid_file()));
    ASSERT_TRUE(entry) << read(p.pid_file());
    EXPECT_EQ(entry->pid, p.pid());
    EXPECT_EQ(entry->pgid, p.pid());
    EXPECT_EQ(fs::status(p.pid_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Something else in the program's group gets the exit's SIGTERM; the program does not end on it.
    const pid_t other = sleeper_in_group(p.pid());
    ASSERT_GT(other, 0);

    ASSERT_TRUE(p.tray().click(p.pid(), "Quit Orvik", kStepLimit));
    auto status = p.wait_exit();
    ASSERT_TRUE(status) << p.log_text();
    EXPECT_TRUE(WIFEXITED(*status)) << *status << "\n" << p.log_text();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << p.log_text();
    EXPECT_FALSE(fs::exists(p.pid_file()));
    EXPECT_TRUE(p.wait_log({"stopping all projects", "count=0"}));
    EXPECT_TRUE(p.wait_log({"machine supervisor stopped"}));
    EXPECT_TRUE(wait_child_gone(other, kStepLimit));
    auto left = p.survivors();
    EXPECT_TRUE(left.empty()) << describe(left);
}

// Told to stop by a signal (kill, Ctrl-C in the terminal, the end of the desktop session),
// the program stops its children and ends as the tray's quit ends it; a second signal during
// that exit changes nothing.
TEST(DesktopExit, StopSignalsEndTheProgramInOrder) {
    auto h = ProgramHarness::create();
    ASSERT_TRUE(h) << h.error().render();
    ProgramHarness& p = **h;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::sigabbrev_np(sig));
        const std::size_t from = p.log_size();
        ASSERT_TRUE(p.launch());
        auto qorlan = p.qorlan();
        ASSERT_TRUE(qorlan) << qorlan.error().render() << "\n" << p.log_text();
        ASSERT_EQ(::kill(p.pid(), sig), 0);
        ASSERT_TRUE(p.wait_log({"stop signal received", std::string("signal=SIG") + ::sigabbrev_np(sig)}, from))
            << p.log_text();
        if (sig == SIGTERM) (void)::kill(p.pid(), SIGINT);
        auto status = p.wait_exit();
        ASSERT_TRUE(status) << p.log_text();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << p.log_text();
        EXPECT_TRUE(p.wait_log({"stopping Qorlan server"}, from)) << p.log_text();
        EXPECT_TRUE(p.wait_log({"machine supervisor stopped"}, from)) << p.log_text();
        EXPECT_FALSE(fs::exists(p.pid_file()));
        auto left = p.survivors();
        EXPECT_TRUE(left.empty()) << describe(left);
    }
}

TEST(DesktopExit, NextStartSweepsWhatAKilledRunLeft) {
    auto h = ProgramHarness::create();
    ASSERT_TRUE(h) << h.error().render();
    ProgramHarness& p = **h;
    ASSERT_TRUE(p.launch());
    ASSERT_TRUE(p.tray().menu_labels(p.pid(), kStepLimit));
    const pid_t first = p.pid();
    const pid_t orphan = sleeper_in_group(first);
    ASSERT_GT(orphan, 0);

    p.kill_program();
    ASSERT_TRUE(fs::exists(p.pid_file()));
    ASSERT_TRUE(child_running(orphan));

    const std::size_t from = p.log_size();
    ASSERT_TRUE(p.launch());
    auto swept = p.wait_log({"swept stale sidecar process group from previous Orvik.app crash",
                             "pgid=" + std::to_string(first), "killed_ok=true"},
                            from);
    EXPECT_TRUE(swept) << p.log_text();
    EXPECT_TRUE(wait_child_gone(orphan, kStepLimit));

    // The new run recorded itself and ends in order.
    ASSERT_TRUE(p.tray().menu_labels(p.pid(), kStepLimit));
    auto entry = lifecycle::parse_entry(read(p.pid_file()));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->pid, p.pid());
    ASSERT_TRUE(p.tray().click(p.pid(), "Quit Orvik", kStepLimit));
    auto status = p.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(fs::exists(p.pid_file()));
    auto left = p.survivors();
    EXPECT_TRUE(left.empty()) << describe(left);
}

}  // namespace
}  // namespace orvik::testing
