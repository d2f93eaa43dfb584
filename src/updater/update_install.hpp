#pragma once
// Installing a downloaded release, now or at the next start.
//
// stage_update marks the downloaded release for the next start; install_update verifies the
// cached archive again, installs it (update_installer) and has the main thread relaunch the
// program; install_staged, the first step of the set-up, installs a staged release before
// anything else of the program starts. The relaunched instance sweeps the process group of
// the one that ended (lifecycle), so no child of the old instance outlives it.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "shell/app_handle.hpp"
#include "updater/update_installer.hpp"

namespace orvik::updater {

// Command `stage_update`: the staged version, or an error text.
async::Task<PageResult<std::string>> stage_update(AppHandle app);
// Command `install_update`: nothing (the program relaunches), or an error text. A second
// call while one installs (or has installed) is refused: "the update is already being
// installed".
async::Task<PageResult<void>> install_update(AppHandle app);
// The set-up's first step. Main thread; never fails; does not return when it installs. A
// staged version not newer than the running one is dropped without asking the server.
void install_staged(const AppHandle& app);

}  // namespace orvik::updater
