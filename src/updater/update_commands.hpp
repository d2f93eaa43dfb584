#pragma once
// The updater's page commands, as bodies for the command dispatcher's table.

#include <expected>
#include <string>

#include "core/json.hpp"

namespace orvik::updater_cmds {

using Answer = std::expected<json::Value, std::string>;

// In place: the current status as its JSON object.
Answer update_status();
// In place: asks a registered download job to stop; null. The status is left to the job.
Answer cancel_update_download();

}  // namespace orvik::updater_cmds
