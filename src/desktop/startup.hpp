#pragma once
// The start-up task: the one task the set-up step spawns. In order it binds the control
// server, makes the agent follow the pairing record, starts the Qorlan server and moves the
// main window from the splash page to it (or leaves the splash page an error text), then
// starts the agent watchdog. The page learns each step through "state_changed".
//
// Locks: the machine supervisor's mutex twice, for the agent and for the whole Qorlan start
// with its readiness wait; each is released before the next event is sent.

#include <unistd.h>

#include <string>
#include <string_view>

#include "control_server/supervisor_server.hpp"
#include "core/async.hpp"
#include "desktop/state.hpp"
#include "desktop/watchdog.hpp"
#include "shell/app_handle.hpp"

namespace orvik::startup {

// What the splash page shows when the Qorlan bundle is not part of the build.
inline constexpr std::string_view kBundleMissing = "Qorlan UI is missing from this build. Reinstall Orvik Desktop.";
// The prefix of the text the splash page shows when the control server cannot be bound.
inline constexpr std::string_view kControlServerFailed = "Control server failed to start: ";
// The prefix of the text the splash page shows when the Qorlan server does not start.
inline constexpr std::string_view kQorlanFailed = "Qorlan failed to start: ";
// What the splash page shows when the Qorlan server has ended on its own (the window has
// gone back to the splash page and no longer trusts the server's address).
inline constexpr std::string_view kQorlanExited =
    "The Qorlan server has stopped. Restart Orvik Desktop to open the interface again.";

// What the splash page shows when the program runs as root: PostgreSQL refuses to run as
// root, so no project can start, while everything else starts as usual.
inline constexpr std::string_view kRunningAsRoot =
    "Orvik Desktop is running as root, and projects can't run as root (their PostgreSQL refuses to). "
    "Quit Orvik Desktop and start it again as your own user, without sudo.";
// Why each project start fails when the program runs as root.
inline constexpr std::string_view kProjectsRefusedAsRoot = "projects can't run as root: PostgreSQL refuses to";

// Test seams.
struct Options {
    supervisor_server::Limits limits;
    watchdog::Options watchdog;
    bool as_root = ::geteuid() == 0;  // whether the program runs as root
};

// Moves the main window to the Qorlan server at `url` on the main thread, trusting exactly its
// origin first. A missing window or an address without host and port leaves the splash page.
// Any thread.
void navigate_main_window(const AppHandle& app, std::string url);

// The task. Ends early, quietly, once the program has begun its orderly exit. After a
// navigation to the Qorlan server it leaves a task that watches the server's process: when
// that ends, the window's trust in its origin is withdrawn at once and, unless the orderly
// exit stopped it, the window goes back to the splash page, which shows kQorlanExited.
// Run as root, it first leaves the splash page kRunningAsRoot and makes every project start
// fail with kProjectsRefusedAsRoot, then starts everything else as usual.
async::Task<void> startup_task(AppHandle app, state::SharedSupervisor supervisor, state::SharedStartupError last_error,
                               Options options = {});

}  // namespace orvik::startup
