#pragma once
// The installer behind install_update and the staged install: it replaces this copy of the
// program the way it was installed.
//
//   AppImage ($APPIMAGE names the running image): the image is taken from the release archive
//     (a gzip-compressed tar), written beside the running one, made executable and renamed
//     over it, so whoever opens the path sees the old image or the new one, never a part.
//   Debian package (dpkg lists the running executable as a file of the program's package):
//     the package from the archive is written into a private temporary folder and installed
//     with dpkg as the administrator through pkexec, which asks for the password.
//   Anything else (a development build, another package type): a clear error, nothing done.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"

namespace orvik::updater {

// Where dpkg lists the files of each installed package.
inline constexpr const char* kDpkgInfoDir = "/var/lib/dpkg/info";

// How this copy of the program was installed, and what the installer runs for it.
struct Target {
    enum class Kind { appimage, deb, none };
    Kind kind = Kind::none;
    std::filesystem::path image;  // appimage: the running image file
    // deb: absolute paths, so the administrator's command never depends on our PATH.
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    std::filesystem::path dpkg = "/usr/bin/dpkg";
};

// From the environment: $APPIMAGE, an absolute path of a regular file, makes an AppImage; an
// executable that `dpkg_info_dir`/orvik-desktop.list names makes a Debian package.
Target detect(const std::filesystem::path& dpkg_info_dir = kDpkgInfoDir);

// "appimage", "deb", or none: the suffix of the manifest's platform key for this copy.
std::optional<std::string> package_type();

// The error of a copy that can't replace itself.
inline constexpr std::string_view kCannotUpdate =
    "this copy of Orvik can't update itself: it runs neither from an AppImage nor from an installed Debian "
    "package";

// The first regular file of the gzip-compressed tar `archive` whose name ends with `suffix`
// (letters in any case). Errors: "the update archive can't be read: <libarchive's text>",
// "the update archive holds no <suffix> file". Blocking.
PageResult<std::string> extract(std::string_view archive, std::string_view suffix);

// Installs the release archive for `target`. The error is a text for the page: the archive's
// error, "couldn't replace <image>: <OS error>", "installing the package failed (<exit>): <last
// line of its errors>", kCannotUpdate.
async::Task<PageResult<void>> install(Target target, std::shared_ptr<const std::string> archive);

}  // namespace orvik::updater
