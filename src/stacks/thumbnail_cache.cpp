/*
 * Stores, finds, lists and deletes preview pictures on disk, with the project id as the file name.
 * The public functions that take an AppHandle and an id test the id before building a path from
 * it, while read_in leaves that to its caller. A write puts the picture in place first and settles
 * its capture time second, under a process-wide mutex that removals share and readers do not take.
 * Lookups try the cache directory before the legacy file, and a legacy picture carries no capture
 * time.
 */
#include "stacks/thumbnail_cache.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/file.hpp"
#include "core/text.hpp"
#include "stacks/paths.hpp"

namespace orvik::thumbnail_cache {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxCapturedAtChars = 40;

// A write replaces the picture and then its metadata file; holding this lock across both
// (and across a removal) keeps two writers of one id from leaving the later picture with
// the earlier capture time.
std::mutex& write_mutex() {
    static std::mutex m;
    return m;
}

// Only computes the path. The directory may not exist yet; write() creates it.
Result<fs::path> cache_dir(const AppHandle& app) {
    auto d = paths::data_dir(app);
    if (!d) return fail(std::move(d.error()));
    return *d / "thumbnails";
}

// A project directory that cannot be resolved counts as having no legacy picture. The id goes into
// the path unchecked, so callers run is_safe_id first.
std::optional<fs::path> legacy_path(const AppHandle& app, std::string_view id) {
    auto d = paths::project_dir(app, id);
    if (!d) return std::nullopt;
    return *d / "thumbnail.jpg";
}

// Any read error gives none, not just a missing file, so read_in falls back to the legacy picture
// in both cases.
std::optional<std::vector<std::uint8_t>> read_bytes(const fs::path& p) {
    auto bytes = file::read(p);
    if (!bytes) return std::nullopt;
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// The capture time of a metadata file: a JSON object with a text `captured_at` that
// passes the capture-time rule.
std::optional<std::string> read_meta(const fs::path& p) {
    // A missing file, a value that is not an object and a failed parse all give none: the picture
    // is still served, just without a time.
    auto text = file::read_text(p);
    if (!text) return std::nullopt;
    json::Reader reader(*text);
    if (reader.peek() != '{') return std::nullopt;
    std::string captured_at;
    const json::Field fields[] = {json::bind_field("captured_at", true, captured_at)};
    if (!reader.record("Meta", fields) || !reader.finish()) return std::nullopt;
    // The rule applied when writing is applied again here, because the file may have been changed
    // since.
    return clean_captured_at(captured_at);
}

// The result is ignored because a missing file is an ordinary case, such as clearing metadata that
// was never written. The call may change errno.
void unlink_quietly(const fs::path& p) { ::unlink(p.c_str()); }

// Calls f with the UTF-8 (lossy) name of each entry of dir, in directory order.
// A directory that cannot be read yields nothing.
template <class F>
void for_each_name(const fs::path& dir, F&& f) {
    // The error_code overloads keep a failure from throwing. An error part-way ends the loop, and
    // the names already passed to f stand.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        f(text::utf8_lossy(it->path().filename().native()));
    }
}

}  // namespace

json::Value to_json(const CacheEntry& e) {
    json::Value v = json::Value::object();
    v["id"] = e.id;
    v["captured_at"] = json::optional_value(e.captured_at);
    return v;
}

// With no dot or slash allowed, an id can neither leave the directory nor blur the suffix added to
// it. The longest name built from one is 128 bytes plus ".jpg.4294967295.tmp", 147 in all, which
// fits the usual limit of 255.
bool is_safe_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdBytes) return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// The text is not parsed as a date: "::" passes, while "12:30 UTC" fails at its inner space.
std::optional<std::string> clean_captured_at(std::string_view captured_at) {
    const std::string_view t = text::trim_white_space(captured_at);
    if (t.empty() || t.size() > kMaxCapturedAtChars) return std::nullopt;
    const bool ok = std::ranges::all_of(t, [](char c) { return (c >= '0' && c <= '9') || std::strchr("+-.:TZ", c); });
    if (!ok) return std::nullopt;
    return std::string(t);
}

// The length tests come before the indexing. Exactly kMaxBytes is still accepted, and only the
// leading JPEG marker bytes are compared; the picture is not decoded.
std::optional<std::string> bytes_problem(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return "empty body";
    if (bytes.size() > kMaxBytes) return "thumbnail is larger than 2 MB";
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF) return "thumbnail is not a JPEG";
    return std::nullopt;
}

Status write(const AppHandle& app, std::string_view project_id, std::span<const std::uint8_t> bytes,
             std::optional<std::string_view> captured_at) {
    if (!is_safe_id(project_id)) return fail("invalid project id");
    auto dir = cache_dir(app);
    if (!dir) return fail(std::move(dir.error()));
    if (auto problem = bytes_problem(bytes)) return fail(std::move(*problem));

    // Taken after the checks that need no disk, so refused input never waits for another writer.
    std::lock_guard lock(write_mutex());
    if (auto st = file::create_dirs(*dir, fmt::format("mkdir -p {}", dir->string())); !st) return st;

    const std::string id(project_id);
    // The mutex covers this process only; the random number gives writers in other processes their
    // own temporary file. A leftover ends in ".tmp", so list() skips it.
    std::uint32_t n = 0;
    text::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&n), sizeof n));
    const fs::path temp = *dir / fmt::format("{}.jpg.{}.tmp", id, n);
    const fs::path target = *dir / (id + ".jpg");
    if (auto st = file::write_file(temp, bytes); !st) {
        unlink_quietly(temp);
        return fail(std::move(st.error()).context(fmt::format("write {}", temp.string())));
    }
    // Both names are in one directory, so the rename replaces the old picture in one step and a
    // reader without the lock sees either the old picture or the new one, whole.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // Saved first, since the unlink below may overwrite errno.
        const int err = errno;
        unlink_quietly(temp);
        return fail(Error::from_errno(err).context(fmt::format("rename {}", target.string())));
    }

    const fs::path meta = *dir / (id + ".json");
    // A capture time that breaks the rule is not an error; it is handled as if none had been
    // given.
    const std::optional<std::string> stamp = captured_at ? clean_captured_at(*captured_at) : std::nullopt;
    if (!stamp) {
        // Metadata left from an earlier picture would otherwise be read as the new one's capture
        // time.
        unlink_quietly(meta);
        return {};
    }
    json::Value v = json::Value::object();
    v["captured_at"] = *stamp;
    if (auto st = file::write_file(meta, json::compact(v)); !st)
        return fail(std::move(st.error()).context(fmt::format("write {}", meta.string())));
    return {};
}

std::optional<Thumbnail> read_in(const fs::path& dir, const std::optional<fs::path>& legacy,
                                 std::string_view project_id) {
    const std::string id(project_id);
    if (auto bytes = read_bytes(dir / (id + ".jpg")))
        return Thumbnail{std::move(*bytes), read_meta(dir / (id + ".json"))};
    if (legacy) {
        if (auto bytes = read_bytes(*legacy)) return Thumbnail{std::move(*bytes), std::nullopt};
    }
    return std::nullopt;
}

std::optional<Thumbnail> read(const AppHandle& app, std::string_view project_id) {
    if (!is_safe_id(project_id)) return std::nullopt;
    auto dir = cache_dir(app);
    if (!dir) return std::nullopt;
    return read_in(*dir, legacy_path(app, project_id), project_id);
}

bool exists(const AppHandle& app, std::string_view project_id) {
    if (!is_safe_id(project_id)) return false;
    // A failed existence test counts as absent, and the legacy file is tried even when the cache
    // directory cannot be resolved.
    std::error_code ec;
    if (auto dir = cache_dir(app); dir && fs::exists(*dir / (std::string(project_id) + ".jpg"), ec)) return true;
    if (auto legacy = legacy_path(app, project_id); legacy && fs::exists(*legacy, ec)) return true;
    return false;
}

void remove(const AppHandle& app, std::string_view project_id) {
    if (!is_safe_id(project_id)) return;
    auto dir = cache_dir(app);
    if (!dir) return;
    std::lock_guard lock(write_mutex());
    const std::string id(project_id);
    // The picture goes first: without it, readers no longer look at the metadata.
    unlink_quietly(*dir / (id + ".jpg"));
    unlink_quietly(*dir / (id + ".json"));
}

std::vector<CacheEntry> list(const AppHandle& app) {
    std::vector<CacheEntry> out;
    if (auto dir = cache_dir(app)) {
        for_each_name(*dir, [&](const std::string& name) {
            constexpr std::string_view suffix = ".jpg";
            if (!name.ends_with(suffix)) return;
            const std::string id = name.substr(0, name.size() - suffix.size());
            if (!is_safe_id(id)) return;
            // The listing needs the capture time only: the picture itself is not read.
            out.push_back({id, read_meta(*dir / (id + ".json"))});
        });
    }
    // Independent of the first half: if either directory cannot be resolved, the other is still
    // listed.
    if (auto root = paths::projects_root_dir(app)) {
        for_each_name(*root, [&](const std::string& name) {
            if (!is_safe_id(name)) return;
            std::error_code ec;
            if (!fs::exists(*root / name / "thumbnail.jpg", ec)) return;
            // A project with both pictures appears once, as the cached entry with its capture
            // time.
            if (std::ranges::find(out, name, &CacheEntry::id) != out.end()) return;
            out.push_back({name, std::nullopt});
        });
    }
    return out;
}

}  // namespace orvik::thumbnail_cache
