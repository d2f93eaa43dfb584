// The access table of page commands: every granted name admits the window "main", for the
// embedded pages and for pages served over plain HTTP from the loopback names.

#include <array>

#include "config/manifest.hpp"

namespace orvik::config {

namespace {

// The program's own commands pages may invoke. get_update_settings,
// set_auto_download_updates and stage_update are deliberately absent.
constexpr std::array<std::string_view, 23> kProgramCommands = {
    "cancel_update_download",
    "capture_project_thumbnail",
    "check_for_update",
    "delete_project_local",
    "download_update",
    "get_app_state",
    "install_update",
    "open_external",
    "operator_bootstrap",
    "operator_pubkey",
    "operator_upgrade_to_hardware",
    "quit_cancel",
    "quit_hold",
    "quit_proceed",
    "record_owner_enrollment",
    "redeem_pair",
    "refresh_ferrowick",
    "restart_app",
    "set_unsaved_work",
    "start_project",
    "stop_project",
    "unpair_machine",
    "update_status",
};

// The default groups of the shell's modules, the window module's dragging permission and the
// process and updater facilities' defaults. The groups are granted whole although the shell
// builds only event.listen, event.unlisten, event.emit, app.name and app.version of them: a
// page that calls another is answered "Command <name> not found" (the test of granted names
// lists them).
constexpr std::array<std::string_view, 99> kModuleCommands = {
    // app (8)
    "app.name",
    "app.version",
    "app.identifier",
    "app.bundle_type",
    "app.supports_multiple_windows",
    "app.register_listener",
    "app.remove_listener",
    "app.shell_version",
    // event (4)
    "event.emit",
    "event.emit_to",
    "event.listen",
    "event.unlisten",
    // image (5)
    "image.new",
    "image.from_bytes",
    "image.from_path",
    "image.rgba",
    "image.size",
    // menu (22)
    "menu.new",
    "menu.create_default",
    "menu.append",
    "menu.prepend",
    "menu.insert",
    "menu.remove",
    "menu.remove_at",
    "menu.items",
    "menu.get",
    "menu.text",
    "menu.is_checked",
    "menu.is_enabled",
    "menu.set_text",
    "menu.set_icon",
    "menu.set_accelerator",
    "menu.set_checked",
    "menu.set_enabled",
    "menu.popup",
    "menu.set_as_app_menu",
    "menu.set_as_window_menu",
    "menu.set_as_help_menu",
    "menu.set_as_windows_menu",
    // path (8)
    "path.resolve_directory",
    "path.resolve",
    "path.normalize",
    "path.join",
    "path.dirname",
    "path.extname",
    "path.basename",
    "path.is_absolute",
    // resources (1)
    "resources.close",
    // tray (12)
    "tray.new",
    "tray.get_by_id",
    "tray.remove_by_id",
    "tray.set_icon",
    "tray.set_icon_as_template",
    "tray.set_menu",
    "tray.set_title",
    "tray.set_tooltip",
    "tray.set_visible",
    "tray.set_show_menu_on_left_click",
    "tray.set_menu_on_left_click",
    "tray.set_temp_dir_path",
    // webview (4)
    "webview.list",
    "webview.position",
    "webview.size",
    "webview.toggle_devtools",
    // window (28)
    "window.list",
    "window.title",
    "window.theme",
    "window.scale_factor",
    "window.inner_position",
    "window.outer_position",
    "window.inner_size",
    "window.outer_size",
    "window.cursor_position",
    "window.current_monitor",
    "window.primary_monitor",
    "window.available_monitors",
    "window.monitor_from_point",
    "window.is_maximized",
    "window.is_minimized",
    "window.is_fullscreen",
    "window.is_focused",
    "window.is_visible",
    "window.is_decorated",
    "window.is_enabled",
    "window.is_resizable",
    "window.is_maximizable",
    "window.is_minimizable",
    "window.is_closable",
    "window.is_always_on_top",
    "window.activity_name",
    "window.scene_identifier",
    "window.toggle_maximize",
    // window dragging (1)
    "window.start_dragging",
    // process facility (2)
    "process.exit",
    "process.restart",
    // updater facility (4)
    "updater.check",
    "updater.download",
    "updater.install",
    "updater.download_and_install",
};

// The remote contexts of every grant.
constexpr std::array<std::string_view, 2> kRemotePatterns = {"http://127.0.0.1:*", "http://localhost:*"};

std::vector<shell::CommandGrant> grants() {
    std::vector<shell::CommandGrant> out;
    shell::CommandGrant local;
    local.context = shell::CommandGrant::Context::local;
    local.windows = {"main"};
    out.push_back(local);
    for (std::string_view source : kRemotePatterns) {
        shell::CommandGrant remote;
        remote.context = shell::CommandGrant::Context::remote;
        auto pattern = shell::UrlPattern::compile(source);
        remote.remote = std::move(*pattern);  // constants that always compile (checked by the tests)
        remote.windows = {"main"};
        out.push_back(std::move(remote));
    }
    return out;
}

}  // namespace

std::span<const std::string_view> program_commands() { return kProgramCommands; }
std::span<const std::string_view> granted_module_commands() { return kModuleCommands; }

shell::CommandAccessTable command_access_table() {
    shell::CommandAccessTable table;
    table.app_manifest_present = true;
    const std::vector<shell::CommandGrant> g = grants();
    for (std::string_view name : kProgramCommands) table.allowed.emplace(std::string(name), g);
    for (std::string_view name : kModuleCommands) table.allowed.emplace(std::string(name), g);
    return table;
}

}  // namespace orvik::config
