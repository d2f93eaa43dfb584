#pragma once
// Test seams of the updater: included by the tests and benchmarks and by the sources that
// implement them; never by the program's other code (Layers.IncludesRunDownward checks it).

#include <chrono>
#include <functional>
#include <optional>

#include "core/async.hpp"
#include "shell/app_handle.hpp"
#include "updater/update_installer.hpp"
#include "updater/updater.hpp"

namespace orvik::updater {

// Back to the state at start (Idle, no job, nothing announced, no store hook).
void reset_for_tests();
// Called by set_status on the writer's thread between storing a status and announcing it,
// with no lock held, so that a test can store another status in that gap. None (nullptr) by
// default.
using StoreHook = void (*)(const UpdateStatus& stored);
void set_store_hook_for_tests(StoreHook hook);

// Empties PENDING and SIZE_HINT.
void reset_check_for_tests();

struct InstallHooks {
    // Called in place of the window shell's restart: install_update calls it where it would
    // queue the restart to the main thread, install_staged where it would restart at once.
    std::function<void(const AppHandle&)> relaunch;
    // The installer's target; none: detect().
    std::optional<Target> target;
    // How long the staged install waits for the manifest check.
    async::Duration staged_check_limit = std::chrono::seconds(5);
};
void set_install_hooks(InstallHooks hooks);
// The hooks back to none, and no install under way.
void reset_install_hooks();

}  // namespace orvik::updater
