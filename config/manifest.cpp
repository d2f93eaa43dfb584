/*
 * Gathers the application's fixed settings into one shell::AppContext. The small accessors return
 * values set by build macros, and inner() puts the endpoint and public key built from them into
 * the updater plugin's configuration, beside the single main window and the embedded files, icon,
 * access table and scripts. The version must parse before the context is returned; otherwise the
 * process exits.
 */
#include "config/manifest.hpp"

#include <cstdio>
#include <cstdlib>

#include "config/embedded.hpp"
#include "shell/script_interface.hpp"

namespace orvik::config {

const char* update_host() { return ORVIK_UPDATE_HOST; }
const char* updater_pubkey() { return ORVIK_UPDATER_PUBKEY; }
bool development_release_key() { return ORVIK_DEVELOPMENT_RELEASE_KEY != 0; }

std::string updater_endpoint(std::string_view origin) {
    return fmt::format(
        "{}/api/desktop/manifest?target={{{{target}}}}&arch={{{{arch}}}}"
        "&current_version={{{{current_version}}}}",
        origin);
}

// The build setting must be a bare host, since the scheme is added here.
std::string updater_endpoint() { return updater_endpoint(fmt::format("https://{}", update_host())); }

namespace {

shell::WindowConfig main_window() {
    shell::WindowConfig w;
    // The grants in config/permissions.cpp admit this label by name; renaming it only here would
    // leave the window without its page commands.
    w.label = "main";
    w.create = true;
    w.url = "index.html";
    w.title = kProductName;
    w.width = 1280;
    w.height = 800;
    w.min_width = 900;
    w.min_height = 600;
    w.maximized = true;
    w.decorations = true;
    w.resizable = w.maximizable = w.minimizable = w.closable = true;
    w.focus = w.focusable = true;
    w.visible = true;
    w.shadow = true;
    w.drag_drop = true;
    w.zoom_hotkeys = false;
    return w;
}

}  // namespace

}  // namespace orvik::config

namespace orvik::run {

shell::AppContext inner() {
    using namespace orvik::config;
    shell::AppContext ctx;

    shell::AppConfig& c = ctx.config;
    c.product_name = kProductName;
    c.version = kVersion;
    c.identifier = kIdentifier;
    c.enable_gtk_app_id = false;
    c.macos_private_api = false;
    c.windows = {main_window()};
    c.security = shell::SecurityConfig{};  // no policy, no asset scheme, no extra headers
    c.frontend_dist = "../src";
    c.with_global_object = true;
    c.plugins = json::Value::object();
    c.plugins["updater"] = json::Value::object();
    c.plugins["updater"]["endpoints"] = json::Value::array({updater_endpoint()});
    c.plugins["updater"]["pubkey"] = updater_pubkey();
    c.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};

    auto version = shell::Version::parse(kVersion);
    if (!version) {
        // Impossible with the shipped value; nothing can run without it.
        std::fprintf(stderr, "invalid application version %s: %s\n", kVersion, version.error().render().c_str());
        std::exit(101);
    }
    ctx.package.name = kProductName;
    // Dereferenced only after the check above has ruled out a parse error.
    ctx.package.version = *version;
    ctx.package.authors = "";
    ctx.package.description = "Orvik Desktop \u2014 Host, window shell";
    ctx.package.package_name = kPackageName;

    // Width and height are stated by hand and must change together with the embedded pixels.
    ctx.default_window_icon = shell::Icon{default_window_icon_rgba(), 32, 32};
    ctx.acl = command_access_table();
    ctx.assets = shell::Assets(embedded_files());
    ctx.scripts = shell::interface_scripts();
    return ctx;
}

}  // namespace orvik::run
