#pragma once
// The window shell on GTK 3 and WebKitGTK 4.1: the backend of the shell's engine
// (shell/core.hpp). It owns the GTK main loop, the windows built from the application
// context with their web views, the embedded-page scheme, the script messages that carry
// invocations, downloads, the tray (shell_gtk/gtk_tray.hpp) and the loss of the display
// (shell_gtk/x11.hpp). GTK, WebKit and Xlib stay inside this folder's source files and are
// linked privately.

#include <memory>
#include <optional>

#include "core/error.hpp"
#include "shell/app_context.hpp"
#include "shell/app_handle.hpp"
#include "shell/path_service.hpp"
#include "shell/shell.hpp"

namespace orvik::shell_gtk {

class GtkCore;

// The shell on GTK as the program holds it: built, started, run, then destroyed on the main
// thread.
class GtkShell {
public:
    // Initialises GTK on the calling thread, which becomes the main thread. Fails when no
    // display can be opened.
    static Result<std::unique_ptr<GtkShell>> build(shell::AppContext context, std::shared_ptr<shell::PathService> paths,
                                                   shell::ShellOptions options);
    ~GtkShell();
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Creates the configured windows and runs the set-up hook (once).
    Status start();
    // start(), then the event loop until an exit request is let through; the exit code.
    // A restart asked for meanwhile is made here.
    Result<int> run();

    AppHandle handle() const;
    // Set once an exit request was let through (for driving the loop by hand in tests).
    std::optional<int> exit_code() const;

private:
    explicit GtkShell(std::shared_ptr<GtkCore> core);
    std::shared_ptr<GtkCore> core_;
};

}  // namespace orvik::shell_gtk
