#pragma once
// The thumbnail cache: one JPEG preview per project in `<app data>/thumbnails`
// (`<id>.jpg`, with `<id>.json` holding the capture time), and the older per-project
// `projects/<id>/thumbnail.jpg`, which is read but never written or removed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "shell/app_handle.hpp"

namespace orvik::thumbnail_cache {

// Largest picture accepted: 2 MiB.
inline constexpr std::size_t kMaxBytes = 2 * 1024 * 1024;

// One listed picture.
struct CacheEntry {
    std::string id;
    std::optional<std::string> captured_at;

    bool operator==(const CacheEntry&) const = default;
};

// A stored picture with its capture time.
struct Thumbnail {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> captured_at;
};

// {"id": ..., "captured_at": ... or null}
json::Value to_json(const CacheEntry& e);

// 1 to 128 bytes of ASCII letters, digits, "_" and "-".
bool is_safe_id(std::string_view id);
// The capture time trimmed, when it is 1 to 40 characters of digits and "+-.:TZ".
std::optional<std::string> clean_captured_at(std::string_view captured_at);
// "empty body", "thumbnail is larger than 2 MB", "thumbnail is not a JPEG", or none.
std::optional<std::string> bytes_problem(std::span<const std::uint8_t> bytes);

// Stores the picture (temporary file, then rename) and its capture time. Writes and
// removals in this process never overlap, so a picture always keeps its own capture time.
// Errors: "invalid project id", "resolve app_data_dir", the picture's problem, then
// "mkdir -p <thumbnails dir>", "write <temp>", "rename <dir>/<id>.jpg" and "write
// <dir>/<id>.json", each over the OS error.
Status write(const AppHandle& app, std::string_view project_id, std::span<const std::uint8_t> bytes,
             std::optional<std::string_view> captured_at);
// The cached picture, else the legacy one; none when there is neither.
std::optional<Thumbnail> read(const AppHandle& app, std::string_view project_id);
// Whether there is a cached or a legacy picture.
bool exists(const AppHandle& app, std::string_view project_id);
// Deletes the cached picture and its metadata; a legacy picture stays.
void remove(const AppHandle& app, std::string_view project_id);
// The cached pictures, then the legacy ones not already listed.
std::vector<CacheEntry> list(const AppHandle& app);
// Reads `<id>.jpg` in `dir` (with its capture time), else the legacy file.
std::optional<Thumbnail> read_in(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& legacy,
                                 std::string_view project_id);

}  // namespace orvik::thumbnail_cache
