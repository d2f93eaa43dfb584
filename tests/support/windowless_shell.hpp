#pragma once
// The window shell's engine with a backend that has no window system: its windows are
// records of what they were asked, whose queries answer from the state those requests leave;
// the scripts it is asked to run in pages are kept in order, and work queued for the main
// thread waits until run_queued(). The thread that makes it is the main thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/manifest.hpp"
#include "core/json.hpp"
#include "shell/core.hpp"

namespace orvik::testing {

class WindowlessShell;

// A window of the window-less backend. It starts as its configuration says (visible,
// maximised, title); show and hide change what is_visible answers, a load commits the new
// page at once, and a close asks the window-event handler and, let through, destroys it.
// Script evaluation and snapshots fail: there is no page to run them in.
struct WindowlessWindow final : shell::WindowPage {
    WindowlessWindow(WindowlessShell& shell, const shell::WindowConfig& config);

    WindowlessShell& shell;
    bool visible;
    bool maximized;
    std::string title_text;

    void show() override;
    void hide() override;
    void unminimize() override;
    void focus() override;
    void load(const std::string& url) override;
    void request_close() override;
    bool is_visible() const override { return visible; }
    bool is_maximized() const override { return maximized; }
    std::string title() const override { return title_text; }
    void run_script(const std::string& script) override;
    void evaluate(std::string body, std::function<void(Result<std::string>)> done) override;
    void snapshot(std::filesystem::path png, std::function<void(Status)> done) override;
    void destroy() override;
};

class WindowlessShell final : public shell::ShellCore {
public:
    using ShellCore::ShellCore;

    // Built from `context` (the program's manifest unless given) with the data and cache
    // directories of the calling test; not started.
    static std::shared_ptr<WindowlessShell> make(shell::ShellOptions options = {},
                                                 shell::AppContext context = run::inner());

    struct Script {
        std::string window;
        std::string script;
        bool operator==(const Script&) const = default;
    };
    // The scripts run in pages so far, in order.
    std::vector<Script> scripts;
    // What the windows were asked so far, in order: the operation ("show", "hide",
    // "unminimize", "focus", "load", "close", "evaluate", "snapshot", "destroy") with its
    // argument (the address loaded, the script evaluated, the picture's path).
    struct WindowCall {
        std::string window;
        std::string call;
        std::string arg;
        bool operator==(const WindowCall&) const = default;
        friend void PrintTo(const WindowCall& c, std::ostream* os) {
            *os << c.window << ' ' << c.call;
            if (!c.arg.empty()) *os << ' ' << c.arg;
        }
    };
    std::vector<WindowCall> window_calls;
    int loop_ends = 0;
    // The trays built so far; tray_shown() is true once one is built and the desktop shows it.
    std::vector<shell::TrayOptions> trays;
    bool desktop_shows_trays = false;

    // A window with this label showing the page at `url` (committed).
    WindowlessWindow& open(const std::string& label, const std::string& url);
    // An invocation from the page of the window with this label, as the backend hands it
    // over; the answer given before dispatch returned (else the error "no answer").
    shell::Answer invoke(const std::string& label, std::string command, json::Value args = json::Value::object());
    // Runs the work queued for the main thread so far; how many items ran.
    std::size_t run_queued();

    void queue_on_main(std::function<void()> fn) override;
    Status create_window(const shell::WindowConfig& config) override;
    void end_loop() override { ++loop_ends; }
    Status create_tray(shell::TrayOptions options) override;
    bool tray_shown() override { return desktop_shows_trays && !trays.empty(); }

private:
    // A window made from `config`, showing the page at `url` (committed).
    WindowlessWindow& add(const shell::WindowConfig& config, const std::string& url);

    std::mutex queue_mutex_;
    std::vector<std::function<void()>> queued_;
};

}  // namespace orvik::testing
