#pragma once
// The page's pairing and agent commands: pair this machine with the cloud coordinator,
// forget the pairing, and make the Ferrowick agent follow the pairing at once.

#include <optional>
#include <string>

#include "desktop/commands.hpp"
#include "desktop/state.hpp"

namespace orvik::pair_commands {

using shell::Answer;

// Longest pairing code and machine name, in bytes of UTF-8 after trimming.
inline constexpr std::size_t kMaxCodeBytes = 16;
inline constexpr std::size_t kMaxMachineNameBytes = 100;

// Redeems the code at the coordinator (the built-in one when `lumdar_url` is absent or
// blank); answers the PairCompleted that is also sent as "pair_completed". A refusal by the
// coordinator is an answer (outcome "failed"), not an error.
async::Task<Answer> redeem_pair(std::string code, std::string machine_name, std::optional<std::string> lumdar_url,
                                AppHandle app);
// Removes machine.json, lets the supervisor stop the agent, pushes "state_changed"; null.
async::Task<Answer> unpair_machine(AppHandle app, state::SharedSupervisor sup, state::SharedStartupError rt,
                                   commands::SharedServerAccess sup_url);
// Starts the agent when the machine is paired and none is held (stops it when unpaired),
// pushes "state_changed"; answers whether an agent is held.
async::Task<Answer> refresh_ferrowick(AppHandle app, state::SharedSupervisor sup, state::SharedStartupError rt,
                                      commands::SharedServerAccess sup_url);

}  // namespace orvik::pair_commands
