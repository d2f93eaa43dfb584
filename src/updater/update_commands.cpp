#include "updater/update_commands.hpp"

#include "updater/updater.hpp"

namespace orvik::updater_cmds {

Answer update_status() { return updater::to_json(updater::status()); }

Answer cancel_update_download() {
    updater::cancel_update_download();
    return json::Value(nullptr);
}

}  // namespace orvik::updater_cmds
