#pragma once
// Locations of the runtime programs and script bundles in the resource directory.

#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "shell/app_handle.hpp"

namespace orvik::runtime {

Result<std::filesystem::path> runtime_root(const AppHandle& app);
Result<std::filesystem::path> host_resources_root(const AppHandle& app);
// The resource directory itself (the Qorlan bundle is found from it).
Result<std::filesystem::path> resource_dir(const AppHandle& app);

// Each checks that the program is present (following links) before returning its path.
Result<std::filesystem::path> node_bin(const AppHandle& app);
Result<std::filesystem::path> postgres_bin(const AppHandle& app, std::string_view name);
Result<std::filesystem::path> garage_bin(const AppHandle& app);

}  // namespace orvik::runtime
