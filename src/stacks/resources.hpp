#pragma once
// Locations of the bundled programs and script bundles in the resource directory. The
// programs' folder is `resources/runtime` on disk, a name the packaging fixes.

#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "shell/app_handle.hpp"

namespace orvik::resources {

// `<resource dir>/resources/runtime`: Node.js, PostgreSQL and Garage.
Result<std::filesystem::path> programs_root(const AppHandle& app);
// `<resource dir>/resources/host`: the Host's app and scripts, the Ferrowick agent.
Result<std::filesystem::path> host_root(const AppHandle& app);
// The resource directory itself (the Qorlan bundle is found from it).
Result<std::filesystem::path> resource_dir(const AppHandle& app);

// Each checks that the program is present (following links) before returning its path.
Result<std::filesystem::path> node_bin(const AppHandle& app);
Result<std::filesystem::path> postgres_bin(const AppHandle& app, std::string_view name);
Result<std::filesystem::path> garage_bin(const AppHandle& app);

}  // namespace orvik::resources
