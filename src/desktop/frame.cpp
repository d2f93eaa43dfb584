#include "desktop/frame.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "config/manifest.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "desktop/commands.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/quit.hpp"
#include "desktop/startup.hpp"
#include "desktop/state.hpp"
#include "shell/path_service.hpp"
#include "shell_gtk/gtk_shell.hpp"
#include "stacks/machine_supervisor.hpp"
#include "stacks/paths.hpp"
#include "updater/update_install.hpp"

namespace orvik::desktop {

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib";
constexpr std::size_t kConfigThreadStack = std::size_t{8} << 20;

[[noreturn]] void fatal(const std::string& message, int code) {
    std::fprintf(stderr, "orvik-desktop: %s\n", message.c_str());
    std::fflush(nullptr);
    std::_Exit(code);
}

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
shell::AppContext build_context(shell::AppContext (*make_context)()) {
    struct Job {
        shell::AppContext (*make)() = nullptr;
        shell::AppContext context;
        std::string error;
        bool ok = false;
    } job;
    job.make = make_context;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConfigThreadStack);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            try {
                j->context = j->make();
                j->ok = true;
            } catch (const std::exception& e) {
                j->error = e.what();
            } catch (...) {
                j->error = "unknown error";
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal(fmt::format("cannot create the configuration thread: {}", Error::from_errno(rc).render()), 1);
    pthread_join(thread, nullptr);
    if (!job.ok) fatal(fmt::format("cannot build the application configuration: {}", job.error), 101);
    return std::move(job.context);
}

}  // namespace

void on_window_event(const AppHandle& app, shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::close_requested) return;
    event.prevent_close();
    if (!app.tray_shown()) {
        // Hidden, the window could come back only through a tray the desktop does not show:
        // the close quits instead, as the tray's quit would.
        log::info(kLogTarget, "window closed and no tray shows the program: quitting", {{"window", event.label}});
        return quit::ask(app);
    }
    if (auto window = app.get_window(event.label)) (void)window->hide();
}

void on_run_event(const AppHandle& app, shell::RunEvent& event) {
    if (event.kind != shell::RunEvent::Kind::exit_requested) return;
    if (lifecycle::final_exit_requested()) {
        // The orderly exit is done: whichever request comes first now (the exit task's own or
        // a page's process.exit(3) that landed meanwhile) ends the program with 0.
        event.code = 0;
        return;
    }
    event.prevent_exit();
    lifecycle::request_exit(app);
}

bool relaunch_after_exit(const AppHandle& app) {
    // The next run's sweep finds this run's children only through this run's pid file; once
    // the set-up step has made the machine supervisor, children may exist.
    if (lifecycle::holds_pidfile() || !app.try_state<machine_supervisor::LockedMachineSupervisor>()) return false;
    log::warn(kLogTarget, "relaunch with no pid file of this run: stopping every child first");
    return true;
}

void show_main_window(const AppHandle& app) {
    auto window = app.get_window(kMainWindow);
    if (!window) return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

void on_tray_menu_event(const AppHandle& app, const std::string& item_id) {
    if (item_id == "show")
        show_main_window(app);
    else if (item_id == "quit")
        quit::ask(app);
}

Status build_tray(const AppHandle& app) {
    shell::TrayOptions tray;
    tray.id = "main";
    tray.menu = {shell::MenuEntry::item("show", "Show Orvik"), shell::MenuEntry::separator(),
                 shell::MenuEntry::item("quit", "Quit Orvik")};
    const shell::AppContext* context = app.context();
    if (!context || !context->default_window_icon) return fail("missing default window icon");
    const shell::Icon& icon = *context->default_window_icon;
    tray.rgba.assign(icon.rgba.begin(), icon.rgba.end());
    tray.width = icon.width;
    tray.height = icon.height;
    tray.on_menu_event = on_tray_menu_event;
    return app.build_tray(std::move(tray));
}

Status setup(const AppHandle& app, const RunOptions& options) {
    // Before anything is written under it. Another user's directory is not used at all: that
    // user could read every key and database kept there and plant files of their own.
    if (auto owner = paths::check_data_dir_owner(app); !owner) {
        log::error(kLogTarget, "the data directory belongs to another user", {{"err", owner.error().render()}});
        return fail("{}; remove it or set XDG_DATA_HOME to a folder of your own", owner.error().render());
    }
    // One that cannot be made private (a link or a file in its place, a folder that cannot be
    // made) is not used either.
    if (auto kept = paths::make_data_dir_private(app); !kept) {
        log::error(kLogTarget, "cannot make the data directory private", {{"err", kept.error().render()}});
        return fail(
            "cannot make the data directory private: {}; remove what stands there or set XDG_DATA_HOME to a "
            "folder of your own",
            kept.error().render());
    }

    // A release staged at an earlier run is installed before anything else starts; when it
    // installs, the program relaunches from here.
    updater::install_staged(app);

    machine_supervisor::Timings timings;
    if (options.qorlan_ready_within) timings.qorlan.ready_within = *options.qorlan_ready_within;
    auto supervisor = std::make_shared<machine_supervisor::LockedMachineSupervisor>(std::move(timings));
    auto last_error = std::make_shared<state::LockedStartupError>();
    app.manage(supervisor);
    app.manage(last_error);

    if (auto built = build_tray(app); !built) return fail(std::move(built.error()));

    // From here on SIGTERM, SIGINT and SIGHUP end the program in order, children first:
    // before the start-up task starts any child.
    lifecycle::exit_on_signals(app);
    async::spawn(async::Runtime::global(), startup::startup_task(app, supervisor, last_error), "start-up task");
    return {};
}

shell::ShellOptions shell_options(const RunOptions& run_options) {
    shell::ShellOptions options;
    // The link-opening and updater facilities, beside the shell's own process facility.
    options.module_commands = commands::facility_commands();
    options.invoke_handler = commands::invoke_handler;
    options.setup = [run_options](const AppHandle& app) { return setup(app, run_options); };
    options.on_window_event = on_window_event;
    options.on_run_event = on_run_event;
    options.on_display_lost = lifecycle::exit_without_display;
    options.relaunch_after_exit = relaunch_after_exit;
    return options;
}

void run(shell::AppContext (*make_context)(), RunOptions run_options) {
    process::ignore_sigpipe();
    // Before any thread or child exists: every child started later gets the limit back.
    const auto descriptors = process::raise_descriptor_limit();
    log::init(log::Stream::standard_output);
    log::info(kLogTarget, "orvik-desktop starting");
    if (!descriptors)
        log::warn(kLogTarget, "cannot raise the descriptor limit", {{"err", descriptors.error().render()}});
    if (config::development_release_key()) {
        log::error(kLogTarget,
                   "this build carries the development release key, whose secret is public: "
                   "anyone can sign an update it accepts");
    }
    lifecycle::install(run_options.pid_file.value_or(std::filesystem::path(lifecycle::kPidFilePath)));

    shell::ShellOptions options = shell_options(run_options);
    shell::AppContext context = build_context(make_context);
    auto paths = std::make_shared<shell::PathService>(context.config.identifier, context.package.name);
    auto shell = shell_gtk::GtkShell::build(std::move(context), paths, std::move(options));
    if (!shell) fatal(fmt::format("cannot start the window shell: {}", shell.error().render()), 1);
    auto code = (*shell)->run();
    if (!code) {
        // Nothing of this run is left to sweep.
        lifecycle::cleanup_pidfile();
        fatal(code.error().render(), 1);
    }
    std::fflush(nullptr);
    std::_Exit(*code);
}

}  // namespace orvik::desktop
