#pragma once
// Locations in the app data directory. Apart from make_data_dir_private, nothing here
// creates, reads or writes a file.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "shell/app_handle.hpp"

namespace orvik::paths {

// The projects index and its temporary file, in the projects root beside the project
// directories.
inline constexpr std::string_view kIndexFileName = "index.json";
inline constexpr std::string_view kIndexTempName = "index.json.tmp";

// A project id names its directory under the projects root. Valid: not empty, no "/",
// no NUL byte, no two dots in a row, not "." (which would name the projects root), and
// neither of the index's two names.
bool valid_project_id(std::string_view id);

Result<std::filesystem::path> data_dir(const AppHandle& app);
Result<std::filesystem::path> projects_root_dir(const AppHandle& app);

// The data directory holds the databases, the object store's metadata with its keys and
// the logs: creates it with permissions 0700, or sets an existing one that is a real
// directory of this user's to 0700. Errors: "resolve app_data_dir"; those of
// file::create_private_dir ("<dir> belongs to another user (uid N)", ...).
Status make_data_dir_private(const AppHandle& app);
// Whether the program may keep its files in the data directory at all: not when what stands
// there belongs to another user (a directory, who could read the keys and databases and
// plant files of their own; a link, which they could point at a folder of theirs at any
// time), nor when it is a link of the user's own to another user's directory. Nothing there
// yet, or a path that cannot be examined, passes (make_data_dir_private reports those).
// `user` is the user the program runs as. Errors: "resolve app_data_dir"; "the data
// directory {} belongs to another user (uid N)"; "the data directory {} is a link that
// belongs to another user (uid N)".
Status check_data_dir_owner(const AppHandle& app);
Status check_data_dir_owner(const AppHandle& app, uid_t user);
Result<std::filesystem::path> project_dir(const AppHandle& app, std::string_view project_id);
Result<std::filesystem::path> project_logs_dir(const AppHandle& app, std::string_view project_id);
Result<std::filesystem::path> project_pgdata_dir(const AppHandle& app, std::string_view project_id);
Result<std::filesystem::path> project_garage_data_dir(const AppHandle& app, std::string_view project_id);
Result<std::filesystem::path> project_garage_meta_dir(const AppHandle& app, std::string_view project_id);

}  // namespace orvik::paths
