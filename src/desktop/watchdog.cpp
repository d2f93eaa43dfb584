/*
 * Restarts the agent of a paired machine once it is found gone. ferrowick_watchdog() supplies the
 * ticks and check_once() does one pass: it checks under the supervisor's lock, lets go, then locks
 * again to start the agent. The returned bool tells the loop whether to go on, so an exit seen in
 * either hold ends the task.
 */
#include "desktop/watchdog.hpp"

#include <optional>
#include <utility>

#include "core/log.hpp"
#include "stacks/pair.hpp"

namespace orvik::watchdog {

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib";

}  // namespace

async::Task<bool> check_once(AppHandle app, const std::string& supervisor_url, const std::string& supervisor_token,
                             const state::SharedSupervisor& supervisor, const state::SharedStartupError& last_error) {
    {
        auto guard = co_await supervisor->lock();
        if (guard->exiting()) co_return false;
        // True without an event: nothing has changed for the page, and the loop keeps ticking.
        if (guard->ferrowick_alive()) co_return true;
        // The pairing file is read under the lock, as the agent commands read it.
        if (!pair::load_machine_config(app)) co_return true;
    }

    log::info(kLogTarget, "ferrowick watchdog: child gone, respawning");
    {
        auto guard = co_await supervisor->lock();
        // The orderly exit may have stopped every child since the check: start nothing now.
        if (guard->exiting()) co_return false;
        auto started = co_await guard->ensure_ferrowick(app, supervisor_url, supervisor_token);
        // A failed start is only logged; the state is still pushed and a later tick tries again.
        if (!started) log::error(kLogTarget, "ferrowick watchdog respawn failed", {{"err", started.error()}});
    }
    co_await state::emit(app, last_error, supervisor);
    co_return true;
}

async::Task<void> ferrowick_watchdog(AppHandle app, std::string supervisor_url, std::string supervisor_token,
                                     state::SharedSupervisor supervisor, state::SharedStartupError last_error,
                                     Options options) {
    async::Interval interval(options.interval, std::move(options.time));
    for (;;) {
        co_await interval.tick();
        // check_once() takes references into this coroutine's frame, so it must be awaited here,
        // not spawned.
        if (!co_await check_once(app, supervisor_url, supervisor_token, supervisor, last_error)) co_return;
    }
}

}  // namespace orvik::watchdog
