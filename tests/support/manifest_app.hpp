#pragma once
// An application handle without a window shell but with the program's application context
// (the compiled-in manifest), for tests of modules that read the configuration.

#include <filesystem>
#include <functional>

#include "shell/app_context.hpp"
#include "shell/app_handle.hpp"

namespace orvik::testing {

// make_app's handle (data and cache under `root`), whose context() is the program's
// application context, changed by `edit` first when given.
AppHandle make_app_with_manifest(const std::filesystem::path& root,
                                 const std::function<void(shell::AppContext&)>& edit = {});

}  // namespace orvik::testing
