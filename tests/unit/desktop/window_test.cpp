// What the desktop does to its main window, on the window shell's engine with the window-less
// backend, which records what each window is asked: a close hides the window while the
// desktop shows the tray (else it asks to quit), the tray's "show" brings the window back, and
// the start-up sends it to the Qorlan server once the server's origin is trusted.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/frame.hpp"
#include "desktop/quit.hpp"
#include "desktop/startup.hpp"
#include "desktop/testing.hpp"
#include "support/windowless_shell.hpp"

namespace orvik::desktop {
namespace {

using testing::WindowlessShell;
using Call = WindowlessShell::WindowCall;

constexpr const char* kSplashPage = "orvik://localhost/index.html";

class DesktopWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // The quit handshake's exit is recorded, not made.
        quit::reset();
        exit_requests = 0;
        quit::Hooks hooks;
        hooks.request_exit = [this](const AppHandle&) { ++exit_requests; };
        quit::set_hooks(std::move(hooks));
        shell::ShellOptions options;
        options.on_window_event = on_window_event;
        engine = WindowlessShell::make(std::move(options));
        ASSERT_TRUE(engine->start());
        ASSERT_TRUE(engine->find_window(kMainWindow));
    }
    void TearDown() override {
        engine->drop_handlers();
        quit::reset();
    }

    shell::Window main_window() const { return *engine->handle().get_window(kMainWindow); }
    bool visible() const { return main_window().is_visible().value(); }

    std::shared_ptr<WindowlessShell> engine;
    int exit_requests = 0;
};

TEST_F(DesktopWindow, ClosingHidesTheWindowOnlyWhileTheDesktopShowsTheTray) {
    struct Case {
        const char* name;
        bool tray_built;
        bool desktop_shows_trays;
        std::vector<Call> calls;
        bool visible;
        int exit_requests;
    };
    const std::vector<Case> cases = {
        {"tray shown: hidden", true, true, {{"main", "close", ""}, {"main", "hide", ""}}, false, 0},
        {"tray built, not shown: quit asked", true, false, {{"main", "close", ""}}, true, 1},
        {"no tray: quit asked", false, true, {{"main", "close", ""}}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const AppHandle app = engine->handle();
        if (c.tray_built) ASSERT_TRUE(build_tray(app));
        engine->desktop_shows_trays = c.desktop_shows_trays;
        ASSERT_TRUE(visible());

        // The close button's request, as the window backend hands it to the handler.
        ASSERT_TRUE(main_window().close());
        EXPECT_EQ(engine->window_calls, c.calls);
        // The handler refused the close: the window is still there, hidden or not.
        ASSERT_TRUE(engine->find_window(kMainWindow));
        EXPECT_EQ(visible(), c.visible);
        EXPECT_EQ(exit_requests, c.exit_requests);
    }
}

TEST_F(DesktopWindow, TheTraysShowBringsTheHiddenWindowBack) {
    const AppHandle app = engine->handle();
    ASSERT_TRUE(build_tray(app));
    engine->desktop_shows_trays = true;
    ASSERT_TRUE(main_window().close());
    ASSERT_FALSE(visible());
    engine->window_calls.clear();

    ASSERT_EQ(engine->trays.size(), 1u);
    engine->trays[0].on_menu_event(app, "show");
    const std::vector<Call> shown = {{"main", "show", ""}, {"main", "unminimize", ""}, {"main", "focus", ""}};
    EXPECT_EQ(engine->window_calls, shown);
    EXPECT_TRUE(visible());
    EXPECT_EQ(exit_requests, 0);
}

TEST_F(DesktopWindow, StartUpSendsTheMainWindowToQorlanTrustingOnlyItsOrigin) {
    struct Case {
        const char* url;
        bool navigated;
    };
    const Case cases[] = {
        {"http://127.0.0.1:41234/", true},
        {"file:///srv/qorlan/index.html", false},  // no host: not trusted, so not shown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        TearDown();
        SetUp();
        // From the start-up task's thread: the work waits for the main thread.
        std::thread([app = engine->handle(), url = std::string(c.url)] {
            startup::navigate_main_window(app, url);
        }).join();
        EXPECT_TRUE(engine->window_calls.empty());
        EXPECT_EQ(engine->run_queued(), 1u);

        if (c.navigated) {
            EXPECT_EQ(engine->window_calls, (std::vector<Call>{{"main", "load", c.url}}));
            EXPECT_EQ(main_window().url().value(), c.url);
            EXPECT_EQ(engine->trusted_origin, shell::origin_of(c.url));
        } else {
            EXPECT_TRUE(engine->window_calls.empty());
            EXPECT_EQ(main_window().url().value(), kSplashPage);
            EXPECT_FALSE(engine->trusted_origin);
        }
    }
}

// Once the exit has begun, the window stays where it is: a page load would start the web
// engine's processes, which the exit's SIGTERM to the group would end as they start.
TEST_F(DesktopWindow, StartUpLeavesTheWindowAloneOnceTheExitHasBegun) {
    std::thread([app = engine->handle()] { startup::navigate_main_window(app, "http://127.0.0.1:41234/"); }).join();
    lifecycle::mark_exit_begun();
    EXPECT_EQ(engine->run_queued(), 1u);
    lifecycle::reset_exit_for_tests();
    EXPECT_TRUE(engine->window_calls.empty());
    EXPECT_EQ(main_window().url().value(), kSplashPage);
    EXPECT_FALSE(engine->trusted_origin);
}

}  // namespace
}  // namespace orvik::desktop
