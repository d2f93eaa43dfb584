#pragma once
// Locations in the app data directory. Nothing here creates, reads or writes a file.

#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "shell/app_handle.hpp"

namespace orvik::paths {

// A project id names its directory under the projects root. Valid: not empty, no "/",
// no NUL byte, no two dots in a row, and not "." (which would name the projects root).
bool valid_project_id(std::string_view id);

Result<std::filesystem::path> data_dir(const AppHandle& app);
Result<std::filesystem::path> projects_root_dir(const AppHandle& app);
Result<std::filesystem::path> project_dir(const AppHandle& app, std::string_view project_id);
Result<std::filesystem::path> project_logs_dir(const AppHandle& app, std::string_view project_id);
Result<std::filesystem::path> project_pgdata_dir(const AppHandle& app, std::string_view project_id);
Result<std::filesystem::path> project_garage_data_dir(const AppHandle& app, std::string_view project_id);
Result<std::filesystem::path> project_garage_meta_dir(const AppHandle& app, std::string_view project_id);

}  // namespace orvik::paths
