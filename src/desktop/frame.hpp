#pragma once
// The program's outer frame: `run` sets up logging and the process group, builds the window
// shell with the program's handlers and hands the main thread to its event loop. Closing the
// main window hides it (or quits, when no tray shows the program); every exit request, and
// the loss of the display, becomes the orderly exit.

#include <filesystem>
#include <optional>

#include "config/manifest.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "shell/app_handle.hpp"
#include "shell/shell.hpp"

namespace orvik::desktop {

// The label of the program's only window.
inline constexpr std::string_view kMainWindow = "main";

// What the tests' builds of the program change in a run; the program itself passes none.
struct RunOptions {
    // The pid file instead of lifecycle::kPidFilePath, so that runs side by side stay apart.
    std::optional<std::filesystem::path> pid_file;
    // How long the Qorlan server may take to answer instead of the machine supervisor's own
    // limit, for a server made never to answer.
    std::optional<async::Duration> qorlan_ready_within;
};

// Does not return: the process ends from inside the event loop. `make_context` builds the
// application context: the compiled-in manifest for the program; the tests' build of an older
// release changes its version and update service.
[[noreturn]] void run(shell::AppContext (*make_context)() = orvik::run::inner, RunOptions options = {});

// The window shell's facilities and the program's handlers, as run hands them to the shell:
// the link-opening and updater facilities' commands, the command dispatcher, the set-up hook
// and the window and run event handlers.
shell::ShellOptions shell_options(const RunOptions& options = {});

// A close request hides the window instead while the desktop shows the tray icon, through
// which it comes back; without a tray shown it asks to quit, as the tray's quit does.
void on_window_event(const AppHandle& app, shell::WindowEvent& event);
// Every exit request except the exit task's own last one is refused and becomes request_exit.
void on_run_event(const AppHandle& app, shell::RunEvent& event);
// Whether a relaunch asked for on the main thread must pass through the orderly exit first:
// when this run holds no pid file, the next run could not find the children this one leaves.
bool relaunch_after_exit(const AppHandle& app);
// Shows, unminimises and focuses the main window. Any thread; failures are ignored.
void show_main_window(const AppHandle& app);

// The set-up hook, run once on the main thread when the event loop starts: registers the
// machine supervisor and the start-up error, builds the tray, spawns the start-up task.
Status setup(const AppHandle& app, const RunOptions& options = {});
// The tray icon with its menu ("show", a separator, "quit"), as the set-up step builds it.
// Error: the configuration has no default window icon, or the shell cannot build the icon.
Status build_tray(const AppHandle& app);
// The tray menu's handler: "show" brings the main window back, "quit" asks before quitting.
void on_tray_menu_event(const AppHandle& app, const std::string& item_id);

}  // namespace orvik::desktop
