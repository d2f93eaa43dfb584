#include "shell_gtk/x11.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace orvik::shell_gtk {

namespace {

std::mutex lost_mutex;
std::function<void()> lost_handler;  // under lost_mutex
std::atomic<bool> display_lost{false};

// Xlib calls this when the display's connection fails, and ends the process when it returns.
// It does not return: after the first call, every thread that reaches it waits here for the
// end, so nothing touches the dead display again.
int on_io_error(Display*) {
    if (!display_lost.exchange(true)) {
        std::function<void()> lost;
        {
            std::lock_guard lock(lost_mutex);
            lost = lost_handler;
        }
        if (lost) lost();
    }
    for (;;) ::pause();
}

}  // namespace

bool system_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    const Atom selection = XInternAtom(x, name.c_str(), False);
    return XGetSelectionOwner(x, selection) != None;
}

void on_display_lost(std::function<void()> lost) {
    {
        std::lock_guard lock(lost_mutex);
        lost_handler = std::move(lost);
    }
    XSetIOErrorHandler(on_io_error);
}

}  // namespace orvik::shell_gtk
