#pragma once
// The window shell's engine with a backend that has no window system: its windows are bare
// records, the scripts it is asked to run in pages are kept in order, and work queued for
// the main thread waits until run_queued(). The thread that makes it is the main thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/manifest.hpp"
#include "core/json.hpp"
#include "shell/core.hpp"

namespace orvik::testing {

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
    int loop_ends = 0;

    // A window with this label showing the page at `url` (committed).
    shell::WindowPage& open(const std::string& label, const std::string& url);
    // An invocation from the page of the window with this label, as the backend hands it
    // over; the answer given before dispatch returned (else the error "no answer").
    shell::Answer invoke(const std::string& label, std::string command, json::Value args = json::Value::object());
    // Runs the work queued for the main thread so far; how many items ran.
    std::size_t run_queued();

    void queue_on_main(std::function<void()> fn) override;
    Status create_window(const shell::WindowConfig& config) override;
    void destroy_windows() override { windows.clear(); }
    void run_script(shell::WindowPage& window, const std::string& script) override {
        scripts.push_back({window.label, script});
    }
    void end_loop() override { ++loop_ends; }
    Status create_tray(shell::TrayOptions) override { return fail("no tray without a window system"); }

private:
    std::mutex queue_mutex_;
    std::vector<std::function<void()>> queued_;
};

}  // namespace orvik::testing
