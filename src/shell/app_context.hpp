#pragma once
// The application context: the immutable record, built once at start from compiled-in
// constants, from which the window shell is built (configuration, package information,
// default window icon, command access table, embedded files, script-interface scripts).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/semver.hpp"

namespace orvik::shell {

// One window of the configuration. Sizes are logical pixels.
struct WindowConfig {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";  // an application page (asset path) or an absolute address
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<double> x, y;
    bool center = false;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool visible = true;
    bool decorations = true;
    bool shadow = true;
    bool always_on_top = false, always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool incognito = false;
    bool drag_drop = true;
    bool zoom_hotkeys = false;
    bool javascript_disabled = false;
};

struct SecurityConfig {
    std::optional<std::string> csp;  // none: pages are served without a policy
    bool dangerous_disable_asset_csp_modification = false;
    bool freeze_prototype = false;
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_scope;
    std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
};

struct AppConfig {
    std::string product_name;
    std::string version;  // the text as configured
    std::string identifier;
    bool enable_gtk_app_id = false;
    bool macos_private_api = false;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    std::string frontend_dist = "../src";
    bool with_global_object = true;
    json::Value plugins = json::Value::object();  // facility name → settings
    std::vector<std::string> icon_files;
};

struct PackageInfo {
    std::string name;
    Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// Raw RGBA pixels, 4 bytes a pixel, rows from the top.
struct Icon {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    std::optional<Icon> default_window_icon;
    CommandAccessTable acl;
    Assets assets;
    // Script-interface scripts injected at document start, in order. Each may contain the
    // placeholder kInvokeKeyPlaceholder, replaced by the run's invocation key.
    std::vector<std::string> scripts;
};

}  // namespace orvik::shell
