/*
 * Keeps one release's files in a folder and tells from a meta file what they are worth. prepare
 * removes the older partial file and archive before it writes the new meta, so that stopping
 * between the two steps doesn't put old bytes under a new release's name. cached compares the
 * stored meta with the wanted one before it looks at the files. No lock is taken here, so callers
 * must keep prepare and clear from running at the same time.
 */
#include "updater/update_cache.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/file.hpp"

namespace orvik::updater {

namespace fs = std::filesystem;

namespace {

// The version as a quoted literal: quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", u);
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace

CacheFiles CacheFiles::make(const fs::path& dir, std::string_view version) {
    return CacheFiles{dir / fmt::format("Orvik-{}.tar.gz.part", version), dir / fmt::format("Orvik-{}.tar.gz", version),
                      dir / fmt::format("Orvik-{}.json", version)};
}

std::string render_meta(const CacheMeta& m) {
    json::Value v = json::Value::object();
    v["version"] = m.version;
    v["url"] = m.url;
    v["signature"] = m.signature;
    return json::compact(v);
}

Result<CacheMeta> parse_meta(std::string_view text) {
    CacheMeta m;
    const std::array fields{json::bind_field("version", true, m.version), json::bind_field("url", true, m.url),
                            json::bind_field("signature", true, m.signature)};
    if (auto st = json::parse_record(text, "CacheMeta", fields); !st) return fail(std::move(st.error()));
    return m;
}

// Slashes and backslashes fail the test. Dots may repeat, but make puts fixed text around them:
// ".." ends up in the name "Orvik-...json", not as a path step of its own.
bool is_safe_version(std::string_view version) {
    if (version.empty() || version.size() > 64) return false;
    for (const char c : version) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '+' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<CacheMeta> read_meta(const fs::path& meta_file) {
    auto text = file::read_text(meta_file);
    if (!text) return std::nullopt;
    auto meta = parse_meta(*text);
    if (!meta) return std::nullopt;
    return *meta;
}

Result<CacheFiles> prepare(const fs::path& dir, const CacheMeta& meta) {
    if (!is_safe_version(meta.version)) return fail("refusing unsafe version string {}", debug_quoted(meta.version));
    if (auto st = file::create_dirs(dir, fmt::format("create {}", dir.string())); !st)
        return fail(std::move(st.error()));
    std::error_code ec;
    CacheFiles files = CacheFiles::make(dir, meta.version);

    fs::directory_iterator it(dir, ec);
    if (ec) return fail_errno(ec.value());
    // An error while walking the folder just ends the sweep, unlike a failure to open it; files
    // left over are tried again by the next prepare.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        if (p == files.part || p == files.archive || p == files.meta) continue;
        (void)file::remove_file(p);  // sub-folders stay
    }

    // An empty optional never equals a meta, so a missing or invalid file takes the same path as a
    // different release.
    if (read_meta(files.meta) == meta) return files;
    (void)file::remove_file(files.part);
    (void)file::remove_file(files.archive);
    if (auto st = file::write_file(files.meta, render_meta(meta)); !st) return fail(std::move(st.error()));
    return files;
}

CacheState cached(const fs::path& dir, const CacheMeta& meta) {
    if (!is_safe_version(meta.version)) return Empty{};
    const CacheFiles files = CacheFiles::make(dir, meta.version);
    if (read_meta(files.meta) != meta) return Empty{};
    // The archive wins over a partial file beside it. Presence and length decide here; the bytes
    // are verified before an install.
    if (auto n = file::length(files.archive)) return Complete{*n};
    if (auto n = file::length(files.part); n && *n != 0) return Partial{*n};
    return Empty{};
}

void clear(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) (void)file::remove_file(it->path());
}

}  // namespace orvik::updater
