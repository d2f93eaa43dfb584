/*
 * Gathers pairing, agent, machine and project data into one Snapshot and delivers it to the page
 * as JSON. snapshot() does the gathering and to_json() the conversion; emit() joins the two and
 * sends the event, while get_app_state() hands the same JSON back to its caller. set_error()
 * stores its text first and then goes through emit(), so the page receives the error together with
 * the rest of the state.
 */
#include "desktop/state.hpp"

#include <utility>

#include "config/manifest.hpp"
#include "stacks/pair.hpp"

namespace orvik::state {

json::Value to_json(const Snapshot& s) {
    json::Value v = json::Value::object();
    v["paired"] = s.paired;
    v["machine_id"] = json::optional_value(s.machine_id);
    v["machine_name"] = json::optional_value(s.machine_name);
    v["lumdar_url"] = json::optional_value(s.lumdar_url);
    v["ferrowick_running"] = s.ferrowick_running;
    v["stats"] = machine_supervisor::to_json(s.stats);
    json::Value projects = json::Value::array();
    for (const auto& p : s.projects) projects.push_back(machine_supervisor::to_json(p));
    v["projects"] = std::move(projects);
    v["error"] = json::optional_value(s.error);
    v["version"] = s.version;
    return v;
}

async::Task<Snapshot> snapshot(AppHandle app, SharedStartupError last_error, SharedSupervisor supervisor) {
    Snapshot s;
    // Without a machine configuration, paired stays false and the three texts stay unset, which
    // to_json() turns into null.
    if (std::optional<pair::MachineConfig> machine = pair::load_machine_config(app)) {
        s.paired = true;
        s.machine_id = std::move(machine->machine_id);
        s.machine_name = std::move(machine->machine_name);
        s.lumdar_url = std::move(machine->lumdar_url);
    }
    {
        // One hold of the lock covers the figures, the list and the agent flag, even across the
        // awaited listing, so they describe the supervisor within a single hold.
        auto guard = co_await supervisor->lock();
        machine_supervisor::MachineSupervisor& sup = *guard;
        s.stats = sup.machine_stats();
        s.projects = co_await sup.list_projects(app);
        // The slot, not the process: an exited agent counts until the watchdog releases it.
        s.ferrowick_running = sup.ferrowick_running();
    }
    {
        auto guard = co_await last_error->lock();
        s.error = guard->message;
    }
    s.version = config::kVersion;
    co_return s;
}

async::Task<void> emit(AppHandle app, SharedStartupError last_error, SharedSupervisor supervisor) {
    Snapshot s = co_await snapshot(app, std::move(last_error), std::move(supervisor));
    (void)app.emit("state_changed", to_json(s));
}

async::Task<void> emit_current(AppHandle app, SharedSupervisor supervisor) {
    if (auto last_error = app.try_state<LockedStartupError>())
        co_await emit(app, std::move(last_error), std::move(supervisor));
}

async::Task<void> set_error(AppHandle app, SharedStartupError last_error, SharedSupervisor supervisor,
                            std::string message) {
    {
        // The inner block ends this hold before emit(), because snapshot() locks the same mutex
        // again.
        auto guard = co_await last_error->lock();
        guard->message = std::move(message);
    }
    co_await emit(std::move(app), std::move(last_error), std::move(supervisor));
}

async::Task<json::Value> get_app_state(AppHandle app, SharedStartupError last_error, SharedSupervisor supervisor) {
    co_return to_json(co_await snapshot(std::move(app), std::move(last_error), std::move(supervisor)));
}

}  // namespace orvik::state
