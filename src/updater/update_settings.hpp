#pragma once
// The updater's persistent settings: whether new releases are downloaded automatically, and
// which downloaded release is staged for installation at the next start. Kept as
// update-settings.json in the app data directory, pretty-printed; written to a temporary
// file beside it and renamed over it, so a crash mid-write never loses the other member.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "shell/app_handle.hpp"

namespace orvik::updater::settings {

inline constexpr std::string_view kFileName = "update-settings.json";

struct UpdateSettings {
    bool auto_download = true;
    std::optional<std::string> staged;
    bool operator==(const UpdateSettings&) const = default;
};

// {"auto_download":true,"staged":null}, members in this order.
json::Value to_json(const UpdateSettings& s);
// The file's text: the pretty form with a 2-space indent, no line break at the end.
std::string render_file(const UpdateSettings& s);
// A whole file's text: one object, `auto_download` a boolean, `staged` a string or null,
// absent members at their defaults, other members ignored.
Result<UpdateSettings> parse(std::string_view text);

// The settings file's path; fails ("resolve app_data_dir") when the app data directory can't
// be resolved.
Result<std::filesystem::path> file(const AppHandle& app);
// The stored settings, or the defaults when the file is missing or unreadable (then nothing is
// logged) or invalid (then WARN "update settings unreadable — using defaults").
UpdateSettings read(const AppHandle& app);
// Writes the settings. Errors: "resolve app_data_dir", "create <dir>", "serialize update
// settings", "write <file>", each over its cause.
Status write(const AppHandle& app, const UpdateSettings& s);
// Reads, replaces `staged`, writes; the new settings.
Result<UpdateSettings> set_staged(const AppHandle& app, std::optional<std::string> version);

// Command `get_update_settings`.
UpdateSettings get_update_settings(const AppHandle& app);
// Command `set_auto_download_updates`: the new settings, or the outermost message of the
// write's error.
PageResult<UpdateSettings> set_auto_download_updates(const AppHandle& app, bool enabled);

}  // namespace orvik::updater::settings
