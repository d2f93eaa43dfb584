#pragma once
// What the GTK shell needs of Xlib itself, behind a header free of it (Xlib's macros, such as
// Status and None, would clash with the program's names). Main thread only.

#include <functional>

namespace orvik::shell_gtk {

// From now on a lost connection to the X display calls `lost` once, on the thread that found
// the loss, instead of GDK's handler, which ends the process at once. That thread is kept
// out of Xlib and GTK for good afterwards (it sleeps until the process ends): whatever
// `lost` starts must end the process from another thread. A later call replaces `lost`.
void on_display_lost(std::function<void()> lost);

// Whether an older kind of system tray (one that docks icons as X windows) runs on the
// default display's screen: the tray library shows its icon there when the desktop has no
// status-notifier tray.
bool system_tray_present();

}  // namespace orvik::shell_gtk
