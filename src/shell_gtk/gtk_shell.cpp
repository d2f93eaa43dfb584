/*
 * Runs the shell's engine on GTK and WebKitGTK. GtkShell::build sets up the display, the web
 * context and the page scheme; run starts the core, which creates the windows, then turns the main
 * loop until end_loop quits it. A page's message enters through on_script_message, is dispatched
 * by the core, and its answer returns through a Reply that hops back to the main thread. GTK and
 * WebKit signals carry raw pointers to the core or a window, so handlers must be disconnected
 * before a window goes and the core must outlive them all.
 */
#include "shell_gtk/gtk_shell.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/core.hpp"
#include "shell/script_interface.hpp"
#include "shell_gtk/gtk_tray.hpp"
#include "shell_gtk/x11.hpp"

namespace orvik::shell_gtk {

using shell::Answer;
using shell::AppContext;
using shell::Assets;
using shell::Icon;
using shell::Invocation;
using shell::PathService;
using shell::PostedInvocation;
using shell::Reply;
using shell::SecurityConfig;
using shell::ShellCore;
using shell::ShellOptions;
using shell::TrayOptions;
using shell::WindowConfig;
using shell::WindowPage;

namespace {

constexpr std::string_view kLogTarget = shell::kShellLogTarget;
// Invocations that failed the key check stay unanswered; at most this many are held per page.
constexpr std::size_t kMaxHeldReplies = 64;
// The data key under which a window's web view carries the window's label.
constexpr const char* kWindowLabelKey = "orvik-window-label";

// Takes ownership of the error and frees it, so callers must not touch it afterwards. A null
// error, or one without a message, gives "unknown error".
std::string gerror_text(GError* err) {
    std::string s = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return s;
}

// Queues `fn` on the default main context. Idle sources of one priority run in the order they
// were added, so this is one FIFO for every thread.
void queue_on_main(std::function<void()> fn) {
    // A C callback carries just one pointer, so the closure moves to the heap. The destroy notify
    // frees it, which also covers a source removed before it ever ran.
    auto* boxed = new std::function<void()>(std::move(fn));
    // Idle sources normally get priority 200; G_PRIORITY_DEFAULT is 0, so queued work ranks with
    // ordinary events and is not held back behind redraws.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            // One run per source: G_SOURCE_CONTINUE here would repeat the closure on each turn of
            // the loop.
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace

class GtkCore;

// A window with its web view.
struct WebWindow final : WindowPage {
    WebWindow(GtkCore& core, const WindowConfig& config) : WindowPage(config.label), core(&core), config(config) {}
    ~WebWindow() override { release_held(); }

    // Not owning: GtkShell's destructor destroys the windows while it still holds the core.
    GtkCore* core;
    WindowConfig config;
    // The three pointers below are null until create_window fills them. The window owns the view
    // as its child, while content carries a reference of its own that destroy gives back.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::vector<WebKitScriptMessageReply*> held;  // unanswered invocations

    // Clearing the list makes a second call harmless, which matters because both destroy and the
    // destructor come through here.
    void release_held() {
        for (auto* r : held) webkit_script_message_reply_unref(r);
        held.clear();
    }

    void show() override { gtk_widget_show(window); }
    void hide() override { gtk_widget_hide(window); }
    void unminimize() override { gtk_window_deiconify(GTK_WINDOW(window)); }
    void focus() override { gtk_window_present(GTK_WINDOW(window)); }
    void load(const std::string& url) override { webkit_web_view_load_uri(view, url.c_str()); }
    // Takes the same path as the user's close button: on_delete_event asks the core, and the
    // window stays if the core says no.
    void request_close() override { gtk_window_close(GTK_WINDOW(window)); }
    bool is_visible() const override { return gtk_widget_get_visible(window) != FALSE; }
    bool is_maximized() const override { return gtk_window_is_maximized(GTK_WINDOW(window)) != FALSE; }
    std::string title() const override {
        const char* t = gtk_window_get_title(GTK_WINDOW(window));
        return t ? t : "";
    }
    // Fire and forget: with no callback, the script's result and errors are dropped. Use evaluate
    // when either is wanted.
    void run_script(const std::string& script) override {
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
    void evaluate(std::string body, std::function<void(Result<std::string>)> done) override;
    void snapshot(std::filesystem::path png, std::function<void(Status)> done) override;
    void destroy() override;
};

// The engine on GTK: the default main context's loop, a web context with the embedded-page
// scheme, the windows and the trays.
class GtkCore final : public ShellCore {
public:
    using ShellCore::ShellCore;

    // Shared by the windows' views; build creates it and GtkShell's destructor releases it after
    // the windows are gone.
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<TrayIcon>> trays;
    // Null until run creates it, and null again after the shell's destructor.
    GMainLoop* loop = nullptr;

    void queue_on_main(std::function<void()> fn) override { shell_gtk::queue_on_main(std::move(fn)); }
    Status create_window(const WindowConfig& config) override;
    // Does nothing before the loop exists. An exit asked for that early is caught by run, which
    // looks at exit_code before it creates the loop.
    void end_loop() override {
        if (loop) g_main_loop_quit(loop);
    }
    Status create_tray(TrayOptions options) override;
    // With no trays the answer is false; otherwise one shown tray is enough.
    bool tray_shown() override {
        return std::any_of(trays.begin(), trays.end(), [](const auto& t) { return t->shown(); });
    }
};

// ---------------------------------------------------------------------------------------
// Answers to pages

namespace {

// The WebKit side of one reply. Created and answered on the main thread; released there too.
struct ReplyTarget {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::thread::id main_thread;

    ReplyTarget(WebKitScriptMessageReply* r, JSCContext* c, std::thread::id t)
        : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))), main_thread(t) {}
    ~ReplyTarget() {
        // Captures the raw pointers and not this, because a queued release runs after the object
        // has gone.
        auto release = [r = reply, c = js] {
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        };
        // The last owner may let go on a worker thread, but these objects belong to the main
        // thread, so the release is queued there.
        if (std::this_thread::get_id() == main_thread)
            release();
        else
            queue_on_main(release);
    }
    // A copy would give back the same two references twice.
    ReplyTarget(const ReplyTarget&) = delete;
    ReplyTarget& operator=(const ReplyTarget&) = delete;

    // Must run on the main thread; make_reply sees to that by sending through on_main.
    void send(const std::string& envelope) {
        JSCValue* v = jsc_value_new_string(js, envelope.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }
};

// Gives a command handler a Reply it may answer from another thread: the envelope is built where
// the answer is given, and just the sending moves to the main thread.
Reply make_reply(GtkCore& core, WebKitScriptMessageReply* reply, JSCContext* js) {
    auto target = std::make_shared<ReplyTarget>(reply, js, core.main_thread);
    // The weak reference keeps a pending reply from holding the core alive. If the core has gone,
    // nothing is sent and the target is merely released.
    return Reply([weak = core.weak_from_this(), target](Answer a) mutable {
        auto shell = weak.lock();
        if (!shell) return;
        std::string envelope = a ? shell::answer_ok(*a) : shell::answer_err(a.error());
        // Moving target out leaves the closure empty, so it serves for a single answer.
        shell->on_main(
            [target = std::move(target), envelope = std::move(envelope)](ShellCore&) { target->send(envelope); });
    });
}

// Sorts a page's message three ways: a readable one with the right key is dispatched, an
// unreadable one that still shows the key and a command is rejected with an error, and the rest
// are held unanswered. TRUE tells WebKit that the reply is dealt with here, possibly later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    GtkCore& core = *w->core;
    // Can be null when the value has no JSON form, which leaves posted empty. g_free accepts null,
    // so the free below needs no check.
    char* text = jsc_value_to_json(value, 0);
    std::optional<PostedInvocation> posted;
    if (text) posted = shell::parse_posted_invocation(text);
    g_free(text);
    if (!posted) {
        // The arguments may be what JSON cannot carry (a cycle, a BigInt, a lone surrogate):
        // a message with the run's key and a command name is answered with an error, so the
        // page's promise settles.
        auto string_member = [value](const char* name) -> std::optional<std::string> {
            // Reading a property needs an object; a bare number or string from the page yields
            // nothing. A member that is not a string is treated as absent too.
            if (!jsc_value_is_object(value)) return std::nullopt;
            JSCValue* member = jsc_value_object_get_property(value, name);
            std::optional<std::string> out;
            if (member && jsc_value_is_string(member)) {
                char* s = jsc_value_to_string(member);
                if (s) out = s;
                g_free(s);
            }
            if (member) g_object_unref(member);
            return out;
        };
        const auto key = string_member("key");
        const auto command = string_member("cmd");
        // Compares with the same key as the normal path, so a message that lacks it gets no error
        // either and falls through to the drop below.
        if (key && command && text::ct_eq(*key, core.key)) {
            log::warn(kLogTarget, "invocation arguments cannot be read as JSON",
                      {{"window", w->config.label}, {"cmd", *command}});
            make_reply(core, reply, jsc_value_get_context(value))
                .reject(fmt::format("invalid arguments for command {}: they cannot be read as JSON", *command));
            return TRUE;
        }
    }
    // The order matters: posted must hold a value before its key is read.
    if (!posted || !text::ct_eq(posted->key, core.key)) {
        // Not from a page the shell set up: no answer at all.
        log::warn(kLogTarget, "invocation without the run's key dropped", {{"window", w->config.label}});
        // Makes room before adding. With 64 held, the oldest is released and the list drops to 63,
        // so the new one brings it back to 64.
        if (w->held.size() >= kMaxHeldReplies) {
            webkit_script_message_reply_unref(w->held.front());
            w->held.erase(w->held.begin());
        }
        // Takes a reference of our own, since WebKit's lasts only for the signal. Keeping it
        // leaves the page's promise pending until the next document or the window's end.
        w->held.push_back(webkit_script_message_reply_ref(reply));
        return TRUE;
    }
    // The command and arguments are moved out of posted, so it must not be read after this.
    Invocation inv{std::move(posted->command), std::move(posted->args), w->config.label, w->config.label,
                   make_reply(core, reply, jsc_value_get_context(value))};
    core.dispatch(*w, inv);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    // Commit is the moment the new document replaces the old, so clean-up waits for it: a load
    // that fails before then leaves the current page's listeners and replies alone.
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: its listeners and unanswered invocations belong to the old one.
        w->core->page_committed(*w, uri ? uri : "");
        w->release_held();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        log::debug(kLogTarget, "page loaded", {{"window", w->config.label}, {"uri", uri ? uri : ""}});
    }
}

// Just records the end of the process; the window stays open and nothing is reloaded here. FALSE
// lets other handlers see the signal.
gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    log::warn(kLogTarget, "web process ended", {{"window", w->config.label}, {"reason", static_cast<int>(reason)}});
    return FALSE;
}

// Downloads: only the trusted local server's page may save one, and only where the user
// chooses, as a browser asks; any other download is cancelled before it writes anything.
void on_save_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* download = static_cast<WebKitDownload*>(data);
    // Stays null unless the user accepted, so closing the dialog counts as cancelling.
    GFile* file = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)) : nullptr;
    if (file) {
        char* uri = g_file_get_uri(file);
        webkit_download_set_allow_overwrite(download, TRUE);  // the chooser asked before a file is replaced
        webkit_download_set_destination(download, uri);
        log::info(kLogTarget, "download saving", {{"to", uri}});
        g_free(uri);
        g_object_unref(file);
    } else {
        webkit_download_cancel(download);
    }
    g_object_unref(download);
    g_object_unref(dialog);
}

// Checks the page that started the download, then asks the user for a place. It returns TRUE in
// both cases: a refused download is cancelled, and an allowed one waits for on_save_chosen.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    GtkCore& core = *static_cast<GtkCore*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    const std::string address = uri ? uri : "";
    WebKitWebView* view = webkit_download_get_web_view(download);
    // The open window whose page started it: its view carries the window's label.
    const auto* label = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), kWindowLabelKey)) : nullptr;
    // Goes by label through the core rather than keeping a window pointer on the view, so a window
    // no longer listed is not found. A download without a view has no label and ends up refused as
    // well.
    const WindowPage* w = label ? core.find_window(label) : nullptr;
    if (!w || !shell::download_permitted(w->committed_url, address, core.trusted_origin)) {
        log::warn(kLogTarget, "download refused", {{"uri", address}, {"page", w ? w->committed_url : std::string()}});
        webkit_download_cancel(download);
        return TRUE;
    }
    log::info(kLogTarget, "download asks where to save", {{"uri", address}, {"name", suggested ? suggested : ""}});
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new("Save File", GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))),
                                    GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // Null when the desktop defines no download folder; the home directory then stands in.
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    gtk_file_chooser_set_current_folder(chooser, folder ? folder : g_get_home_dir());
    if (suggested && *suggested) gtk_file_chooser_set_current_name(chooser, suggested);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The extra reference keeps the download alive while the dialog is open; on_save_chosen
    // releases it.
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_chosen), g_object_ref(download));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return TRUE;  // the destination is set once the user has chosen
}

// Connected as soon as the download exists, because WebKit asks for a destination later. The core
// is passed on as the handler's data.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

// GTK reads the result the other way round: FALSE lets the close go on, which destroys the window
// and leads to on_destroy, while TRUE keeps it open.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    return w->core->close_requested(*w) ? FALSE : TRUE;
}

// Reached when GTK destroys the window, as after an allowed close. WebWindow::destroy disconnects
// this handler first, so the core is not told about windows it destroys itself.
void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->core->window_destroyed(*w);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    // Skips changes such as focus or tiling, which would flood the log.
    if (ev->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_WITHDRAWN)) {
        log::debug(kLogTarget, "window state",
                   {{"window", w->config.label},
                    {"maximized", (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0},
                    {"visible", (ev->new_window_state & GDK_WINDOW_STATE_WITHDRAWN) == 0}});
    }
    // FALSE passes the event on to GTK's own handler, which keeps the state that is_maximized
    // reads.
    return FALSE;
}

// Serves a page's request from the embedded assets. The lookup has two layers: an empty result
// means no such file and gives 404, a result holding an error gives 500, and otherwise the bytes
// are sent with 200.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* core = static_cast<GtkCore*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string key = Assets::key_for_path(path ? path : "");
    auto found = core->ctx.assets.get(key);

    int status = 200;
    std::string reason = "OK";
    std::string mime(Assets::mime_type(key));
    GBytes* body = nullptr;
    if (!found) {
        status = 404;
        reason = "Not Found";
        mime = "text/plain";
        // The length leaves out the terminating null: "not found" is 9 bytes, and "unreadable"
        // below is 10.
        body = g_bytes_new_static("not found", 9);
    } else if (!*found) {
        log::error(kLogTarget, "embedded file unreadable", {{"key", key}, {"err", found->error()}});
        status = 500;
        reason = "Internal Server Error";
        mime = "text/plain";
        body = g_bytes_new_static("unreadable", 10);
    } else {
        std::vector<std::uint8_t>& bytes = **found;
        // Copies the bytes, because found dies with this function while WebKit may still be
        // reading the stream.
        body = g_bytes_new(bytes.data(), bytes.size());
    }
    gsize size = g_bytes_get_size(body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason.c_str());
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    // The type, and a policy or extra headers only when the configuration names them (it names none).
    const SecurityConfig& sec = core->ctx.config.security;
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    if (sec.csp) soup_message_headers_append(headers, "Content-Security-Policy", sec.csp->c_str());
    for (const auto& [name, value] : sec.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // WebKit holds its own references by now, so ours are dropped; headers is absent here because
    // the response took it over.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The engine's backend

Status GtkCore::create_window(const WindowConfig& config) {
    auto w = std::make_unique<WebWindow>(*this, config);

    w->content = webkit_user_content_manager_new();
    // The run's key is written into a copy of each script, which is how a page's messages come to
    // carry it. Injection at document start puts these scripts ahead of the page's own, and frames
    // inside the page don't receive them.
    for (const std::string& script : ctx.scripts) {
        std::string source = shell::with_invoke_key(script, key);
        WebKitUserScript* us = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content, us);
        webkit_user_script_unref(us);
    }
    std::string handler_name(shell::kMessageHandlerName);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content, handler_name.c_str(),
                                                                                nullptr)) {
        // Nothing else holds the manager yet, and WebWindow's destructor doesn't release it, so
        // this path must.
        g_object_unref(w->content);
        return fail("register the script message handler");
    }
    // The part after the colons is the signal's detail: messages for handlers of other names don't
    // reach on_script_message.
    std::string signal = "script-message-with-reply-received::" + handler_name;
    g_signal_connect(w->content, signal.c_str(), G_CALLBACK(on_script_message), w.get());

    // Both properties can be set only at construction, so the view is made with g_object_new.
    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", w->content, nullptr));
    // The view owns this copy and frees it when it ends; on_decide_destination reads it to find
    // the window.
    g_object_set_data_full(G_OBJECT(w->view), kWindowLabelKey, g_strdup(config.label.c_str()), g_free);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());

    GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w->window = GTK_WIDGET(win);
    gtk_window_set_title(win, config.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(config.width), static_cast<int>(config.height));
    // Sets just the limits that were given. With only min_width 400, the minimum is 400 by 0 and
    // no maximum hint is set; with only max_width 800, the maximum height becomes G_MAXINT, in
    // effect no limit.
    if (config.min_width || config.min_height || config.max_width || config.max_height) {
        GdkGeometry geometry{};
        int hints = 0;
        if (config.min_width || config.min_height) {
            geometry.min_width = static_cast<int>(config.min_width.value_or(0));
            geometry.min_height = static_cast<int>(config.min_height.value_or(0));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (config.max_width || config.max_height) {
            geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT));
            geometry.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT));
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    }
    if (config.x && config.y) gtk_window_move(win, static_cast<int>(*config.x), static_cast<int>(*config.y));
    if (config.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(win, config.resizable);
    gtk_window_set_deletable(win, config.closable);
    gtk_window_set_decorated(win, config.decorations);
    gtk_window_set_keep_above(win, config.always_on_top);
    gtk_window_set_keep_below(win, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
    gtk_window_set_focus_on_map(win, config.focus);
    gtk_window_set_accept_focus(win, config.focusable);
    if (config.visible_on_all_workspaces) gtk_window_stick(win);
    // GdkPixbuf trusts the sizes it is told, so the buffer must match exactly: a 32 by 32 icon
    // needs 4 * 32 * 32 = 4096 bytes, in rows of 128. An icon that doesn't match is left out and
    // the window still opens. Starting with a size_t keeps the product from overflowing in a
    // narrower type.
    if (ctx.default_window_icon && ctx.default_window_icon->rgba.size() == std::size_t{4} *
                                                                               ctx.default_window_icon->width *
                                                                               ctx.default_window_icon->height) {
        const Icon& icon = *ctx.default_window_icon;
        // Borrows the pixels without copying, so the icon in ctx must stay in place and unchanged
        // while a window uses it.
        GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                      static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
        gtk_window_set_icon(win, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(pixels);
    }
    if (config.maximized) gtk_window_maximize(win);
    if (config.fullscreen) gtk_window_fullscreen(win);
    // The new view has a floating reference, which the container takes over; from here the window
    // owns it.
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));

    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w.get());
    g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), w.get());

    std::string url = shell::start_url(config.url);
    webkit_web_view_load_uri(w->view, url.c_str());
    if (config.visible) gtk_widget_show_all(w->window);
    log::debug(kLogTarget, "window created", {{"window", config.label}, {"url", url}});
    // Moving the unique_ptr leaves the WebWindow at the same address, so the pointers given to the
    // signal handlers above stay valid.
    add_window(std::move(w));
    return {};
}

void WebWindow::destroy() {
    // Disconnects first, since destroying the widget would otherwise call on_destroy and re-enter
    // the core. The view must also be handled before its window goes, as the window owns it.
    g_signal_handlers_disconnect_by_data(window, this);
    g_signal_handlers_disconnect_by_data(view, this);
    g_signal_handlers_disconnect_by_data(content, this);
    release_held();
    gtk_widget_destroy(window);
    // Gives back the reference from create_window, after the view that uses the manager has been
    // destroyed.
    g_object_unref(content);
}

Status GtkCore::create_tray(TrayOptions options) {
    // Takes the menu handler out before options is moved into build below. Capturing this is sound
    // because the core owns the tray that holds the closure. An empty handler means that menu
    // choices are ignored.
    auto on_item = [this, handler = std::move(options.on_menu_event)](const std::string& item_id) {
        if (handler) handler(handle(), item_id);
    };
    auto tray = TrayIcon::build(std::move(options), *paths, std::move(on_item));
    if (!tray) return fail(std::move(tray.error()));
    trays.push_back(std::move(*tray));
    return {};
}

// ---------------------------------------------------------------------------------------
// GtkShell

GtkShell::GtkShell(std::shared_ptr<GtkCore> core) : core_(std::move(core)) {}

Result<std::unique_ptr<GtkShell>> GtkShell::build(AppContext context, std::shared_ptr<PathService> paths,
                                                  ShellOptions options) {
    // Unlike gtk_init, this returns false instead of ending the process when no display opens, so
    // the caller gets an error.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return fail("cannot open the display `{}`", display ? display : "");
    }
    auto core = std::make_shared<GtkCore>(std::move(context), std::move(paths), std::move(options));
    // GDK's own handler would end the process at once, leaving every child of the program
    // running: the program's handler ends it in order instead.
    on_display_lost([weak = std::weak_ptr<GtkCore>(core)] {
        const char* display = std::getenv("DISPLAY");
        log::error(kLogTarget, "lost the connection to the display", {{"display", display ? display : ""}});
        auto shell = weak.lock();
        if (shell && shell->opts.on_display_lost) return shell->opts.on_display_lost(shell->handle());
        // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output
        // is written out first.
        std::fflush(nullptr);
        std::_Exit(1);
    });

    core->web_context = webkit_web_context_new();
    std::string scheme(shell::kAppScheme);
    // The core is passed as a raw pointer here and in the signal below; GtkShell keeps it alive
    // for as long as the context is in use.
    webkit_web_context_register_uri_scheme(core->web_context, scheme.c_str(), on_scheme_request, core.get(), nullptr);
    g_signal_connect(core->web_context, "download-started", G_CALLBACK(on_download_started), core.get());
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->web_context);
    // Content of this scheme then doesn't count as mixed content inside a secure page.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    // The constructor is private, so make_unique can't be used.
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(core)));
}

// The order matters. Clearing alive first makes window handles fail from here on, even if someone
// still shares the core; trays and windows go next, while the web context they may need still
// exists, and the handlers are dropped last.
GtkShell::~GtkShell() {
    GtkCore& core = *core_;
    core.alive = false;
    core.trays.clear();
    core.destroy_windows();
    if (core.web_context) g_object_unref(core.web_context);
    core.web_context = nullptr;
    if (core.loop) g_main_loop_unref(core.loop);
    core.loop = nullptr;
    core.drop_handlers();
}

Status GtkShell::start() { return core_->start(); }

Result<int> GtkShell::run() {
    if (auto st = start(); !st) return fail(std::move(st.error()));
    GtkCore& core = *core_;
    // Starting may already have led to an exit request. Entering the loop then would hang, since
    // the quit came when there was no loop to stop.
    if (!core.exit_code) {
        core.loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(core.loop);
    }
    return core.finish_run();
}

AppHandle GtkShell::handle() const { return core_->handle(); }

std::optional<int> GtkShell::exit_code() const { return core_->exit_code; }

// ---------------------------------------------------------------------------------------
// A window's page

void WebWindow::evaluate(std::string body, std::function<void(Result<std::string>)> done) {
    auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            // Takes the callback back from the raw pointer, so it is freed on the error path as
            // well.
            std::unique_ptr<std::function<void(Result<std::string>)>> f(
                static_cast<std::function<void(Result<std::string>)>*>(data));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
            if (!v) return (*f)(fail(gerror_text(err)));
            char* text = jsc_value_to_json(v, 0);
            // A body that returns nothing yields undefined, which has no JSON form, so the caller
            // gets "null".
            std::string out = text ? text : "null";
            g_free(text);
            g_object_unref(v);
            (*f)(std::move(out));
        },
        cb);
}

// Captures the visible part of the page, not its full length. The PNG is written on the main
// thread, and done runs once, after the file is closed or with the error.
void WebWindow::snapshot(std::filesystem::path png, std::function<void(Status)> done) {
    struct Pending {
        std::filesystem::path png;
        std::function<void(Status)> done;
    };
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            // Owns the request from here on, so each of the early returns below frees it.
            std::unique_ptr<Pending> p(static_cast<Pending*>(data));
            GError* err = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
            if (!surface) return p->done(fail("snapshot: {}", gerror_text(err)));
            cairo_status_t st = cairo_surface_write_to_png(surface, p->png.c_str());
            // The surface is ours to release, and st already holds the outcome of the write, so it
            // can go before the check.
            cairo_surface_destroy(surface);
            if (st != CAIRO_STATUS_SUCCESS)
                return p->done(fail("write {}: {}", p->png.string(), cairo_status_to_string(st)));
            p->done({});
        },
        new Pending{std::move(png), std::move(done)});
}

}  // namespace orvik::shell_gtk
