// The window shell's guards around GTK: calls from other threads are refused or queued to the
// main thread, and calls through handles that outlive the shell do nothing and say so.

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <thread>

#include "shell/shell.hpp"
#include "support/display.hpp"
#include "support/shell_harness.hpp"

namespace shell = orvik::shell;
using orvik::AppHandle;
using namespace std::chrono_literals;

namespace {

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new orvik::testing::XvfbEnvironment);

constexpr auto kTimeout = orvik::testing::kUiTimeout;

// Runs `fn` on a thread of its own and waits for it.
template <class F>
void on_other_thread(F fn) {
    std::thread t(std::move(fn));
    t.join();
}

// Pumps the main loop until everything queued to the main thread before this call has run.
bool drain_main_queue(const AppHandle& app) {
    std::atomic<bool> reached{false};
    on_other_thread([&] { app.run_on_main_thread([&] { reached = true; }); });
    return orvik::testing::pump_until([&] { return reached.load(); }, kTimeout);
}

TEST(ShellGuards, CallsFromOtherThreadsAreRefusedOrQueuedToTheMainThread) {
    auto h = orvik::testing::ShellHarness::start({});
    ASSERT_TRUE(h) << h.error().render();
    const AppHandle& app = (*h)->app();
    const shell::Window window = (*h)->main_window();
    ASSERT_TRUE(window.show());
    ASSERT_TRUE(drain_main_queue(app));
    ASSERT_TRUE(window.is_visible().value_or(false));

    std::thread::id ran_on;
    on_other_thread([&] {
        EXPECT_FALSE(app.on_main_thread());
        // Queries and the tray need the main thread: refused, not run here.
        EXPECT_EQ(window.is_visible().error().render(), "window queries run on the main thread");
        EXPECT_EQ(window.title().error().render(), "window queries run on the main thread");
        EXPECT_EQ(window.url().error().render(), "window queries run on the main thread");
        EXPECT_EQ(app.build_tray({}).error().render(), "the tray is built on the main thread");
        // Requests are queued to the main thread, in order.
        EXPECT_TRUE(window.hide());
        app.run_on_main_thread([&] { ran_on = std::this_thread::get_id(); });
    });
    ASSERT_TRUE(orvik::testing::pump_until([&] { return ran_on != std::thread::id(); }, kTimeout));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_FALSE(window.is_visible().value_or(true));  // the queued hide ran before the work queued after it

    on_other_thread([&] { EXPECT_TRUE(window.show()); });
    ASSERT_TRUE(drain_main_queue(app));
    EXPECT_TRUE(window.is_visible().value_or(false));
}

TEST(ShellGuards, HandlesThatOutliveTheShellDoNothing) {
    std::optional<AppHandle> app;
    std::optional<shell::Window> window;
    {
        auto h = orvik::testing::ShellHarness::start({});
        ASSERT_TRUE(h) << h.error().render();
        app.emplace((*h)->app());
        window.emplace((*h)->main_window());
        ASSERT_TRUE(window->show());
    }

    std::atomic<int> ran{0};
    auto check = [&] {
        EXPECT_EQ(window->show().error().render(), "the window shell has ended");
        EXPECT_EQ(window->navigate("about:blank").error().render(), "the window shell has ended");
        EXPECT_EQ(window->is_visible().error().render(), "the window shell has ended");
        EXPECT_EQ(app->emit("state_changed", {{"x", 1}}).error().render(), "the window shell is not running");
        EXPECT_EQ(app->build_tray({}).error().render(), "the window shell is not running");
        EXPECT_FALSE(app->get_window("main"));
        app->run_on_main_thread([&] { ++ran; });
        app->request_exit(0);
    };
    check();                 // on the thread that ran the shell
    on_other_thread(check);  // and from another one
    // Whatever was queued is dropped when the main context runs again.
    for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
