#pragma once
// The application state the page draws from: the Snapshot (pairing, agent, machine figures,
// projects, the last start-up error, the version), the runtime state that holds that error,
// and the operations that build the snapshot and push it to the page as "state_changed".
//
// Lock order: the machine supervisor's mutex is taken and released before the runtime's;
// the two are never held together. emit and set_error take the machine supervisor's mutex
// themselves: callers must not hold it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "shell/app_handle.hpp"
#include "stacks/machine_supervisor.hpp"

namespace orvik::state {

// The application runtime state: the last start-up error to show the user. Set only by
// set_error; never cleared.
struct Runtime {
    std::optional<std::string> error;
};

// The one Runtime of the run behind its asynchronous mutex (registered as shared state).
struct LockedRuntime {
    async::AsyncMutex mutex;
    Runtime runtime;
};

using SharedRuntime = std::shared_ptr<LockedRuntime>;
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
// runtime state (under its lock, after the supervisor's was released). Never fails.
async::Task<Snapshot> snapshot(AppHandle app, SharedRuntime runtime, SharedSupervisor supervisor);

// Builds a snapshot and sends it to every page as "state_changed". A failed send is dropped.
async::Task<void> emit(AppHandle app, SharedRuntime runtime, SharedSupervisor supervisor);

// emit() with the runtime state the app keeps; nothing when it keeps none (no window shell).
// What the control server calls when a route has changed the project list.
async::Task<void> emit_current(AppHandle app, SharedSupervisor supervisor);

// Stores the message as the runtime's error (replacing an earlier one), then emits.
async::Task<void> set_error(AppHandle app, SharedRuntime runtime, SharedSupervisor supervisor, std::string message);

// The body of the command `get_app_state`: the snapshot in its JSON form.
async::Task<json::Value> get_app_state(AppHandle app, SharedRuntime runtime, SharedSupervisor supervisor);

}  // namespace orvik::state
