#pragma once
// The update cache: at most one release's files in the cache folder: the partial download,
// the verified archive and a meta file naming the release they belong to.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/json.hpp"

namespace orvik::updater {

// The three paths of one release version inside the cache folder. No check of the version:
// callers build them only from versions that passed is_safe_version.
struct CacheFiles {
    std::filesystem::path part;     // Orvik-{version}.tar.gz.part
    std::filesystem::path archive;  // Orvik-{version}.tar.gz
    std::filesystem::path meta;     // Orvik-{version}.json

    static CacheFiles make(const std::filesystem::path& dir, std::string_view version);
};

// Which release the cached files belong to.
struct CacheMeta {
    std::string version;
    std::string url;
    std::string signature;
    bool operator==(const CacheMeta&) const = default;
};

// {"version":..,"url":..,"signature":..}, compact.
std::string render_meta(const CacheMeta& m);
// A whole meta file's text: one object with the three members as strings, others ignored.
Result<CacheMeta> parse_meta(std::string_view text);

struct Empty {
    bool operator==(const Empty&) const = default;
};
struct Partial {
    std::uint64_t bytes = 0;
    bool operator==(const Partial&) const = default;
};
struct Complete {
    std::uint64_t bytes = 0;
    bool operator==(const Complete&) const = default;
};
using CacheState = std::variant<Empty, Partial, Complete>;

// 1 to 64 bytes of ASCII letters, digits, ".", "+" and "-": a version that stays inside the
// cache folder when it becomes part of a file name.
bool is_safe_version(std::string_view version);

// Makes the folder ready for `meta`'s release: refuses an unsafe version ("refusing unsafe
// version string \"...\"", invalid-argument), creates the folder, removes every file that is
// not one of this release's three, and when the stored meta differs from `meta` (or is
// missing or invalid) removes the partial file and the archive and writes `meta`.
Result<CacheFiles> prepare(const std::filesystem::path& dir, const CacheMeta& meta);
// What is cached for exactly `meta`'s release. Read-only; never fails.
CacheState cached(const std::filesystem::path& dir, const CacheMeta& meta);
// Removes every file in the folder (sub-folders stay). Never fails.
void clear(const std::filesystem::path& dir);
// The stored meta, or nothing when the file is missing or invalid.
std::optional<CacheMeta> read_meta(const std::filesystem::path& meta_file);

}  // namespace orvik::updater
