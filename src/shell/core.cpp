/*
 * Makes the shell's decisions without touching a window system: which windows open at start,
 * whether a page's command may run and what answers it, which pages hear an event, and how the
 * process ends. Other threads hand their work over through on_main, which leaves the window list,
 * listener sets, trusted origin and exit code to the main thread. A page's command enters at
 * dispatch and ends in the module table or the program's handler, with the answer going back
 * through its Reply. An ordinary exit runs from exit_requested through end_loop to finish_run,
 * while relaunch_now ends the process on the spot.
 */
#include "shell/core.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "shell/script_interface.hpp"

namespace orvik::shell {

namespace {

constexpr std::string_view kLogTarget = kShellLogTarget;

// The text names the key before the command: arg_error("listen", "event", "a non-empty string")
// gives "invalid args `event` for command `listen`: expected a non-empty string".
std::string arg_error(std::string_view command, std::string_view key, std::string_view expected) {
    return fmt::format("invalid args `{}` for command `{}`: expected {}", key, command, expected);
}

// Starts a new instance of this program with the same arguments. Errors are logged only:
// the caller exits either way.
std::optional<process::Child> spawn_new_instance() {
    auto child = process::spawn_self();
    if (!child) {
        log::error(kLogTarget, "restart failed", {{"err", child.error()}});
        return std::nullopt;
    }
    // A child without an id is logged as pid 0.
    log::info(kLogTarget, "restarting", {{"pid", static_cast<int>(child->id().value_or(0))}});
    return std::move(*child);
}

}  // namespace

// "settings.html" holds no "://", so it becomes kAppOrigin followed by the key Assets gives for
// that path.
std::string start_url(const std::string& url) {
    if (url.find("://") != std::string::npos) return url;
    return std::string(kAppOrigin) + Assets::key_for_path(url);
}

// The engine must be owned by a shared_ptr before handle() or on_main is used, as both rely on
// enable_shared_from_this. The built-in commands therefore call handle() only when they are
// dispatched, not while they are installed here.
ShellCore::ShellCore(AppContext context, std::shared_ptr<PathService> path_service, ShellOptions options)
    : ctx(std::move(context)), paths(std::move(path_service)), opts(std::move(options)), key(text::random_hex(32)) {
    // Runs after the member initialisers because it reads opts.module_commands.
    install_builtin_modules();
}

void ShellCore::on_main(std::function<void(ShellCore&)> fn) {
    // On the main thread fn runs before on_main returns, so it goes ahead of work that other
    // threads have queued already.
    if (on_main_thread()) {
        if (alive) fn(*this);
        return;
    }
    // The weak pointer keeps queued work from holding the engine, and alive is read again when the
    // work runs because the shell may have ended in between.
    queue_on_main([weak = weak_from_this(), fn = std::move(fn)] {
        if (auto core = weak.lock(); core && core->alive) fn(*core);
    });
}

Status ShellCore::start() {
    if (started) return {};
    // Set before the first window is made, so a second call, even one from the set-up hook, does
    // nothing and reports success.
    started = true;
    for (const WindowConfig& wc : ctx.config.windows) {
        if (!wc.create) continue;
        if (auto st = create_window(wc); !st)
            return fail(st.error().context(fmt::format("create window {}", wc.label)));
    }
    // Runs after the windows are made, so the hook can already look them up by label through its
    // handle.
    if (opts.setup) {
        if (auto st = opts.setup(handle()); !st) return fail(st.error().context("set-up failed"));
    }
    return {};
}

WindowPage* ShellCore::find_window(std::string_view label) {
    for (auto& w : windows)
        if (w->label == label) return w.get();
    return nullptr;
}

// The reference stays good while the list grows, since the vector moves the owning pointers and
// not the windows themselves.
WindowPage& ShellCore::add_window(std::unique_ptr<WindowPage> window) {
    windows.push_back(std::move(window));
    return *windows.back();
}

void ShellCore::window_destroyed(WindowPage& window) {
    // Copied first: the erase below frees the window, and the reference must not be used after it.
    const std::string label = window.label;
    std::erase_if(windows, [&](const auto& w) { return w.get() == &window; });
    log::debug(kLogTarget, "window closed", {{"window", label}});
    // The run-event handler may refuse this exit, and the loop then goes on without a window.
    if (windows.empty()) exit_requested(0);
}

void ShellCore::page_committed(WindowPage& window, std::string url) {
    window.committed_url = std::move(url);
    // Handler ids start again at 1 in each new document, so old entries would be taken for
    // handlers of the new page.
    window.listeners.clear();
}

bool ShellCore::close_requested(WindowPage& window) {
    WindowEvent ev;
    ev.label = window.label;
    if (opts.on_window_event) opts.on_window_event(handle(), ev);
    // The handler refuses by setting prevented on ev, so it has to decide before it returns.
    return !ev.prevented;
}

void ShellCore::destroy_windows() {
    // Takes the list out first, so a destroy() that calls back into the engine cannot change the
    // vector being walked. The window objects are freed together at the end, after each has been
    // destroyed.
    auto all = std::move(windows);
    windows.clear();
    for (auto& w : all) w->destroy();
}

void ShellCore::dispatch(WindowPage& w, Invocation& inv) {
    try {
        // The dot tells the two kinds of command apart: "event.listen" belongs to the module
        // table, "save" to the program's handler.
        std::size_t dot = inv.command.find('.');
        // The permission check: every module command, and the program's own commands too
        // because the program carries its own command manifest.
        if (ctx.acl.app_manifest_present || dot != std::string::npos) {
            // The caller is judged by the address recorded in page_committed, not by anything in
            // the message. That address is empty until the first page commits.
            CallerOrigin origin = classify_caller(w.committed_url, kAppScheme);
            if (!ctx.acl.grants_for(inv.command, w.label, w.label, origin, trusted_origin)) {
                inv.reply.reject(fmt::format("Command {} not allowed by ACL", inv.command));
                return;
            }
        }
        if (dot != std::string::npos) {
            auto it = modules.find(inv.command);
            if (it == modules.end()) {
                // The error leaves out the module: an unknown "event.foo" is reported as "Command
                // foo not found".
                inv.reply.reject(fmt::format("Command {} not found", inv.command.substr(dot + 1)));
                return;
            }
            it->second(handle(), inv);
            // A dotted name ends here, so invoke_handler is asked only about names without a dot.
            // The command may still answer later, from a copy of the reply.
            return;
        }
        // True means the handler has taken the invocation and owes the answer; false lets the
        // rejection below go out.
        if (opts.invoke_handler && opts.invoke_handler(handle(), inv)) return;
        inv.reply.reject(fmt::format("Command {} not found", inv.command));
    } catch (const std::exception& e) {
        log::error(kLogTarget, "command handler failed", {{"command", inv.command}, {"err", e.what()}});
        // If the handler answered before it threw, this does nothing, because Reply keeps the
        // first answer.
        inv.reply.reject(fmt::format("command {} failed: {}", inv.command, e.what()));
    }
}

void ShellCore::emit_to_pages(std::string_view event, const json::Value& payload) {
    std::string script;
    for (auto& w : windows) {
        auto it = w->listeners.find(event);
        if (it == w->listeners.end() || it->second.empty()) continue;
        // Built for the first page that listens and reused for the rest, so the payload is
        // serialised once, or not at all when no page listens.
        if (script.empty()) script = event_dispatch_script(event, payload);
        w->run_script(script);
    }
}

void ShellCore::exit_requested(int code) {
    RunEvent ev;
    ev.code = code;
    if (opts.on_run_event) opts.on_run_event(handle(), ev);
    if (ev.prevented) return;
    // The handler may have set the code the loop ends with.
    exit_code = ev.code;
    // Comes after exit_code is set, because finish_run reads it once the loop has ended.
    end_loop();
}

void ShellCore::relaunch() {
    if (opts.relaunch_after_exit && opts.relaunch_after_exit(handle())) {
        // Must be set before the exit request, which may end the loop: finish_run looks at this
        // flag to decide on the restart.
        restart_pending = true;
        exit_requested(0);
        return;
    }
    relaunch_now();
}

void ShellCore::relaunch_now() {
    destroy_windows();
    // Held while this process exits: std::_Exit runs no destructor of it, so nothing waits for
    // the new instance or hands it to a reaper. Nor does it run static destructors (the shared
    // HTTP clients and their threads) while the task pool may still be using them: the
    // program ends this way everywhere.
    std::optional<process::Child> successor = spawn_new_instance();
    // std::_Exit does not flush the C streams, so buffered output would be lost without this.
    std::fflush(nullptr);
    std::_Exit(0);
}

int ShellCore::finish_run() {
    // No code is set when the loop ended without an exit request being let through; that counts as
    // 0.
    int code = exit_code.value_or(0);
    if (restart_pending) {
        destroy_windows();
        spawn_new_instance();
        // Overrides a code the run-event handler chose: with ev.code set to 3 and a restart
        // pending, the process still returns 0.
        code = 0;
    }
    return code;
}

Status ShellCore::build_tray(TrayOptions options) {
    // Refused rather than queued, because the caller is waiting for the Status.
    if (!on_main_thread()) return fail("the tray is built on the main thread");
    return create_tray(std::move(options));
}

void ShellCore::drop_handlers() {
    opts = ShellOptions{};
    // The table holds its own copies of the facilities' commands, so clearing opts alone would not
    // release what they captured.
    modules.clear();
    // Replaced rather than reset, so a handle made later still gets a registry.
    state = std::make_shared<StateRegistry>();
}

void ShellCore::install_builtin_modules() {
    auto string_arg = [](const Invocation& inv, std::string_view name) -> std::optional<std::string> {
        // The arguments may be any JSON, not just an object; find then returns end(), and the
        // argument counts as missing.
        auto it = inv.args.find(name);
        if (it == inv.args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
        return it->get<std::string>();
    };
    auto handler_arg = [](const Invocation& inv) -> std::optional<std::int64_t> {
        auto it = inv.args.find("handler");
        // Takes whole numbers only: 7 passes, while 7.5 and the string "7" are treated as missing.
        if (it == inv.args.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<std::int64_t>();
    };

    modules["event.listen"] = [this, string_arg, handler_arg](const AppHandle&, Invocation& inv) {
        auto event = string_arg(inv, "event");
        auto id = handler_arg(inv);
        if (!event) return inv.reply.reject(arg_error("listen", "event", "a non-empty string"));
        if (!id) return inv.reply.reject(arg_error("listen", "handler", "an integer"));
        WindowPage* w = find_window(inv.window_label);
        if (!w) return inv.reply.reject("the calling window is gone");
        // The ids form a set, so registering the same one twice leaves a single entry.
        w->listeners[*event].insert(*id);
        inv.reply.resolve(*id);
    };
    modules["event.unlisten"] = [this, string_arg, handler_arg](const AppHandle&, Invocation& inv) {
        auto event = string_arg(inv, "event");
        auto id = handler_arg(inv);
        if (!event) return inv.reply.reject(arg_error("unlisten", "event", "a non-empty string"));
        if (!id) return inv.reply.reject(arg_error("unlisten", "handler", "an integer"));
        if (WindowPage* w = find_window(inv.window_label)) {
            if (auto it = w->listeners.find(*event); it != w->listeners.end()) {
                it->second.erase(*id);
                if (it->second.empty()) w->listeners.erase(it);
            }
        }
        // Also resolves when the window, event or id is unknown, so unlistening twice is no error.
        inv.reply.resolve(nullptr);
    };
    modules["event.emit"] = [this, string_arg](const AppHandle&, Invocation& inv) {
        auto event = string_arg(inv, "event");
        if (!event) return inv.reply.reject(arg_error("emit", "event", "a non-empty string"));
        auto it = inv.args.find("payload");
        // A missing payload is sent as null. The emitting page receives the event too if it
        // listens, and the scripts are handed out before its own call is answered.
        emit_to_pages(*event, it == inv.args.end() ? json::Value() : *it);
        inv.reply.resolve(nullptr);
    };
    modules["process.exit"] = [this](const AppHandle&, Invocation& inv) {
        auto it = inv.args.find("code");
        if (it == inv.args.end() || !it->is_number_integer())
            return inv.reply.reject(arg_error("exit", "code", "an integer"));
        // Answered before the exit request, which may end the loop.
        inv.reply.resolve(nullptr);
        exit_requested(static_cast<int>(it->get<std::int64_t>()));
    };
    modules["process.restart"] = [this](const AppHandle&, Invocation&) { relaunch(); };
    modules["app.name"] = [this](const AppHandle&, Invocation& inv) { inv.reply.resolve(ctx.package.name); };
    modules["app.version"] = [this](const AppHandle&, Invocation& inv) {
        inv.reply.resolve(ctx.package.version.to_string());
    };
    // Added last, so a facility's command replaces a built-in one of the same name. Names need a
    // dot, or dispatch will not look for them here.
    for (auto& [name, fn] : opts.module_commands) modules[name] = fn;
}

}  // namespace orvik::shell

// ---------------------------------------------------------------------------------------
// AppHandle's shell services

namespace orvik {

// The pointer does not own the context: it is good only while the engine or the registry keeps it.
const shell::AppContext* AppHandle::context() const {
    // Without a shell, a context registered as shared state stands in (tests of the modules
    // that read the configuration).
    return core_ ? &core_->ctx : state_->get<shell::AppContext>().get();
}

bool AppHandle::on_main_thread() const { return core_ && core_->on_main_thread(); }

void AppHandle::run_on_main_thread(std::function<void()> fn) const {
    // Without a shell fn is dropped and the caller is not told.
    if (!core_) return;
    core_->on_main([fn = std::move(fn)](shell::ShellCore&) { fn(); });
}

Status AppHandle::emit(std::string_view event, json::Value payload) const {
    if (!core_ || !core_->alive) return fail("the window shell is not running");
    // The event name is copied because the caller's view may be gone when queued work runs.
    // Success means the event was handed over, not that a page received it.
    core_->on_main([event = std::string(event), payload = std::move(payload)](shell::ShellCore& core) {
        core.emit_to_pages(event, payload);
    });
    return {};
}

std::optional<shell::Window> AppHandle::get_window(std::string_view label) const {
    if (!core_ || !core_->alive) return std::nullopt;
    if (core_->on_main_thread() && !core_->find_window(label)) return std::nullopt;
    if (!core_->on_main_thread()) {
        // The window list lives on the main thread; the configured labels stand in for it here.
        bool known = false;
        // A configured window with create off does not count as known.
        for (const auto& wc : core_->ctx.config.windows) known = known || (wc.create && wc.label == label);
        if (!known) return std::nullopt;
    }
    return shell::Window(core_, std::string(label));
}

void AppHandle::request_exit(int code) const {
    if (!core_) return;
    core_->on_main([code](shell::ShellCore& core) { core.exit_requested(code); });
}

void AppHandle::restart() const {
    if (!core_) return;
    if (core_->on_main_thread()) return core_->relaunch();
    core_->on_main([](shell::ShellCore& core) {
        // Off the main thread the restart takes the exit route: relaunch_after_exit is not asked,
        // and finish_run starts the new instance.
        core.restart_pending = true;
        core.exit_requested(0);
    });
}

Status AppHandle::build_tray(shell::TrayOptions options) const {
    if (!core_ || !core_->alive) return fail("the window shell is not running");
    return core_->build_tray(std::move(options));
}

// False off the main thread whatever the desktop shows, since the backend is asked last and only
// there.
bool AppHandle::tray_shown() const { return core_ && core_->alive && core_->on_main_thread() && core_->tray_shown(); }

Status AppHandle::set_trusted_origin(std::string_view url) const {
    // Parsed first, so a bad address leaves the present origin in place.
    auto origin = shell::origin_of(url);
    if (!origin) return fail("not an address with a host and a port: {}", url);
    if (!core_) return fail("the window shell is not running");
    // From another thread this takes effect when the queue reaches it; commands dispatched before
    // then are judged by the old origin.
    core_->on_main([origin = std::move(*origin)](shell::ShellCore& core) { core.trusted_origin = origin; });
    return {};
}

void AppHandle::withdraw_trusted_origin() const {
    if (!core_) return;
    core_->on_main([](shell::ShellCore& core) { core.trusted_origin.reset(); });
}

}  // namespace orvik
