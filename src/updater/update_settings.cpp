/*
 * Turns the updater's settings into JSON text and back, and keeps them in one file. Both setters
 * work the same way: `read` supplies the whole record, one member is replaced, and `write` stores
 * the record again, so the other member keeps its value. Problems on the way in end in the
 * defaults, while problems on the way out reach the caller as errors. No copy is kept in memory,
 * so each call goes to the disk.
 */
#include "updater/update_settings.hpp"

#include <array>
#include <system_error>

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace orvik::updater::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::update_settings";

}  // namespace

json::Value to_json(const UpdateSettings& s) {
    json::Value v = json::Value::object();
    v["auto_download"] = s.auto_download;
    v["staged"] = json::optional_value(s.staged);
    return v;
}

std::string render_file(const UpdateSettings& s) { return json::pretty(to_json(s)); }

Result<UpdateSettings> parse(std::string_view text) {
    UpdateSettings s;
    // Each field is bound to a member of `s`, so an absent one keeps its initializer: `{}` gives
    // `auto_download` true and no staged version.
    const std::array fields{
        json::bind_field("auto_download", false, s.auto_download),
        json::bind_field("staged", false, s.staged),
    };
    if (auto st = json::parse_record(text, "UpdateSettings", fields); !st) return fail(std::move(st.error()));
    return s;
}

Result<fs::path> file(const AppHandle& app) {
    auto dir = app.path().app_data_dir();
    if (!dir) return fail(std::move(dir.error()).context("resolve app_data_dir"));
    return *dir / kFileName;
}

UpdateSettings read(const AppHandle& app) {
    auto path = file(app);
    if (!path) return {};
    auto bytes = file::read(*path);
    if (!bytes) return {};
    auto parsed = parse(*bytes);
    if (!parsed) {
        log::warn(kLogTarget, "update settings unreadable — using defaults",
                  {{"err", parsed.error()}, {"path", *path}});
        return {};
    }
    return *parsed;
}

Status write(const AppHandle& app, const UpdateSettings& s) {
    auto path = file(app);
    if (!path) return fail(std::move(path.error()));
    if (path->has_parent_path()) {
        const fs::path dir = path->parent_path();
        if (auto st = file::create_dirs(dir, fmt::format("create {}", dir.string())); !st) return st;
    }
    const std::string text = render_file(s);
    // A fresh temporary name per write, so two writers never share one temporary file.
    fs::path temp = *path;
    // Appending to the full path keeps the temporary file in the same directory; a rename replaces
    // a file in one step only within one file system.
    temp += fmt::format(".{}.tmp", text::random_hex(6));
    // The outer message of the failed write gives way to "write <path>" over the same cause.
    if (auto st = file::write_atomic({*path, temp, false}, text); !st)
        return fail(st.error().cause().context(fmt::format("write {}", path->string())));
    return {};
}

Result<UpdateSettings> set_staged(const AppHandle& app, std::optional<std::string> version) {
    UpdateSettings s = read(app);
    // `nullopt` clears the staged version, which is then stored as null.
    s.staged = std::move(version);
    if (auto st = write(app, s); !st) return fail(std::move(st.error()));
    return s;
}

UpdateSettings get_update_settings(const AppHandle& app) { return read(app); }

PageResult<UpdateSettings> set_auto_download_updates(const AppHandle& app, bool enabled) {
    UpdateSettings s = read(app);
    s.auto_download = enabled;
    if (auto st = write(app, s); !st) return std::unexpected(st.error().outer());
    return s;
}

}  // namespace orvik::updater::settings
