#pragma once
// What a desktop does to a program's windows through the X server itself, for the display
// named by DISPLAY: a window manager's close button, and an older kind of system tray (one
// that docks icons as X windows). Xlib stays inside the source file.

#include <sys/types.h>

#include <memory>

#include "core/error.hpp"

namespace orvik::testing {

// Asks every viewable top-level window of process `pid` to close, as a window manager's
// close button does (the WM_DELETE_WINDOW message). Fails when the process has none.
Status close_windows_of(pid_t pid);

// The owner of the screen's system-tray selection, docking nothing; the selection is free
// again once it is dropped.
class SystemTray {
public:
    static Result<std::unique_ptr<SystemTray>> start();
    ~SystemTray();
    SystemTray(const SystemTray&) = delete;
    SystemTray& operator=(const SystemTray&) = delete;

    struct Impl;

private:
    SystemTray() = default;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::testing
