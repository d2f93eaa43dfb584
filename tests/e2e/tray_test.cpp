// The program's tray icon and the desktop's tray (the status-notifier watcher on the session
// bus): the icon reaches a tray that comes after the program, and one that replaces the tray
// it had registered with; the tray's quit still ends the program in order afterwards.

#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/display.hpp"
#include "support/program.hpp"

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
    ASSERT_TRUE(p.wait_log({"tray created"})) << p.log_text();
    ASSERT_TRUE(p.wait_log({"Qorlan ready \u2014 navigating main window to Qorlan"})) << p.log_text();

    // The tray starts: the icon registers with it.
    ASSERT_TRUE(p.start_tray());
    auto labels = p.tray().menu_labels(p.pid(), kStepLimit);
    EXPECT_TRUE(has_quit(labels)) << (labels ? "no quit item" : labels.error().render()) << "\n" << p.log_text();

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

}  // namespace
}  // namespace orvik::testing
