#pragma once
// A tray icon with its menu, for the GTK shell: the system's status-notifier indicator
// library, loaded at run time (the newer library first, then the older one), shows the icon
// and exports a GTK menu; a watch of the desktop's tray on the session bus builds the icon
// again when the library failed to register it. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "shell/path_service.hpp"
#include "shell/tray.hpp"

namespace orvik::shell_gtk {

class TrayIcon {
public:
    // Writes the icon's pixels as a PNG file in the cache directory and shows it with its
    // menu. `on_item` gets the id of each chosen item (options.on_menu_event is not used).
    static Result<std::unique_ptr<TrayIcon>> build(shell::TrayOptions options, const shell::PathService& paths,
                                                   std::function<void(const std::string& item_id)> on_item);
    // Takes the icon off the bus.
    virtual ~TrayIcon() = default;
    // Whether the desktop shows the icon now: registered with its tray (the status-notifier
    // watcher on the session bus), or, without one, docked in an older system tray (the
    // library's fallback).
    virtual bool shown() const = 0;

protected:
    TrayIcon() = default;
};

}  // namespace orvik::shell_gtk
