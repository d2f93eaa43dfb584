// The real program under a display: it opens its main window maximized with the splash page.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include "support/display.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;

namespace {

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new orvik::testing::XvfbEnvironment);

TEST(Program, ShowsTheSplashWindowMaximized) {
    orvik::testing::TempDir home;
    auto child = orvik::testing::Child::spawn({orvik::testing::test_program().string()},
                                              {{"HOME", home.path().string()},
                                               {"XDG_DATA_HOME", (home.path() / "data").string()},
                                               {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                                               {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                               {"ORVIK_PID_FILE", (home.path() / "orvik-desktop.pid").string()},
                                               // The window stays on the splash page: the Qorlan server never answers.
                                               {"ORVIK_STANDIN_QORLAN_MODE", "never-listen"}});
    // No ORVIK_LOG: the shell's debug lines ("window state", "page loaded") pass the default filter.
    ASSERT_TRUE(child) << child.error().render();

    ASSERT_TRUE(child->wait_for_line({"orvik-desktop starting"}, 60s));
    // The tests' builds carry the development release key, and say so.
    EXPECT_TRUE(child->wait_for_line({"ERROR", "this build carries the development release key"}, 60s))
        << ::testing::PrintToString(child->lines());
    auto state = child->wait_for_line({"window state", "window=main", "maximized=true"}, 60s);
    ASSERT_TRUE(state) << ::testing::PrintToString(child->lines());
    auto loaded = child->wait_for_line({"page loaded", "uri=orvik://localhost/index.html"}, 60s);
    ASSERT_TRUE(loaded) << ::testing::PrintToString(child->lines());

    // The screen shows the page: wait until a picture of it has the page's colours and text.
    auto png = orvik::testing::artefact_dir() / "program-splash.png";
    auto deadline = std::chrono::steady_clock::now() + 60s;
    std::size_t colours = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::filesystem::remove(png);
        auto shot = orvik::testing::Child::spawn({"/usr/bin/import", "-window", "root", png.string()});
        ASSERT_TRUE(shot) << shot.error().render();
        shot->wait(60s);
        if (auto stats = orvik::testing::picture_stats(png)) {
            colours = stats->distinct_colours;
            if (colours > 16) break;
        }
        child->wait_for_line({"\x01never"}, 500ms);  // keeps draining the program's output meanwhile
    }
    EXPECT_GT(colours, 16u) << png;

    // Still running: nothing on screen made it exit.
    int status = 0;
    EXPECT_EQ(::waitpid(child->pid(), &status, WNOHANG), 0);
    const pid_t group = child->pid();  // the program leads its own process group
    child->stop(10s);
    ::killpg(group, SIGKILL);  // the Qorlan server it started, in that group
}

}  // namespace
