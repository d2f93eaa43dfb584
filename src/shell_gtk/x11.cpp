#include "shell_gtk/x11.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>

#include <X11/Xlib.h>

namespace orvik::shell {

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

void on_display_lost(std::function<void()> lost) {
    {
        std::lock_guard lock(lost_mutex);
        lost_handler = std::move(lost);
    }
    XSetIOErrorHandler(on_io_error);
}

}  // namespace orvik::shell
