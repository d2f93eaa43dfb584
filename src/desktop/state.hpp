#pragma once
// The application state the page draws from: the Snapshot (pairing, agent, machine figures,
// projects, the last start-up error, the version), the slot that keeps that error, and the
// operations that build the snapshot and push it to the page as "state_changed".
//
// Lock order: the machine supervisor's mutex is taken and released before the start-up
// error's; the two are never held together. emit and set_error take the machine
// supervisor's mutex themselves: callers must not hold it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "shell/app_handle.hpp"
#include "stacks/machine_supervisor.hpp"

namespace orvik::state {

// The last start-up error to show the user. Set only by set_error; never cleared.
struct StartupError {
    std::optional<std::string> message;
};

// The one StartupError of the run behind its asynchronous mutex (registered as shared state).
using LockedStartupError = async::Locked<StartupError>;

using SharedStartupError = std::shared_ptr<LockedStartupError>;
using SharedSupervisor = std::shared_ptr<machine_supervisor::LockedMachineSupervisor>;

// Members in the order of the JSON object.
struct Snapshot {
    bool paired = false;
    std::optional<std::string> machine_id;
    std::optional<std::string> machine_name;
    std::optional<std::string> lumdar_url;
    bool ferrowick_running = false;
    machine_supervisor::MachineStats stats;
    std::vector<machine_supervisor::ProjectStatus> projects;
    std::optional<std::string> error;
    std::string version;
};

// The nine members in order; absent texts as null.
json::Value to_json(const Snapshot& s);

// Built afresh from the machine file, the machine supervisor (under its lock) and the
// start-up error (under its lock, after the supervisor's was released). Never fails.
async::Task<Snapshot> snapshot(AppHandle app, SharedStartupError last_error, SharedSupervisor supervisor);

// Builds a snapshot and sends it to every page as "state_changed". A failed send is dropped.
async::Task<void> emit(AppHandle app, SharedStartupError last_error, SharedSupervisor supervisor);

// emit() with the start-up error the app keeps; nothing when it keeps none (no window shell).
// What the control server calls when a route has changed the project list.
async::Task<void> emit_current(AppHandle app, SharedSupervisor supervisor);

// Stores the message as the start-up error (replacing an earlier one), then emits.
async::Task<void> set_error(AppHandle app, SharedStartupError last_error, SharedSupervisor supervisor,
                            std::string message);

// The body of the command `get_app_state`: the snapshot in its JSON form.
async::Task<json::Value> get_app_state(AppHandle app, SharedStartupError last_error, SharedSupervisor supervisor);

}  // namespace orvik::state
