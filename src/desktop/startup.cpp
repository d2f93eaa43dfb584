#include "desktop/startup.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "desktop/frame.hpp"
#include "desktop/lifecycle.hpp"

namespace orvik::startup {

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib";

}  // namespace

// On the main thread: trust exactly the Qorlan server's origin, then send the main window
// there. A missing window or an address without host and port leaves the splash page, and
// so does an exit that has begun meanwhile: the page's load would start web processes that
// the exit's SIGTERM to the group ends as they start, which the engine does not survive.
void navigate_main_window(const AppHandle& app, std::string url) {
    app.run_on_main_thread([app, url = std::move(url)] {
        if (lifecycle::exit_begun()) return;
        auto window = app.get_window(desktop::kMainWindow);
        if (!window) return;
        if (!app.set_trusted_origin(url)) return;
        (void)window->navigate(url);
    });
}

namespace {

// The main window's own start page: the splash page.
std::string splash_page(const AppHandle& app) {
    if (const shell::AppContext* context = app.context()) {
        for (const auto& w : context->config.windows)
            if (w.label == desktop::kMainWindow) return w.url;
    }
    return "index.html";
}

// From the moment the window trusts the Qorlan server until its process ends. Then the trust
// goes at once, before another process can take the server's address, and, unless the
// orderly exit stopped it, the window goes back to the splash page, which says why.
async::Task<void> watch_qorlan(AppHandle app, state::SharedSupervisor supervisor, state::SharedStartupError last_error,
                               qorlan_server::QorlanServer::ExitWatch watch) {
    co_await watch.process.ended();
    app.withdraw_trusted_origin();
    if (watch.stopping->load()) co_return;
    log::error(kLogTarget, "Qorlan server exited — trust withdrawn, back to the splash page");
    app.run_on_main_thread([app] {
        if (auto window = app.get_window(desktop::kMainWindow)) (void)window->navigate(splash_page(app));
    });
    co_await state::set_error(app, last_error, supervisor, std::string(kQorlanExited));
}

}  // namespace

async::Task<void> startup_task(AppHandle app, state::SharedSupervisor supervisor, state::SharedStartupError last_error,
                               Options options) {
    if (options.as_root) {
        // Every project would fail at its database's first step: each start is refused with
        // the reason instead, and the page says it at once.
        log::error(kLogTarget, "running as root: projects can't run as root");
        {
            auto guard = co_await supervisor->lock();
            guard->refuse_project_starts(std::string(kProjectsRefusedAsRoot));
        }
        co_await state::set_error(app, last_error, supervisor, std::string(kRunningAsRoot));
    }
    auto bound = co_await supervisor_server::start(app, supervisor, options.limits,
                                                   supervisor_server::ProjectsChanged{state::emit_current});
    if (!bound) {
        log::error(kLogTarget, "supervisor server failed to start", {{"err", bound.error()}});
        // Without a reason the splash page would wait for ever.
        co_await state::set_error(app, last_error, supervisor,
                                  std::string(kControlServerFailed) + bound.error().render());
        co_return;
    }
    const supervisor_server::ServerAccess server = std::move(*bound);
    app.manage(std::make_shared<supervisor_server::ServerAccess>(server));
    co_await state::emit(app, last_error, supervisor);

    Result<bool> agent = false;
    {
        auto guard = co_await supervisor->lock();
        if (guard->exiting()) co_return;
        agent = co_await guard->ensure_ferrowick(app, server.url, server.token);
    }
    if (agent) {
        log::info(kLogTarget, "ferrowick initial gate evaluated", {{"running", *agent}});
    } else {
        log::error(kLogTarget, "ferrowick initial start failed", {{"err", agent.error()}});
        co_await state::set_error(app, last_error, supervisor, agent.error().render());
    }
    co_await state::emit(app, last_error, supervisor);

    Result<std::optional<std::string>> qorlan = std::optional<std::string>();
    std::optional<qorlan_server::QorlanServer::ExitWatch> qorlan_exit;
    {
        auto guard = co_await supervisor->lock();
        if (guard->exiting()) co_return;
        qorlan = co_await guard->ensure_qorlan(app, server.url, server.token);
        // The window trusts the server only while something watches for its end.
        if (qorlan && *qorlan) {
            const auto& running = guard->qorlan();
            auto watch = running ? running->watch_exit()
                                 : Result<qorlan_server::QorlanServer::ExitWatch>(fail("no Qorlan server"));
            if (watch)
                qorlan_exit = std::move(*watch);
            else
                qorlan = fail(std::move(watch.error()).context("watch the Qorlan server"));
        }
    }
    if (!qorlan) {
        log::error(kLogTarget, "Qorlan start failed", {{"err", qorlan.error()}});
        co_await state::set_error(app, last_error, supervisor, std::string(kQorlanFailed) + qorlan.error().render());
    } else if (!*qorlan) {
        log::error(kLogTarget, "Qorlan not started (bundle absent) — staying on splash");
        co_await state::set_error(app, last_error, supervisor, std::string(kBundleMissing));
    } else {
        log::info(kLogTarget, "Qorlan ready — navigating main window to Qorlan", {{"curl", **qorlan}});
        navigate_main_window(app, **qorlan);
        async::spawn(co_await async::this_executor(),
                     watch_qorlan(app, supervisor, last_error, std::move(*qorlan_exit)), "Qorlan watch");
    }

    async::spawn(co_await async::this_executor(),
                 watchdog::ferrowick_watchdog(app, server.url, server.token, supervisor, last_error,
                                              std::move(options.watchdog)),
                 "ferrowick watchdog");
}

}  // namespace orvik::startup
