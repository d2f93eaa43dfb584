// The permission set against the handlers: every command name pages are granted is one the
// program's command table or a module of the window shell (its own or a facility's, as the
// program builds it) answers, so that a name granted and never written fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "config/manifest.hpp"
#include "desktop/commands.hpp"
#include "desktop/frame.hpp"
#include "support/windowless_shell.hpp"

namespace orvik {
namespace {

// The shell's default module groups are granted whole although it builds only a few of their
// commands; a page that calls one of the others is answered "Command <name> not found". These
// are those groups, and the names of the built groups that are not built.
constexpr std::string_view kUnbuiltModules[] = {"image", "menu", "path", "resources", "tray", "webview", "window"};
constexpr std::string_view kUnbuiltCommands[] = {
    "app.identifier",        "app.bundle_type",     "app.supports_multiple_windows",
    "app.register_listener", "app.remove_listener", "app.shell_version",
    "event.emit_to",
};

bool in_unbuilt_module(std::string_view name) {
    const std::string_view module = name.substr(0, name.find('.'));
    return std::ranges::find(kUnbuiltModules, module) != std::end(kUnbuiltModules);
}

bool unbuilt(std::string_view name) {
    return in_unbuilt_module(name) || std::ranges::find(kUnbuiltCommands, name) != std::end(kUnbuiltCommands);
}

TEST(GrantedCommands, EveryGrantedNameHasAHandler) {
    // The shell's modules as the program builds it: its own and the facilities' commands.
    auto shell = testing::WindowlessShell::make(desktop::shell_options());
    const std::span<const std::string_view> table = commands::command_names();

    for (std::string_view name : config::program_commands())
        EXPECT_NE(std::ranges::find(table, name), table.end()) << name << " is granted but not in the command table";
    for (std::string_view name : config::granted_module_commands()) {
        if (unbuilt(name)) {
            EXPECT_FALSE(shell->modules.contains(name)) << name << " is built now: take it off the unbuilt lists";
        } else {
            EXPECT_TRUE(shell->modules.contains(name)) << name << " is granted but no module command answers it";
        }
    }
    // The unbuilt lists name only what is granted.
    const auto granted = config::granted_module_commands();
    for (std::string_view name : kUnbuiltCommands) EXPECT_NE(std::ranges::find(granted, name), granted.end()) << name;
    for (std::string_view module : kUnbuiltModules) {
        const std::string prefix = fmt::format("{}.", module);
        EXPECT_TRUE(std::ranges::any_of(granted, [&](std::string_view n) { return n.starts_with(prefix); })) << module;
    }
    shell->drop_handlers();
}

}  // namespace
}  // namespace orvik
