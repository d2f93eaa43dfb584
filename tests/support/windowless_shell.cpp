/*
 * Keeps a log in place of a window system: nearly every request to a window is appended to the
 * shell's window_calls or scripts before anything else happens, so the log follows the order of
 * the requests. Loads and closes then go on into the shell's engine through page_committed and
 * close_requested, as a real backend's events would. Work for the main thread collects in a list
 * of its own until a test runs it.
 */
#include "support/windowless_shell.hpp"

namespace orvik::testing {

WindowlessWindow::WindowlessWindow(WindowlessShell& shell, const shell::WindowConfig& config)
    : WindowPage(config.label), shell(shell), visible(config.visible), maximized(config.maximized),
      title_text(config.title) {}

void WindowlessWindow::show() {
    shell.window_calls.push_back({label, "show", {}});
    visible = true;
}

void WindowlessWindow::hide() {
    shell.window_calls.push_back({label, "hide", {}});
    visible = false;
}

void WindowlessWindow::unminimize() { shell.window_calls.push_back({label, "unminimize", {}}); }

void WindowlessWindow::focus() { shell.window_calls.push_back({label, "focus", {}}); }

// The load is logged before the commit, so whatever the commit sets off is logged after it.
void WindowlessWindow::load(const std::string& url) {
    shell.window_calls.push_back({label, "load", url});
    shell.page_committed(*this, url);
}

// The call is logged first, while label still exists; a refused close leaves that entry and
// nothing else. No member may be touched once window_destroyed has run.
void WindowlessWindow::request_close() {
    shell.window_calls.push_back({label, "close", {}});
    // Let through, the close destroys the window (and this record with it).
    if (shell.close_requested(*this)) shell.window_destroyed(*this);
}

void WindowlessWindow::run_script(const std::string& script) { shell.scripts.push_back({label, script}); }

// done runs before evaluate returns, so a caller must be ready for its callback inside the call
// itself.
void WindowlessWindow::evaluate(std::string body, std::function<void(Result<std::string>)> done) {
    shell.window_calls.push_back({label, "evaluate", std::move(body)});
    done(fail("no page runs script without a window system"));
}

void WindowlessWindow::snapshot(std::filesystem::path png, std::function<void(Status)> done) {
    shell.window_calls.push_back({label, "snapshot", png.string()});
    done(fail("no page to picture without a window system"));
}

void WindowlessWindow::destroy() { shell.window_calls.push_back({label, "destroy", {}}); }

// The paths are built in a statement of their own because they read context, which the next one
// moves from; within a single call the order of the arguments would not be fixed.
std::shared_ptr<WindowlessShell> WindowlessShell::make(shell::ShellOptions options, shell::AppContext context) {
    auto paths = std::make_shared<shell::PathService>(context.config.identifier, context.package.name);
    return std::make_shared<WindowlessShell>(std::move(context), std::move(paths), std::move(options));
}

WindowlessWindow& WindowlessShell::open(const std::string& label, const std::string& url) {
    shell::WindowConfig config;
    config.label = label;
    return add(config, url);
}

// The reference is taken before the pointer is moved away, and the window joins the shell before
// its page commits.
WindowlessWindow& WindowlessShell::add(const shell::WindowConfig& config, const std::string& url) {
    auto window = std::make_unique<WindowlessWindow>(*this, config);
    WindowlessWindow& w = *window;
    add_window(std::move(window));
    page_committed(w, url);
    return w;
}

shell::Answer WindowlessShell::invoke(const std::string& label, std::string command, json::Value args) {
    shell::WindowPage* w = find_window(label);
    if (!w) return std::unexpected(fmt::format("no window {}", label));
    // A later answer (a handler that answers from elsewhere) lands here after this returns.
    auto answer = std::make_shared<std::optional<shell::Answer>>();
    // The reply holds its own share of the slot, so the slot outlives this call if the handler
    // keeps the reply.
    shell::Invocation inv{std::move(command), std::move(args), label, label,
                          shell::Reply([answer](shell::Answer a) { *answer = std::move(a); })};
    dispatch(*w, inv);
    if (!*answer) return std::unexpected(std::string("no answer"));
    return std::move(**answer);
}

// The list is swapped out under the lock and run without it, since a function may call
// queue_on_main, which takes the same non-recursive mutex. Work queued that way waits for the next
// call: if one of two items queues a third, this returns 2 and leaves one.
std::size_t WindowlessShell::run_queued() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(queue_mutex_);
        work.swap(queued_);
    }
    for (auto& fn : work) fn();
    return work.size();
}

void WindowlessShell::queue_on_main(std::function<void()> fn) {
    std::lock_guard lock(queue_mutex_);
    queued_.push_back(std::move(fn));
}

Status WindowlessShell::create_window(const shell::WindowConfig& config) {
    // The page commits at once.
    add(config, shell::start_url(config.url));
    return {};
}

Status WindowlessShell::create_tray(shell::TrayOptions options) {
    trays.push_back(std::move(options));
    return {};
}

}  // namespace orvik::testing
