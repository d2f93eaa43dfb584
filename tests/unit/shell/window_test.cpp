// A window as the application handle finds it, on the engine with the window-less backend:
// requests reach the window's backend on the main thread, queries run there alone, a close
// goes through the window-event handler, and a window that is gone takes nothing more.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/windowless_shell.hpp"

namespace orvik::shell {
namespace {

using testing::WindowlessShell;
using Call = WindowlessShell::WindowCall;

TEST(EngineWindow, RequestsReachTheBackendOnTheMainThreadAndQueriesAnswerThere) {
    auto engine = WindowlessShell::make();
    ASSERT_TRUE(engine->start());
    const AppHandle app = engine->handle();

    std::thread([app] {
        auto w = app.get_window("main");
        ASSERT_TRUE(w);
        EXPECT_EQ(w->is_visible().error().render(), "window queries run on the main thread");
        EXPECT_EQ(w->url().error().render(), "window queries run on the main thread");
        ASSERT_TRUE(w->hide());
        ASSERT_TRUE(w->navigate("about.html"));
        ASSERT_TRUE(w->navigate("http://127.0.0.1:4321/projects"));
        ASSERT_TRUE(w->show());
        ASSERT_TRUE(w->unminimize());
        ASSERT_TRUE(w->set_focus());
    }).join();
    EXPECT_TRUE(engine->window_calls.empty());
    EXPECT_EQ(engine->run_queued(), 6u);
    const std::vector<Call> requested = {
        {"main", "hide", ""},
        {"main", "load", "orvik://localhost/about.html"},  // an application page, under the embedded scheme
        {"main", "load", "http://127.0.0.1:4321/projects"},
        {"main", "show", ""},
        {"main", "unminimize", ""},
        {"main", "focus", ""},
    };
    EXPECT_EQ(engine->window_calls, requested);

    // On the main thread the queries answer from the window.
    const Window w = *app.get_window("main");
    EXPECT_EQ(w.is_visible().value(), true);
    ASSERT_TRUE(w.hide());
    EXPECT_EQ(w.is_visible().value(), false);
    EXPECT_EQ(w.is_maximized().value(), engine->ctx.config.windows[0].maximized);
    EXPECT_EQ(w.title().value(), engine->ctx.config.windows[0].title);
    EXPECT_EQ(w.url().value(), "http://127.0.0.1:4321/projects");
    std::optional<Result<std::string>> evaluated;
    w.evaluate("return 1;", [&](Result<std::string> r) { evaluated = std::move(r); });
    ASSERT_TRUE(evaluated);
    EXPECT_EQ(evaluated->error().render(), "no page runs script without a window system");
    std::optional<Status> pictured;
    w.snapshot("/tmp/page.png", [&](Status s) { pictured = std::move(s); });
    ASSERT_TRUE(pictured);
    EXPECT_FALSE(*pictured);
    EXPECT_EQ(engine->window_calls.back(), (Call{"main", "snapshot", "/tmp/page.png"}));
    EXPECT_EQ(engine->window_calls[engine->window_calls.size() - 2], (Call{"main", "evaluate", "return 1;"}));
}

TEST(EngineWindow, CloseGoesThroughTheWindowEventHandler) {
    std::vector<std::string> events;
    bool refuse = true;
    ShellOptions options;
    options.on_window_event = [&](const AppHandle&, WindowEvent& ev) {
        events.push_back(ev.label);
        if (refuse) ev.prevent_close();
    };
    auto engine = WindowlessShell::make(std::move(options));
    ASSERT_TRUE(engine->start());
    const Window w = *engine->handle().get_window("main");

    ASSERT_TRUE(w.close());
    EXPECT_EQ(events, std::vector<std::string>{"main"});
    ASSERT_TRUE(engine->find_window("main"));
    EXPECT_EQ(engine->loop_ends, 0);

    // Let through, the window goes; the last window gone is an exit request with 0.
    refuse = false;
    ASSERT_TRUE(w.close());
    EXPECT_EQ(events.size(), 2u);
    EXPECT_FALSE(engine->find_window("main"));
    EXPECT_EQ(engine->exit_code, 0);
    EXPECT_EQ(engine->loop_ends, 1);

    // A window that is gone takes no request; its queries say so.
    engine->window_calls.clear();
    ASSERT_TRUE(w.show());
    EXPECT_TRUE(engine->window_calls.empty());
    EXPECT_EQ(w.is_visible().error().render(), "no window main");
    // Once the shell has ended, nothing is taken at all.
    engine->alive = false;
    EXPECT_EQ(w.show().error().render(), "the window shell has ended");
    EXPECT_EQ(w.title().error().render(), "the window shell has ended");
    engine->drop_handlers();
}

TEST(EngineWindow, DestroyingTheWindowsAsksNoHandler) {
    int events = 0;
    ShellOptions options;
    options.on_window_event = [&](const AppHandle&, WindowEvent&) { ++events; };
    auto engine = WindowlessShell::make(std::move(options));
    ASSERT_TRUE(engine->start());
    engine->open("side", "orvik://localhost/index.html");

    engine->destroy_windows();
    EXPECT_EQ(engine->window_calls, (std::vector<Call>{{"main", "destroy", ""}, {"side", "destroy", ""}}));
    EXPECT_TRUE(engine->windows.empty());
    EXPECT_EQ(events, 0);
    EXPECT_EQ(engine->loop_ends, 0);
    engine->drop_handlers();
}

}  // namespace
}  // namespace orvik::shell
