#pragma once
// A tray icon with its menu, as the window shell builds it (the system's status-notifier
// indicator library, loaded at run time). GTK-free.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvik {
class AppHandle;
}

namespace orvik::shell {

struct MenuEntry {
    enum class Kind { item, separator };
    Kind kind = Kind::item;
    std::string id;    // items only: what the menu handler receives
    std::string text;  // items only
    bool enabled = true;
    std::optional<std::string> accelerator;

    static MenuEntry item(std::string id, std::string text, bool enabled = true,
                          std::optional<std::string> accelerator = std::nullopt) {
        return MenuEntry{Kind::item, std::move(id), std::move(text), enabled, std::move(accelerator)};
    }
    static MenuEntry separator() { return MenuEntry{Kind::separator, {}, {}, true, std::nullopt}; }
};

struct TrayOptions {
    std::string id;
    // Raw RGBA pixels, 4 bytes a pixel, rows from the top.
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<MenuEntry> menu;
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    // Called on the main thread with the id of the chosen item.
    std::function<void(const AppHandle&, const std::string& item_id)> on_menu_event;
};

}  // namespace orvik::shell
