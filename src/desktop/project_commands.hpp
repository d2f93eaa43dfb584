#pragma once
// The page's project commands: start a project's stack (answering its Host address), stop
// it, delete it from this machine. Each holds the machine supervisor's lock for the whole
// operation, releases it, and after a success pushes a fresh state snapshot to the page.

#include <string>

#include "desktop/commands.hpp"
#include "desktop/state.hpp"

namespace orvik::project_commands {

using shell::Answer;

// The Host address; "state_changed" is pushed before the answer. A failed start is logged
// ("start_project failed") and answered with its error line; no event.
async::Task<Answer> start_project(std::string project_id, AppHandle app, state::SharedSupervisor sup,
                                  state::SharedStartupError rt);
// Null; always pushes "state_changed" (also for an id that is not running).
async::Task<Answer> stop_project(std::string project_id, AppHandle app, state::SharedSupervisor sup,
                                 state::SharedStartupError rt);
// Null after the project's stack, directory, index entry and thumbnail are gone; refused
// without `confirm` true.
async::Task<Answer> delete_project_local(std::string project_id, bool confirm, AppHandle app,
                                         state::SharedSupervisor sup, state::SharedStartupError rt);

}  // namespace orvik::project_commands
