// The program's tray icon and the desktop's tray (the status-notifier watcher on the session
// bus): the icon reaches a tray that comes after the program, and one that replaces the tray
// it had registered with; the tray's quit still ends the program in order afterwards. With
// no session bus no tray can show the icon: closing the window then ends the program.

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/display.hpp"
#include "support/program.hpp"
#include "support/x11_windows.hpp"

namespace orvik::testing {
namespace {

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

bool has_quit(const Result<std::vector<std::string>>& labels) {
    return labels && std::find(labels->begin(), labels->end(), "Quit Orvik") != labels->end();
}

TEST(Tray, TheIconReachesATrayThatComesLaterAndOneThatReplacesIt) {
    auto h = ProgramHarness::create();
    ASSERT_TRUE(h) << h.error().render();
    ProgramHarness& p = **h;
    // No tray on the desktop when the program starts.
    p.stop_tray();
    ASSERT_TRUE(p.launch());
    ASSERT_TRUE(p.wait_log({"the desktop has no tray: the tray icon is not shown"})) << p.log_text();
    ASSERT_TRUE(p.wait_log({"Qorlan ready \u2014 navigating main window to Qorlan"})) << p.log_text();

    // The tray starts: the icon registers with it.
    ASSERT_TRUE(p.start_tray());
    auto labels = p.tray().menu_labels(p.pid(), kStepLimit);
    EXPECT_TRUE(has_quit(labels)) << (labels ? "no quit item" : labels.error().render()) << "\n" << p.log_text();
    EXPECT_TRUE(p.wait_log({"tray icon shown in the desktop's tray"})) << p.log_text();

    // The tray restarts: the icon registers with the new one.
    ASSERT_TRUE(p.start_tray());
    labels = p.tray().menu_labels(p.pid(), kStepLimit);
    EXPECT_TRUE(has_quit(labels)) << (labels ? "no quit item" : labels.error().render()) << "\n" << p.log_text();

    ASSERT_TRUE(p.tray().click(p.pid(), "Quit Orvik", kStepLimit)) << p.log_text();
    const auto status = p.wait_exit();
    ASSERT_TRUE(status) << p.log_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const auto left = p.survivors();
    EXPECT_TRUE(left.empty()) << describe(left);
}

TEST(Tray, WithoutASessionBusClosingTheWindowEndsTheProgramInOrder) {
    TempDir nowhere;
    auto h = ProgramHarness::create({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (nowhere.path() / "bus").string()}});
    ASSERT_TRUE(h) << h.error().render();
    ProgramHarness& p = **h;
    ASSERT_TRUE(p.launch());
    ASSERT_TRUE(p.wait_log({"no session bus: the tray icon cannot be shown"})) << p.log_text();
    ASSERT_TRUE(p.wait_log({"Qorlan ready \u2014 navigating main window to Qorlan"})) << p.log_text();
    EXPECT_EQ(p.log_text().find("tray icon shown"), std::string::npos) << p.log_text();

    // The window manager's close button.
    ASSERT_TRUE(close_windows_of(p.pid()));
    const auto status = p.wait_exit();
    ASSERT_TRUE(status) << p.log_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(p.wait_log({"window closed and no tray shows the program: quitting"})) << p.log_text();
    EXPECT_TRUE(p.wait_log({"machine supervisor stopped"})) << p.log_text();
    EXPECT_FALSE(std::filesystem::exists(p.pid_file()));
    const auto left = p.survivors();
    EXPECT_TRUE(left.empty()) << describe(left);
}

}  // namespace
}  // namespace orvik::testing
