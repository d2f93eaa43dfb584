/*
 * Speaks to the X server directly, as a client separate from the program under test. Closing
 * windows is a single pass over a short-lived connection: list the root's children, keep the
 * viewable ones that belong to the process and accept a delete message, and send each that
 * message. The tray instead keeps its connection open for as long as the object lives, because its
 * hold on the selection ends with that connection.
 */
#include "support/x11_windows.hpp"

#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's macro would rename the program's own Status below.
#undef Status

namespace orvik::testing {

namespace {

// A window may go away between the listing and a question about it: no error ends the test.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// Xlib has one error handler for the whole process, so the previous one is put back, and only
// after the display is closed, as closing can still report errors. Connections that overlap must
// end in reverse order of creation, or the wrong handler stays installed.
struct Connection {
    Display* display = XOpenDisplay(nullptr);
    int (*previous)(Display*, XErrorEvent*) = XSetErrorHandler(ignore_error);
    ~Connection() {
        if (display) XCloseDisplay(display);
        XSetErrorHandler(previous);
    }
};

// The _NET_WM_PID of a window, or -1.
long pid_of(Display* display, Window window) {
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    // Xlib hands over format 32 items as unsigned long, even where that is 64 bits wide, hence the
    // cast. A vanished window or a property of another type leaves pid at -1.
    if (XGetWindowProperty(display, window, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && type == XA_CARDINAL && format == 32 && count == 1)
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
}

// A window without WM_PROTOCOLS makes the query return zero and counts as not taking the message.
bool takes_delete(Display* display, Window window, Atom wm_delete) {
    Atom* protocols = nullptr;
    int count = 0;
    bool found = false;
    if (XGetWMProtocols(display, window, &protocols, &count)) {
        for (int i = 0; i < count; ++i) found = found || protocols[i] == wm_delete;
        XFree(protocols);
    }
    return found;
}

}  // namespace

Status close_windows_of(pid_t pid) {
    Connection c;
    if (!c.display) return fail("cannot open the display");
    Display* d = c.display;
    const Atom wm_protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    const Atom wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // Only direct children of the root are listed, so a window that a window manager has put
    // inside a frame is not considered.
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return fail("cannot list the windows");
    int closed = 0;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        if (pid_of(d, children[i]) != pid || !takes_delete(d, children[i], wm_delete)) continue;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = children[i];
        event.xclient.message_type = wm_protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(wm_delete);
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server delivers the event to the client that created the
        // window.
        XSendEvent(d, children[i], False, NoEventMask, &event);
        ++closed;
    }
    if (children) XFree(children);
    // Waits until the server has handled the messages, so that errors from them arrive while
    // ignore_error is installed. The count is of messages sent; the windows may still be open on
    // return.
    XSync(d, False);
    if (closed == 0) return fail("process {} has no window on the screen", pid);
    return {};
}

struct SystemTray::Impl {
    Connection connection;
    Window window = 0;
};

Result<std::unique_ptr<SystemTray>> SystemTray::start() {
    // The constructor is private, which rules out std::make_unique.
    std::unique_ptr<SystemTray> tray(new SystemTray);
    tray->impl_ = std::make_unique<Impl>();
    Display* d = tray->impl_->connection.display;
    if (!d) return fail("cannot open the display");
    const Window root = DefaultRootWindow(d);
    // Never mapped: the window exists just to own the selection.
    tray->impl_->window = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    // The name carries the screen number, such as _NET_SYSTEM_TRAY_S0 for screen 0.
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
    const Atom selection = XInternAtom(d, name.c_str(), False);
    XSetSelectionOwner(d, selection, tray->impl_->window, CurrentTime);
    // Done before anyone asks: the server has handled the request once the round trip ends.
    XSync(d, False);
    if (XGetSelectionOwner(d, selection) != tray->impl_->window) return fail("the system-tray selection is taken");
    return tray;
}

// Defined here because destroying impl_ needs the complete Impl.
SystemTray::~SystemTray() = default;

}  // namespace orvik::testing
