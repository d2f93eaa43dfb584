#pragma once
// The window shell's path service: where the per-user data and cache directories
// and the installed resource directory are. Resolved on every call; nothing is created.

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace orvik::shell {

class PathService {
public:
    // identifier names the per-user directories ("qel.orvik.desktop"), package_name the
    // installed resource directory ("Orvik").
    PathService(std::string identifier, std::string package_name);

    // $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with the identifier.
    Result<std::filesystem::path> app_data_dir() const;
    // $XDG_CACHE_HOME (when absolute) or ~/.cache, joined with the identifier.
    Result<std::filesystem::path> app_cache_dir() const;
    // The resource directory: a development build running in place uses the directory of
    // its executable (marked by ".orvik-dev-build" beside it); then ../lib/<package> next to
    // the executable's directory; then usr/lib/<package> inside $APPDIR; then /usr/lib/<package>.
    Result<std::filesystem::path> resource_dir() const;

    const std::string& identifier() const { return identifier_; }
    const std::string& package_name() const { return package_name_; }

private:
    friend struct PathServiceSeams;  // the tests' fixed directories (shell/testing.hpp)
    Result<std::filesystem::path> executable() const;

    std::string identifier_;
    std::string package_name_;
    std::optional<std::filesystem::path> resource_dir_override_;
    std::optional<std::filesystem::path> exe_override_;
};

// The marker file a development build writes beside its executable.
inline constexpr const char* kDevBuildMarker = ".orvik-dev-build";

}  // namespace orvik::shell
