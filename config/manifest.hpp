#pragma once
// The application manifest: the program's fixed description of itself, compiled in.

#include "config/version.hpp"
#include "shell/acl.hpp"
#include "shell/app_context.hpp"

namespace orvik::config {

inline constexpr const char* kProductName = "Orvik";
inline constexpr const char* kIdentifier = "qel.orvik.desktop";
inline constexpr const char* kPackageName = "orvik-desktop";

// The host of the update service and the release-signing public key: build settings.
const char* update_host();
const char* updater_pubkey();
// Whether updater_pubkey is the development release key (the same 32 key bytes, whatever
// its key id and comment), whose secret is in the source tree. Decided when the build is
// configured (cmake/release_key.cmake).
bool development_release_key();
// The updater's endpoint, with its placeholders as they stand: on the update host, or on the
// update service at `origin` ("scheme://host[:port]").
std::string updater_endpoint();
std::string updater_endpoint(std::string_view origin);

// The access table of page commands.
shell::CommandAccessTable command_access_table();
// The program's own commands that pages may be granted, by name.
std::span<const std::string_view> program_commands();
// The window shell's module commands granted to pages, by full name ("event.listen").
std::span<const std::string_view> granted_module_commands();

}  // namespace orvik::config

namespace orvik::run {

// Builds the application context: configuration, package information, default window icon,
// command access table, embedded files and the script-interface scripts.
shell::AppContext inner();

}  // namespace orvik::run
