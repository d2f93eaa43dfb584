/*
 * Works out the data, cache and resource directories from the environment and the executable's
 * place, afresh on each call. The per-user paths come from an XDG variable or the home directory,
 * while the resource path tries a list of candidates in order.
 */
#include "shell/path_service.hpp"

#include <cstdlib>
#include <system_error>

#include "core/process.hpp"

namespace orvik::shell {

namespace fs = std::filesystem;

namespace {

// An environment variable that holds an absolute path, else nothing.
std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

Result<fs::path> home_dir() {
    const char* h = std::getenv("HOME");
    if (!h || !*h) return fail("no home directory found");
    return fs::path(h);
}

Result<fs::path> xdg_dir(const char* var, const char* fallback) {
    // A relative value counts as unset. With HOME=/home/u and no usable XDG_CACHE_HOME, the result
    // is /home/u/.cache; HOME is not read when the variable serves.
    if (auto p = absolute_env(var)) return *p;
    auto home = home_dir();
    if (!home) return fail(std::move(home.error()));
    return *home / fallback;
}

}  // namespace

PathService::PathService(std::string identifier, std::string package_name)
    : identifier_(std::move(identifier)), package_name_(std::move(package_name)) {}

Result<fs::path> PathService::app_data_dir() const {
    auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
    if (!base) return fail(std::move(base.error()));
    return *base / identifier_;
}

Result<fs::path> PathService::app_cache_dir() const {
    auto base = xdg_dir("XDG_CACHE_HOME", ".cache");
    if (!base) return fail(std::move(base.error()));
    return *base / identifier_;
}

Result<fs::path> PathService::executable() const {
    if (exe_override_) return *exe_override_;
    return process::own_executable();
}

Result<fs::path> PathService::resource_dir() const {
    if (resource_dir_override_) return *resource_dir_override_;
    auto exe = executable();
    if (!exe) return fail(std::move(exe.error()));
    const fs::path exe_dir = exe->parent_path();
    std::error_code ec;
    // With ec a file system error reads as "not there", so the search goes on instead of throwing.
    if (fs::exists(exe_dir / kDevBuildMarker, ec)) return exe_dir;
    const fs::path sibling = exe_dir / ".." / "lib" / package_name_;
    if (fs::exists(sibling, ec)) {
        // Resolves links and the "..": /opt/app/bin/../lib/P becomes /opt/app/lib/P. If that
        // fails, the next candidate is tried.
        fs::path resolved = fs::canonical(sibling, ec);
        if (!ec) return resolved;
    }
    if (auto appdir = absolute_env("APPDIR")) return *appdir / "usr" / "lib" / package_name_;
    // The last resort, returned without checking that it exists.
    return fs::path("/usr/lib") / package_name_;
}

}  // namespace orvik::shell
