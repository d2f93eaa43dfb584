#include "shell_gtk/gtk_tray.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "shell/core.hpp"
#include "shell_gtk/x11.hpp"

namespace orvik::shell_gtk {

namespace {

constexpr std::string_view kLogTarget = shell::kShellLogTarget;

// The few entry points used; the library's objects stay opaque.
struct IndicatorLibrary {
    void* handle = nullptr;
    void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
    void (*set_status)(void* indicator, int status) = nullptr;
    void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
    void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
    void (*set_title)(void* indicator, const char* title) = nullptr;
};
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

template <class F>
void bind(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
}

Result<const IndicatorLibrary*> indicator_library() {
    static const Result<IndicatorLibrary> loaded = []() -> Result<IndicatorLibrary> {
        for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
            void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (!handle) continue;
            IndicatorLibrary lib;
            lib.handle = handle;
            bind(handle, "app_indicator_new", lib.create);
            bind(handle, "app_indicator_set_status", lib.set_status);
            bind(handle, "app_indicator_set_menu", lib.set_menu);
            bind(handle, "app_indicator_set_icon_full", lib.set_icon_full);
            bind(handle, "app_indicator_set_title", lib.set_title);
            if (lib.create && lib.set_status && lib.set_menu && lib.set_icon_full) return lib;
            dlclose(handle);
        }
        return fail("no tray library (libayatana-appindicator3 or libappindicator3) could be loaded");
    }();
    if (!loaded) return fail(loaded.error());  // the one load, kept for later callers
    return &*loaded;
}

// How long an icon may stay unregistered while a status-notifier watcher is on the bus before
// it is built again, and the longest wait between such attempts (each doubles the last).
constexpr std::chrono::seconds kTrayRegisterWait{5};
constexpr std::chrono::seconds kTrayRegisterWaitMax{60};

// The name under which the desktop's tray (the status-notifier watcher) takes registrations.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

}  // namespace

struct TrayImpl final : TrayIcon {
    ~TrayImpl() override;
    bool shown() const override;

    struct Item {
        TrayImpl* tray;
        std::string id;
    };
    const IndicatorLibrary* lib = nullptr;
    std::string id;
    std::string icon;  // the PNG file the library shows
    std::optional<std::string> title;
    std::vector<shell::MenuEntry> entries;
    std::function<void(const std::string&)> on_item;
    void* indicator = nullptr;
    GtkWidget* menu = nullptr;
    // Every item handed to a menu so far: the widgets of a replaced menu may outlive it.
    std::vector<std::unique_ptr<Item>> items;
    // Indicators given up on: disposed (off the bus) but never released, see rebuild_tray.
    std::vector<void*> retired;
    guint watch = 0;  // our own watch of the watcher's name
    guint check = 0;  // the pending registration check, 0 when none
    bool watcher_present = false;
    bool watcher_seen = false;  // the watch has answered at least once
    bool bus_missing = false;
    bool registered = false;  // the indicator last said it reached the desktop's tray
    std::chrono::seconds wait = kTrayRegisterWait;
};

namespace {

void on_tray_item_activated(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<TrayImpl::Item*>(data);
    TrayImpl& tray = *item->tray;
    log::debug(kLogTarget, "tray menu item chosen", {{"tray", tray.id}, {"item", item->id}});
    tray.on_item(item->id);
}

// The indicator reached the desktop's tray, or lost it (the library also says so when it
// finds no tray to begin with).
void on_connection_changed(GObject*, gboolean connected, gpointer data) {
    auto& tray = *static_cast<TrayImpl*>(data);
    const bool was = std::exchange(tray.registered, connected != FALSE);
    if (tray.registered && !was)
        log::info(kLogTarget, "tray icon shown in the desktop's tray", {{"tray", tray.id}});
    else if (!tray.registered && was)
        log::info(kLogTarget, "tray icon no longer shown: the desktop's tray went away", {{"tray", tray.id}});
}

// Builds the tray's menu from its entries and an indicator showing it.
Status build_indicator(TrayImpl& tray) {
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (const shell::MenuEntry& entry : tray.entries) {
        GtkWidget* widget = nullptr;
        if (entry.kind == shell::MenuEntry::Kind::separator) {
            widget = gtk_separator_menu_item_new();
        } else {
            widget = gtk_menu_item_new_with_label(entry.text.c_str());
            gtk_widget_set_sensitive(widget, entry.enabled);
            auto item = std::make_unique<TrayImpl::Item>(TrayImpl::Item{&tray, entry.id});
            g_signal_connect(widget, "activate", G_CALLBACK(on_tray_item_activated), item.get());
            tray.items.push_back(std::move(item));
        }
        gtk_widget_show(widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    void* indicator = tray.lib->create(tray.id.c_str(), tray.icon.c_str(), kCategoryApplicationStatus);
    if (!indicator) {
        g_object_unref(menu);
        return fail("create the tray icon {}", tray.id);
    }
    tray.lib->set_icon_full(indicator, tray.icon.c_str(), "");
    if (tray.title && tray.lib->set_title) tray.lib->set_title(indicator, tray.title->c_str());
    tray.lib->set_menu(indicator, GTK_MENU(menu));
    g_signal_connect(indicator, "connection-changed", G_CALLBACK(on_connection_changed), &tray);
    tray.lib->set_status(indicator, kStatusActive);
    tray.indicator = indicator;
    tray.menu = menu;
    return {};
}

// Whether the indicator reached the watcher (the library's own "connected" property).
bool indicator_connected(void* indicator) {
    gboolean connected = FALSE;
    g_object_get(G_OBJECT(indicator), "connected", &connected, nullptr);
    return connected != FALSE;
}

// The library asks for the session bus twice at once: once for its own use and once to watch
// the watcher's name. When the watch answers first (it can, on a loaded machine) the library
// builds its watcher proxy without a connection, which fails, and it never tries again while
// the watcher stays: the icon is never registered. Such an indicator is taken off the bus
// (disposed, so that its object paths are free for the next one) and the icon built anew.
// The disposed indicator is not released: the library's failed attempt kept a reference to
// it, and its dispose is not safe to run twice.
void rebuild_tray(TrayImpl& tray) {
    log::warn(kLogTarget, "tray icon not registered with the desktop's tray; building it again",
              {{"tray", tray.id}, {"waited_s", tray.wait.count()}});
    g_signal_handlers_disconnect_by_data(tray.indicator, &tray);
    g_object_run_dispose(G_OBJECT(tray.indicator));
    tray.retired.push_back(tray.indicator);
    tray.indicator = nullptr;
    g_object_unref(tray.menu);
    tray.menu = nullptr;
    if (auto built = build_indicator(tray); !built)
        log::error(kLogTarget, "tray icon could not be built again",
                   {{"tray", tray.id}, {"err", built.error().render()}});
}

void schedule_tray_check(TrayImpl& tray);

gboolean on_tray_check(gpointer data) {
    auto& tray = *static_cast<TrayImpl*>(data);
    tray.check = 0;
    if (!tray.watcher_present || !tray.indicator || indicator_connected(tray.indicator)) return G_SOURCE_REMOVE;
    rebuild_tray(tray);
    tray.wait = std::min(tray.wait * 2, kTrayRegisterWaitMax);
    schedule_tray_check(tray);
    return G_SOURCE_REMOVE;
}

void schedule_tray_check(TrayImpl& tray) {
    if (tray.check != 0) return;
    tray.check = g_timeout_add_seconds(static_cast<guint>(tray.wait.count()), on_tray_check, &tray);
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto& tray = *static_cast<TrayImpl*>(data);
    tray.watcher_seen = true;
    tray.watcher_present = true;
    tray.wait = kTrayRegisterWait;
    schedule_tray_check(tray);
}

void on_watcher_vanished(GDBusConnection* connection, const gchar*, gpointer data) {
    auto& tray = *static_cast<TrayImpl*>(data);
    if (!connection) {
        // No session bus, now or ever in this run: no tray can reach the icon.
        if (!tray.bus_missing)
            log::warn(kLogTarget, "no session bus: the tray icon cannot be shown", {{"tray", tray.id}});
        tray.bus_missing = true;
    } else if (tray.watcher_present || !tray.watcher_seen) {
        log::info(kLogTarget, "the desktop has no tray: the tray icon is not shown", {{"tray", tray.id}});
    }
    tray.watcher_seen = true;
    tray.watcher_present = false;
    if (tray.check != 0) g_source_remove(tray.check);
    tray.check = 0;
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::build(shell::TrayOptions options, const shell::PathService& paths,
                                                  std::function<void(const std::string&)> on_item) {
    auto lib = indicator_library();
    if (!lib) return fail(std::move(lib.error()));
    if (options.width == 0 || options.height == 0 ||
        options.rgba.size() != std::size_t{4} * options.width * options.height)
        return fail("tray icon: {} bytes for {}x{} pixels", options.rgba.size(), options.width, options.height);

    // The library takes its icon from a file: the pixels written as PNG in the cache directory.
    auto cache = paths.app_cache_dir();
    if (!cache) return fail(cache.error().context("tray icon"));
    if (auto st = file::create_dirs(*cache, fmt::format("create {}", cache->string())); !st)
        return fail(std::move(st.error()));
    const std::filesystem::path png = *cache / fmt::format("tray-{}.png", options.id);
    GBytes* pixels = g_bytes_new(options.rgba.data(), options.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(options.width),
                                  static_cast<int>(options.height), static_cast<int>(options.width * 4));
    g_bytes_unref(pixels);
    GError* err = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", &err, nullptr) != FALSE;
    g_object_unref(pixbuf);
    if (!saved) {
        const std::string why = err && err->message ? err->message : "unknown error";
        if (err) g_error_free(err);
        return fail("write {}: {}", png.string(), why);
    }

    auto tray = std::make_unique<TrayImpl>();
    tray->lib = *lib;
    tray->id = options.id;
    tray->icon = png.string();
    tray->title = std::move(options.title);
    tray->entries = std::move(options.menu);
    tray->on_item = std::move(on_item);
    if (auto built = build_indicator(*tray); !built) return fail(std::move(built.error()));
    // Whenever a watcher is (or comes) on the bus, the icon must reach it.
    tray->watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                   on_watcher_vanished, tray.get(), nullptr);
    return std::unique_ptr<TrayIcon>(std::move(tray));
}

bool TrayImpl::shown() const { return (indicator && indicator_connected(indicator)) || system_tray_present(); }

TrayImpl::~TrayImpl() {
    if (watch != 0) g_bus_unwatch_name(watch);
    if (check != 0) g_source_remove(check);
    if (indicator) {
        g_signal_handlers_disconnect_by_data(indicator, this);
        g_object_unref(indicator);
    }
    if (menu) g_object_unref(menu);
}

}  // namespace orvik::shell_gtk
