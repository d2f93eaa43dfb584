#pragma once
// The window shell's interface: the scheme of the embedded pages, the program's handlers the
// shell is built with, and a window as the application handle finds it. The engine behind it
// (shell/core.hpp) is free of GTK; the windows, the run loop and the tray are a backend's,
// which builds and runs the shell: the GTK 3 and WebKitGTK 4.1 one (shell_gtk/) in the
// program. Everything here may be included anywhere.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "shell/app_context.hpp"
#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"

namespace orvik::shell {

struct WindowPage;

// The scheme of the embedded pages; the start page is "<scheme>://localhost/index.html".
inline constexpr std::string_view kAppScheme = "orvik";
inline constexpr std::string_view kAppOrigin = "orvik://localhost";

struct RunEvent {
    enum class Kind { exit_requested };
    Kind kind = Kind::exit_requested;
    int code = 0;  // the request's code; an exit let through ends the loop with this (the handler may set it)
    bool prevented = false;
    void prevent_exit() { prevented = true; }
};

struct WindowEvent {
    enum class Kind { close_requested };
    Kind kind = Kind::close_requested;
    std::string label;
    bool prevented = false;
    void prevent_close() { prevented = true; }
};

// The program's command dispatcher: true when it took the invocation (and answers it, now or
// later from any thread), false when it does not know the name.
using InvokeHandler = std::function<bool(const AppHandle&, Invocation&)>;
// A command of one of the shell's modules; it answers through the invocation's reply.
using ModuleCommand = std::function<void(const AppHandle&, Invocation&)>;

struct ShellOptions {
    InvokeHandler invoke_handler;
    // Called once on the main thread when the loop starts, after the windows exist.
    // An error is fatal.
    std::function<Status(const AppHandle&)> setup;
    std::function<void(const AppHandle&, WindowEvent&)> on_window_event;
    std::function<void(const AppHandle&, RunEvent&)> on_run_event;
    // Called once when the connection to the display is lost, on the thread that found it
    // (the main thread). That thread never returns to the window system afterwards, since
    // every call there could touch the dead display: the handler starts whatever must run
    // before the end on other threads, and one of them ends the process. Without a handler
    // the process ends at once with status 1.
    std::function<void(const AppHandle&)> on_display_lost;
    // Asked when a relaunch is asked for on the main thread, which otherwise relaunches at
    // once: true makes it an exit request (that the run-event handler may turn into an
    // orderly exit) with the relaunch made when the loop ends, as from any other thread.
    std::function<bool(const AppHandle&)> relaunch_after_exit;
    // Module commands of facilities added to the shell ("updater.check" ...), by full name.
    std::vector<std::pair<std::string, ModuleCommand>> module_commands;
};

// A window, found by label. Requests made off the main thread are queued to it and not
// awaited; queries and script evaluation run on the main thread only. Each reaches the window
// through the operations its backend implements (WindowPage, shell/core.hpp).
class Window {
public:
    Window(std::weak_ptr<ShellCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

    const std::string& label() const { return label_; }

    Status show() const;
    Status hide() const;
    Status unminimize() const;
    Status set_focus() const;
    Status navigate(std::string url) const;
    // Asks the window to close, as its close button does (the window-event handler may refuse).
    Status close() const;

    // Main thread only.
    Result<bool> is_visible() const;
    Result<bool> is_maximized() const;
    Result<std::string> title() const;
    Result<std::string> url() const;  // the page's committed address
    // Runs `body` as the body of an async function in the page and hands its result (as
    // JSON text) to `done` on the main thread.
    void evaluate(std::string body, std::function<void(Result<std::string>)> done) const;
    // Writes a PNG picture of the page's visible area and calls `done` on the main thread.
    void snapshot(std::filesystem::path png, std::function<void(Status)> done) const;

private:
    // Runs fn on the main thread with the window, when it is still there.
    Status post(std::function<void(WindowPage&)> fn) const;
    // The window itself; on the main thread only.
    Result<WindowPage*> page() const;

    std::weak_ptr<ShellCore> core_;
    std::string label_;
};

}  // namespace orvik::shell
