#pragma once
// The window shell's engine, free of any window system: the module table, the run's key and
// trusted origin, the order an invocation is dispatched in, the built-in event.*, process.*
// and app.* commands, the pages' listener sets, and what the application handle's methods
// reach. A backend derives from it and supplies the windows, the main loop and the tray: the
// GTK 3 and WebKitGTK 4.1 one (shell_gtk/) in the program, a window-less one in the tests.
//
// Everything here runs on the main thread (the thread that built the engine) unless it says
// otherwise.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "shell/acl.hpp"
#include "shell/app_context.hpp"
#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"
#include "shell/path_service.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"

namespace orvik::shell {

// The log target of the window shell, its backend included.
inline constexpr std::string_view kShellLogTarget = "orvik_desktop_lib::shell";

// The address a window opens for a configured or requested `url`: an application page (an
// asset path) under the embedded scheme, or the absolute address as it is.
std::string start_url(const std::string& url);

// One window as the engine knows it: its label, the address of the page it shows (the caller
// of that page's invocations) and that page's event listeners, and what the backend that made
// it does to it. A backend derives its windows from this and implements the operations, all
// on the main thread; the engine reaches the window through them alone.
struct WindowPage {
    explicit WindowPage(std::string label) : label(std::move(label)) {}
    virtual ~WindowPage() = default;
    WindowPage(const WindowPage&) = delete;
    WindowPage& operator=(const WindowPage&) = delete;

    std::string label;
    std::string committed_url;                                             // empty until the first page commits
    std::map<std::string, std::set<std::int64_t>, std::less<>> listeners;  // event → page handler ids

    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void unminimize() = 0;
    // Raises the window and gives it the focus.
    virtual void focus() = 0;
    // Starts loading the absolute address `url`; the page commits later (page_committed).
    virtual void load(const std::string& url) = 0;
    // Asks the window to close, as its close button does: ShellCore::close_requested decides.
    virtual void request_close() = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_maximized() const = 0;
    virtual std::string title() const = 0;
    // Runs a script in the page, for no answer.
    virtual void run_script(const std::string& script) = 0;
    // Runs `body` as the body of an async function in the page and hands its result (as JSON
    // text) to `done` on the main thread.
    virtual void evaluate(std::string body, std::function<void(Result<std::string>)> done) = 0;
    // Writes a PNG picture of the page's visible area and calls `done` on the main thread.
    virtual void snapshot(std::filesystem::path png, std::function<void(Status)> done) = 0;
    // Takes the window down at once, asking no handler; the engine drops it afterwards.
    virtual void destroy() = 0;
};

class ShellCore : public std::enable_shared_from_this<ShellCore> {
public:
    // Installs the built-in modules and the facilities' commands of `options`. The calling
    // thread becomes the main thread.
    ShellCore(AppContext context, std::shared_ptr<PathService> paths, ShellOptions options);
    virtual ~ShellCore() = default;
    ShellCore(const ShellCore&) = delete;
    ShellCore& operator=(const ShellCore&) = delete;

    AppContext ctx;
    std::shared_ptr<PathService> paths;
    std::shared_ptr<StateRegistry> state = std::make_shared<StateRegistry>();
    ShellOptions opts;
    // Module commands by full name ("event.listen"): the built-in ones and the facilities'.
    std::map<std::string, ModuleCommand, std::less<>> modules;
    const std::thread::id main_thread = std::this_thread::get_id();
    // The run's invocation key, put into the pages' scripts; a message without it is dropped.
    const std::string key;
    std::optional<Origin> trusted_origin;
    std::atomic<bool> alive{true};  // false once the shell has ended; any thread
    // The windows, in the order they were created.
    std::vector<std::unique_ptr<WindowPage>> windows;
    std::optional<int> exit_code;  // set once an exit request was let through
    bool restart_pending = false;
    bool started = false;

    AppHandle handle() { return AppHandle(paths, state, shared_from_this()); }
    // Any thread.
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
    // Runs fn on the main thread while the shell lives: now when already there, else queued.
    // Any thread.
    void on_main(std::function<void(ShellCore&)> fn);

    // Creates the configured windows and runs the set-up hook (once).
    Status start();
    // The first window with this label.
    WindowPage* find_window(std::string_view label);
    // A window the backend has just made, and one it has lost: when the last one goes, that is
    // an exit request with code 0.
    WindowPage& add_window(std::unique_ptr<WindowPage> window);
    void window_destroyed(WindowPage& window);
    // A new document in the window: its listeners belonged to the old one.
    void page_committed(WindowPage& window, std::string url);
    // A request to close the window (its close button, or Window::close): the window-event
    // handler may refuse it. Whether the window may close.
    bool close_requested(WindowPage& window);
    // Destroys every window at once, asking no handler.
    void destroy_windows();

    // An invocation from the page of `window` (the window's top frame, the only frame given
    // the script interface and the run's key): the permission check, then the module table
    // for a module command ("<module>.<command>"), else the program's handler. It is answered
    // through its reply, now or later.
    void dispatch(WindowPage& window, Invocation& inv);
    // Hands an event to every page that listens for it.
    void emit_to_pages(std::string_view event, const json::Value& payload);
    // An exit request: the run-event handler may refuse it; else the loop ends with its code.
    void exit_requested(int code);
    // A relaunch asked for on the main thread: relaunch_now(), unless the program's
    // relaunch_after_exit says the exit must run first; then an exit request, and the
    // relaunch is made when the loop ends.
    void relaunch();
    // Destroys the windows, starts a new instance of the program and ends this process.
    [[noreturn]] void relaunch_now();
    // The event loop has ended: makes the restart asked for meanwhile (a new instance
    // starts, and the code is then 0) and gives the code to exit with.
    int finish_run();
    // The tray, on the main thread only.
    Status build_tray(TrayOptions options);
    // Lets go of the handlers and shared state, which may hold application handles (and so
    // this engine), once the backend has torn its windows down.
    void drop_handlers();

    // The backend.

    // Queues fn to run on the main thread behind the work queued before it (first in, first
    // out). Any thread.
    virtual void queue_on_main(std::function<void()> fn) = 0;
    // Makes a window from its configuration and adds it (add_window).
    virtual Status create_window(const WindowConfig& config) = 0;
    // Ends the event loop when it runs.
    virtual void end_loop() = 0;
    // Builds a tray icon with its menu and keeps it for the rest of the run.
    virtual Status create_tray(TrayOptions options) = 0;
    // Whether one of those tray icons is shown on the desktop now.
    virtual bool tray_shown() { return false; }

private:
    void install_builtin_modules();
};

}  // namespace orvik::shell
