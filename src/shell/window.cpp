/*
 * Turns calls on a window handle into work on the live window with that label. Commands go through
 * post, which hands a closure to the core and may be called from other threads; queries go through
 * page, which answers at once but only on the main thread. The handle holds a weak reference to
 * the core, so it may outlive the shell and then gets an error.
 */
#include "shell/core.hpp"
#include "shell/shell.hpp"

namespace orvik::shell {

// Success means the work was handed over, not that a window was found. The label is captured by
// value and looked up when the closure runs, so a window that has gone by then is skipped without
// an error.
Status Window::post(std::function<void(WindowPage&)> fn) const {
    auto core = core_.lock();
    if (!core || !core->alive) return fail("the window shell has ended");
    core->on_main([label = label_, fn = std::move(fn)](ShellCore& c) {
        if (WindowPage* w = c.find_window(label)) fn(*w);
    });
    return {};
}

// The pointer is borrowed from the core: use it at once and don't keep it, since the window can be
// destroyed by later main-thread work.
Result<WindowPage*> Window::page() const {
    auto core = core_.lock();
    if (!core || !core->alive) return fail("the window shell has ended");
    if (!core->on_main_thread()) return fail("window queries run on the main thread");
    WindowPage* w = core->find_window(label_);
    if (!w) return fail("no window {}", label_);
    return w;
}

Status Window::show() const {
    return post([](WindowPage& w) { w.show(); });
}
Status Window::hide() const {
    return post([](WindowPage& w) { w.hide(); });
}
Status Window::unminimize() const {
    return post([](WindowPage& w) { w.unminimize(); });
}
Status Window::set_focus() const {
    return post([](WindowPage& w) { w.focus(); });
}
Status Window::navigate(std::string url) const {
    return post([url = std::move(url)](WindowPage& w) { w.load(start_url(url)); });
}
// Asks rather than forces: the GTK backend raises a delete event, which the core may turn down.
Status Window::close() const {
    return post([](WindowPage& w) { w.request_close(); });
}

Result<bool> Window::is_visible() const {
    auto w = page();
    if (!w) return fail(std::move(w.error()));
    return (*w)->is_visible();
}

Result<bool> Window::is_maximized() const {
    auto w = page();
    if (!w) return fail(std::move(w.error()));
    return (*w)->is_maximized();
}

Result<std::string> Window::title() const {
    auto w = page();
    if (!w) return fail(std::move(w.error()));
    return (*w)->title();
}

Result<std::string> Window::url() const {
    auto w = page();
    if (!w) return fail(std::move(w.error()));
    return (*w)->committed_url;
}

// When no page can be had, done runs before this call returns, so callers must not count on it
// coming later.
void Window::evaluate(std::string body, std::function<void(Result<std::string>)> done) const {
    auto w = page();
    if (!w) return done(fail(w.error()));
    (*w)->evaluate(std::move(body), std::move(done));
}

void Window::snapshot(std::filesystem::path png, std::function<void(Status)> done) const {
    auto w = page();
    if (!w) return done(fail(w.error()));
    (*w)->snapshot(std::move(png), std::move(done));
}

}  // namespace orvik::shell
