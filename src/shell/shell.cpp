/*
 * Hosts the program's web pages in GTK windows and connects them to native code. A page's message
 * enters at on_script_message, is checked against the run's key, passes the permission check in
 * ShellCore::dispatch and ends in a module command or the program's own handler, whose Reply
 * travels back through ReplyTarget. ShellCore owns the windows, trays and commands; GTK and WebKit
 * work belongs to the main thread, and other threads hand it closures through on_main. Shell sets
 * the order: build, then run (which calls start), then the destructor, which takes down trays and
 * windows before the web context. Window and AppHandle refer to windows by label and look them up
 * when the work runs.
 */
#include "shell/shell.hpp"

#include <unistd.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "shell/script_interface.hpp"

namespace orvik::shell {

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::shell";
// Invocations that failed the key check stay unanswered; at most this many are held per page.
constexpr std::size_t kMaxHeldReplies = 64;

// Takes ownership of the error and frees it, so the caller must not use err afterwards. A null
// error, or one without a message, gives "unknown error".
std::string gerror_text(GError* err) {
    std::string s = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return s;
}

// Queues `fn` on the default main context. Idle sources of one priority run in the order they
// were added, so this is one FIFO for every thread.
void queue_on_main(std::function<void()> fn) {
    // GLib carries only a pointer, so the closure is moved to the heap. The destroy notify deletes
    // it, both after its single run and when the source is removed without having run.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view expected) {
    return fmt::format("invalid args `{}` for command `{}`: expected {}", key, command, expected);
}

}  // namespace

// The state of one window. Its address is the user data of the signal handlers connected in
// create_window, so it must not move or be freed while they can still fire; ShellCore therefore
// keeps it behind a unique_ptr, which stays put when the vector grows.
struct WindowImpl {
    ShellCore* core = nullptr;
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // The address of the document now shown, set when a load commits. Permission checks and
    // downloads use this and not the view's current address, which already names the next page
    // while a navigation is still pending.
    std::string committed_uri;
    std::map<std::string, std::set<std::int64_t>, std::less<>> listeners;  // event → page handler ids
    std::vector<WebKitScriptMessageReply*> held;                          // unanswered invocations

    // Drops the references taken when the replies were put aside. Runs when a new document commits
    // and when the window goes away; the list is empty afterwards, so a second call does nothing.
    void release_held() {
        for (auto* r : held) webkit_script_message_reply_unref(r);
        held.clear();
    }
};

struct TrayImpl;

// The shared heart of the shell, kept alive by Shell and by every AppHandle made from it. It must
// be owned by a shared_ptr before handle or on_main is used, since both derive pointers from it.
// Apart from what is read to reach on_main, its changing state is meant for the main thread.
class ShellCore : public std::enable_shared_from_this<ShellCore> {
public:
    AppContext ctx;
    std::shared_ptr<PathService> paths;
    std::shared_ptr<StateRegistry> state = std::make_shared<StateRegistry>();
    ShellOptions opts;
    std::map<std::string, ModuleCommand, std::less<>> modules;
    // The thread that constructs the core, which is the one calling Shell::build. Every later "is
    // this the main thread" test compares against it, so build has to run on the thread that will
    // run the GTK loop.
    std::thread::id main_thread = std::this_thread::get_id();
    // Made once for each core and put into the injected scripts by create_window. A message whose
    // key differs from it gets no answer.
    std::string key = text::random_hex(32);
    std::optional<Origin> trusted_origin;  // main thread only
    // Atomic because other threads read it before they queue work, while ~Shell clears it. Once it
    // is false, closures still waiting in the queue are dropped and not run.
    std::atomic<bool> alive{true};
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<WindowImpl>> windows;
    std::vector<std::unique_ptr<TrayImpl>> trays;
    // Null until Shell::run creates it. An exit requested before that only records exit_code, and
    // run then skips the loop.
    GMainLoop* loop = nullptr;
    std::optional<int> exit_code;
    // Set by a restart asked for from another thread. Shell::run looks at it after the loop has
    // ended and starts the new instance from there.
    bool restart_pending = false;
    bool started = false;

    // The handle shares ownership of the core. A handler stored inside the core that keeps such a
    // handle forms a cycle, which ~Shell breaks by clearing the options, modules and state.
    AppHandle handle() { return AppHandle(paths, state, shared_from_this()); }
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

    // Runs fn on the main thread while the shell lives: now when already there, else queued.
    void on_main(std::function<void(ShellCore&)> fn) {
        // On the main thread fn runs before this call returns, so it can overtake closures that
        // other threads queued earlier. Code that needs an effect to come after queued work cannot
        // rely on calling from here.
        if (on_main_thread()) {
            if (alive) fn(*this);
            return;
        }
        // The queued closure holds only a weak reference, so waiting work does not prolong the
        // core's life. alive is tested again when it runs, because the shell may have ended in
        // between.
        queue_on_main([weak = weak_from_this(), fn = std::move(fn)] {
            if (auto core = weak.lock(); core && core->alive) fn(*core);
        });
    }

    WindowImpl* find_window(std::string_view label) {
        for (auto& w : windows)
            if (w->config.label == label) return w.get();
        return nullptr;
    }

    Status create_window(const WindowConfig& config);
    Status create_tray(TrayOptions options);
    void destroy_trays();
    void destroy_windows();
    void dispatch(WindowImpl& w, Invocation& inv);
    void emit_to_pages(std::string_view event, const json::Value& payload);
    void exit_requested(int code);
    [[noreturn]] void relaunch_now();
    void install_builtin_modules();
};

// ---------------------------------------------------------------------------------------
// Answers to pages

namespace {

// The WebKit side of one reply. Created and answered on the main thread; released there too.
struct ReplyTarget {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::thread::id main_thread;

    // Takes its own references to the reply and the script context, since a command may answer
    // long after the signal handler that delivered them has returned.
    ReplyTarget(WebKitScriptMessageReply* r, JSCContext* c, std::thread::id t)
        : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))), main_thread(t) {}
    // Runs on whichever thread drops the last pointer, often a worker that has just answered. The
    // references are given up on the main thread in either case. It uses queue_on_main and not
    // on_main, which would skip the release once the shell has ended.
    ~ReplyTarget() {
        auto release = [r = reply, c = js] {
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        };
        if (std::this_thread::get_id() == main_thread)
            release();
        else
            queue_on_main(release);
    }
    ReplyTarget(const ReplyTarget&) = delete;
    ReplyTarget& operator=(const ReplyTarget&) = delete;

    // Main thread only. The envelope goes over as a plain JavaScript string holding JSON text, not
    // as an object, so the page's script has to parse it.
    void send(const std::string& envelope) {
        JSCValue* v = jsc_value_new_string(js, envelope.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }
};

// Builds the Reply a command answers through, from any thread: the envelope is made on the
// answering thread and only the sending is moved to the main thread. The core is held weakly, so a
// command that is slow to answer does not keep the shell alive; an answer that comes after the
// core is gone is dropped.
Reply make_reply(ShellCore& core, WebKitScriptMessageReply* reply, JSCContext* js) {
    auto target = std::make_shared<ReplyTarget>(reply, js, core.main_thread);
    return Reply([weak = core.weak_from_this(), target](Expected<json::Value, std::string> a) mutable {
        auto shell = weak.lock();
        if (!shell) return;
        std::string envelope = a ? answer_ok(*a) : answer_err(a.error());
        // The target is moved out of the callable, so it serves for one answer; a second call
        // would find no target to send to.
        shell->on_main([target = std::move(target), envelope = std::move(envelope)](ShellCore&) {
            target->send(envelope);
        });
    });
}

// Entry point for everything a page posts to the handler. It has three outcomes: a readable
// message with the right key is dispatched, an unreadable one with the right key is rejected with
// an error, and the rest is put aside unanswered. TRUE tells WebKit that the reply is dealt with
// here, even when the answer comes later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    ShellCore& core = *w->core;
    char* text = jsc_value_to_json(value, 0);
    std::optional<PostedInvocation> posted;
    if (text) posted = parse_posted_invocation(text);
    g_free(text);
    if (!posted) {
        // The arguments may be what JSON cannot carry (a cycle, a BigInt, a lone surrogate):
        // a message with the run's key and a command name is answered with an error, so the
        // page's promise settles.
        auto string_member = [value](const char* name) -> std::optional<std::string> {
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
        // All three conditions must hold. If the key or the command is missing or the key differs,
        // posted is still empty and control falls into the branch below, which gives no answer.
        if (key && command && text::ct_eq(*key, core.key)) {
            log::warn(kLogTarget, "invocation arguments cannot be read as JSON", {{"window", w->config.label}, {"cmd", *command}});
            make_reply(core, reply, jsc_value_get_context(value))
                .reject(fmt::format("invalid arguments for command {}: they cannot be read as JSON", *command));
            return TRUE;
        }
    }
    if (!posted || !text::ct_eq(posted->key, core.key)) {
        // Not from a page the shell set up: no answer at all.
        log::warn(kLogTarget, "invocation without the run's key dropped", {{"window", w->config.label}});
        // The list is kept at 64 at most: when it is full, the oldest reply is released before the
        // new one is added. The reference taken below is what keeps a reply object alive after
        // this handler returns.
        if (w->held.size() >= kMaxHeldReplies) {
            webkit_script_message_reply_unref(w->held.front());
            w->held.erase(w->held.begin());
        }
        w->held.push_back(webkit_script_message_reply_ref(reply));
        return TRUE;
    }
    // The window is named from the native side, by the WindowImpl bound to the signal, and not
    // from the message, so a page cannot pass itself off as another window.
    Invocation inv{std::move(posted->command), std::move(posted->args), w->config.label, w->config.label,
                   make_reply(core, reply, jsc_value_get_context(value))};
    core.dispatch(*w, inv);
    return TRUE;
}

// Keeps the window's record in step with the document it shows. Only the commit changes state;
// until then the old page is still running, and its listeners and address stay in force.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: its listeners and unanswered invocations belong to the old one.
        w->committed_uri = uri ? uri : "";
        w->listeners.clear();
        w->release_held();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        log::debug(kLogTarget, "page loaded", {{"window", w->config.label}, {"uri", uri ? uri : ""}});
    }
}

// Only logs. Returning FALSE leaves the signal to other handlers; the window stays open and
// nothing here reloads the page.
gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    log::warn(kLogTarget, "web process ended", {{"window", w->config.label}, {"reason", static_cast<int>(reason)}});
    return FALSE;
}

// Downloads: only the trusted local server's page may save one, and only where the user
// chooses, as a browser asks; any other download is cancelled before it writes anything.
void on_save_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
    // This handler owns two references, which it drops at the end on both paths: the one on the
    // download, taken when the signal was connected, and the dialog's own from its creation.
    auto* download = static_cast<WebKitDownload*>(data);
    GFile* file = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)) : nullptr;
    if (file) {
        char* uri = g_file_get_uri(file);
        webkit_download_set_allow_overwrite(download, TRUE);  // the chooser asked before a file is replaced
        webkit_download_set_destination(download, uri);
        log::info(kLogTarget, "download saving", {{"to", uri}});
        g_free(uri);
        g_object_unref(file);
    } else {
        // Also reached when the dialog was accepted but gave no file. Without this the download
        // would wait for a destination that never comes.
        webkit_download_cancel(download);
    }
    g_object_unref(download);
    g_object_unref(dialog);
}

// Decides where a download goes, or stops it. The page that started it is found by comparing
// views, so a download without a view, or whose window has closed, matches no window and is
// refused before the permission function is asked.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    ShellCore& core = *static_cast<ShellCore*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    const std::string address = uri ? uri : "";
    WebKitWebView* view = webkit_download_get_web_view(download);
    WindowImpl* w = nullptr;
    for (auto& candidate : core.windows)
        if (candidate->view == view) w = candidate.get();
    if (!w || !download_permitted(w->committed_uri, address, core.trusted_origin)) {
        log::warn(kLogTarget, "download refused", {{"uri", address}, {"page", w ? w->committed_uri : std::string()}});
        webkit_download_cancel(download);
        return TRUE;
    }
    log::info(kLogTarget, "download asks where to save", {{"uri", address}, {"name", suggested ? suggested : ""}});
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Save File", GTK_WINDOW(w->window),
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // Falls back to the home directory when the desktop names no download folder, for which GLib
    // returns null.
    gtk_file_chooser_set_current_folder(chooser, folder ? folder : g_get_home_dir());
    if (suggested && *suggested) gtk_file_chooser_set_current_name(chooser, suggested);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The extra reference keeps the download alive while the dialog is open; on_save_chosen
    // releases it. The dialog is shown without blocking, so this function returns before the user
    // has chosen.
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_chosen), g_object_ref(download));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return TRUE;  // the destination is set once the user has chosen
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

// The program's handler may set prevented on the event, and TRUE then stops the close. With FALSE,
// GTK goes on to destroy the window, which leads to on_destroy. The handler runs while the window
// is still listed, so it can look it up and, for example, hide it instead.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    ShellCore& core = *w->core;
    WindowEvent ev;
    ev.label = w->config.label;
    if (core.opts.on_window_event) core.opts.on_window_event(core.handle(), ev);
    return ev.prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    ShellCore& core = *w->core;
    // Copied because the erase below frees the WindowImpl, and with it the config that holds the
    // label. Neither w nor anything in it may be used after that.
    std::string label = w->config.label;
    std::erase_if(core.windows, [&](const auto& p) {
        if (p.get() != w) return false;
        p->release_held();
        return true;
    });
    log::debug(kLogTarget, "window closed", {{"window", label}});
    // Closing the last window asks for exit with code 0. The request can still be prevented by the
    // run-event handler, in which case the loop goes on without any window.
    if (core.windows.empty()) core.exit_requested(0);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    if (ev->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_WITHDRAWN)) {
        log::debug(kLogTarget, "window state",
                   {{"window", w->config.label},
                    {"maximized", (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0},
                    {"visible", (ev->new_window_state & GDK_WINDOW_STATE_WITHDRAWN) == 0}});
    }
    return FALSE;
}

// Serves the embedded files to pages under the app's own scheme. The lookup has two layers: no
// entry gives 404, an entry that could not be read gives 500, and otherwise the bytes go out with
// 200 and the type derived from the key. Every path builds a body, so each request is finished
// with a response.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* core = static_cast<ShellCore*>(data);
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
        body = g_bytes_new_static("not found", 9);
    } else if (!*found) {
        log::error(kLogTarget, "embedded file unreadable", {{"key", key}, {"err", found->error()}});
        status = 500;
        reason = "Internal Server Error";
        mime = "text/plain";
        body = g_bytes_new_static("unreadable", 10);
    } else {
        std::vector<std::uint8_t>& bytes = **found;
        // Copies the bytes, because the vector belongs to a local that ends with this function
        // while WebKit may read the stream later.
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
    // The request and the response hold their own references by now, so these three calls give up
    // only the ones created here.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

// Text that contains "://" is used as it stands; anything else is taken as the path of an embedded
// file and put under the app's own origin. create_window and Window::navigate both use it, so
// configured and later addresses follow the same rule.
std::string start_url(const std::string& url) {
    if (url.find("://") != std::string::npos) return url;
    return std::string(kAppOrigin) + Assets::key_for_path(url);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// ShellCore

Status ShellCore::create_window(const WindowConfig& config) {
    auto w = std::make_unique<WindowImpl>();
    w->core = this;
    w->config = config;

    // The scripts and the message handler are set up before the view exists and before any load
    // starts, so the first document already finds the interface. The scripts go into the top frame
    // only, at document start, ahead of the page's own scripts.
    w->content = webkit_user_content_manager_new();
    for (const std::string& script : ctx.scripts) {
        std::string source = with_invoke_key(script, key);
        WebKitUserScript* us = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content, us);
        webkit_user_script_unref(us);
    }
    std::string handler_name(kMessageHandlerName);
    // At this point the content manager is the only native object created, so releasing it undoes
    // everything before the error is returned.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content, handler_name.c_str(),
                                                                                nullptr)) {
        g_object_unref(w->content);
        return fail("register the script message handler");
    }
    // The detail after the two colons limits the signal to messages posted under this handler's
    // name.
    std::string signal = "script-message-with-reply-received::" + handler_name;
    g_signal_connect(w->content, signal.c_str(), G_CALLBACK(on_script_message), w.get());

    // The web context and the content manager can only be given to a view while it is being
    // constructed, hence g_object_new with properties.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                           w->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());

    GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w->window = GTK_WIDGET(win);
    gtk_window_set_title(win, config.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(config.width), static_cast<int>(config.height));
    // Only the side that was given is announced to GTK, and a missing half is filled so that it
    // does not constrain. A maximum width of 800 alone becomes 800 by G_MAXINT; a minimum height
    // of 300 alone becomes 0 by 300.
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
    // A position needs both coordinates; one alone is ignored.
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
    // Applied only when the buffer holds exactly four bytes per pixel, for instance 16384 bytes
    // for 64 by 64, because the pixbuf reads that many. A mismatch leaves the window without this
    // icon and is no error. The size_t factor makes the multiplication run in the wider type.
    if (ctx.default_window_icon && ctx.default_window_icon->rgba.size() ==
                                       std::size_t{4} * ctx.default_window_icon->width * ctx.default_window_icon->height) {
        const Icon& icon = *ctx.default_window_icon;
        // The pixels are not copied: the icon keeps pointing into ctx, so default_window_icon must
        // stay unchanged while windows use it.
        GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                      static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
        gtk_window_set_icon(win, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(pixels);
    }
    if (config.maximized) gtk_window_maximize(win);
    if (config.fullscreen) gtk_window_fullscreen(win);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));

    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w.get());
    g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), w.get());

    std::string url = start_url(config.url);
    // This only starts the load. Its signals arrive from the main loop, by which time the window
    // has been added to the list below.
    webkit_web_view_load_uri(w->view, url.c_str());
    if (config.visible) gtk_widget_show_all(w->window);
    log::debug(kLogTarget, "window created", {{"window", config.label}, {"url", url}});
    windows.push_back(std::move(w));
    return {};
}

// Takes every window down without the usual closing steps: no window event is raised and no exit
// is requested. Used when the shell ends or restarts.
void ShellCore::destroy_windows() {
    // The list is emptied first, so whatever runs during the teardown finds no window by label.
    auto all = std::move(windows);
    windows.clear();
    for (auto& w : all) {
        // The handlers must go before the widget is destroyed. Otherwise "destroy" would call
        // on_destroy, which searches the emptied list and then asks for exit, once for each
        // window.
        g_signal_handlers_disconnect_by_data(w->window, w.get());
        g_signal_handlers_disconnect_by_data(w->view, w.get());
        g_signal_handlers_disconnect_by_data(w->content, w.get());
        w->release_held();
        gtk_widget_destroy(w->window);
        g_object_unref(w->content);
    }
}

// Routes one invocation. A dot in the name marks a module command, which is looked up by its full
// name; a name without a dot goes to the program's handler. The order matters: permission comes
// first, so a refused caller learns nothing about whether the command exists.
void ShellCore::dispatch(WindowImpl& w, Invocation& inv) {
    try {
        std::size_t dot = inv.command.find('.');
        // The permission check: every module command, and the program's own commands too
        // because the program carries its own command manifest. The caller is the page of
        // the window's top frame (the only frame given the interface and its key).
        if (ctx.acl.app_manifest_present || dot != std::string::npos) {
            // The origin is taken from the committed address at the moment of the call, so
            // permissions follow the page when the window navigates elsewhere.
            CallerOrigin origin = classify_caller(w.committed_uri, kAppScheme);
            if (!ctx.acl.grants_for(inv.command, w.config.label, w.config.label, origin, trusted_origin)) {
                inv.reply.reject(fmt::format("Command {} not allowed by ACL", inv.command));
                return;
            }
        }
        if (dot != std::string::npos) {
            auto it = modules.find(inv.command);
            if (it == modules.end()) {
                // The message names only the part after the dot: an unknown "event.foo" is
                // reported as "Command foo not found".
                inv.reply.reject(fmt::format("Command {} not found", inv.command.substr(dot + 1)));
                return;
            }
            it->second(handle(), inv);
            return;
        }
        // True means that the handler has taken the invocation, and its answer may still come
        // later. False means that it does not know the command, and it is then rejected here.
        if (opts.invoke_handler && opts.invoke_handler(handle(), inv)) return;
        inv.reply.reject(fmt::format("Command {} not found", inv.command));
    } catch (const std::exception& e) {
        log::error(kLogTarget, "command handler failed", {{"command", inv.command}, {"err", e.what()}});
        inv.reply.reject(fmt::format("command {} failed: {}", inv.command, e.what()));
    }
}

// Runs the event script in each window whose page listens for the event. Main thread only, since
// it reads the window list and the listeners and calls WebKit.
void ShellCore::emit_to_pages(std::string_view event, const json::Value& payload) {
    std::string script;
    for (auto& w : windows) {
        auto it = w->listeners.find(event);
        if (it == w->listeners.end() || it->second.empty()) continue;
        // Built at the first window that listens and reused for the others, so an event nobody
        // listens for costs no serialization of its payload.
        if (script.empty()) script = event_dispatch_script(event, payload);
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
}

// The one path by which the loop is ended. The run-event handler sees the request first and may
// refuse it or change the code: a request with 0 ends with 3 if the handler sets ev.code to 3. A
// refused request leaves exit_code as it was.
void ShellCore::exit_requested(int code) {
    RunEvent ev;
    ev.code = code;
    if (opts.on_run_event) opts.on_run_event(handle(), ev);
    if (ev.prevented) return;
    // The handler may have set the code the loop ends with.
    exit_code = ev.code;
    // Quitting takes effect when control returns to the loop. Before run has created a loop, the
    // recorded exit_code alone is enough to keep it from starting.
    if (loop) g_main_loop_quit(loop);
}

namespace {

// Starts a new instance of this program with the same arguments. Errors are logged only:
// the caller exits either way.
std::optional<process::Child> spawn_new_instance() {
    auto child = process::spawn_self();
    if (!child) {
        log::error(kLogTarget, "restart failed", {{"err", child.error()}});
        return std::nullopt;
    }
    log::info(kLogTarget, "restarting", {{"pid", static_cast<int>(child->id().value_or(0))}});
    return std::move(*child);
}

}  // namespace

void ShellCore::relaunch_now() {
    // The windows go first, so the old instance's are gone before the new one opens its own.
    destroy_windows();
    // Held while this process exits: std::_Exit runs no destructor of it, so nothing waits for
    // the new instance or hands it to a reaper. Nor does it run static destructors (the shared
    // HTTP clients and their threads) while the task pool may still be using them: the
    // program ends this way everywhere.
    std::optional<process::Child> successor = spawn_new_instance();
    // std::_Exit need not write out stdio buffers, so pending output such as the last log lines is
    // flushed here.
    std::fflush(nullptr);
    std::_Exit(0);
}

// Fills the table that dispatch consults with the built-in commands, then adds those from the
// options. The lambdas hold a plain pointer to the core, which works because the table lives
// inside it.
void ShellCore::install_builtin_modules() {
    // Gives nothing for a missing argument, one of another type or an empty string. The type test
    // has to stand before get_ref, which throws on a value that is not a string.
    auto string_arg = [](const Invocation& inv, std::string_view name) -> std::optional<std::string> {
        auto it = inv.args.find(name);
        if (it == inv.args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
        return it->get<std::string>();
    };
    auto handler_arg = [](const Invocation& inv) -> std::optional<std::int64_t> {
        auto it = inv.args.find("handler");
        if (it == inv.args.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<std::int64_t>();
    };

    modules["event.listen"] = [this, string_arg, handler_arg](const AppHandle&, Invocation& inv) {
        auto event = string_arg(inv, "event");
        auto id = handler_arg(inv);
        if (!event) return inv.reply.reject(arg_error("listen", "event", "a non-empty string"));
        if (!id) return inv.reply.reject(arg_error("listen", "handler", "an integer"));
        WindowImpl* w = find_window(inv.window_label);
        if (!w) return inv.reply.reject("the calling window is gone");
        // Ids are kept in a set, so listening again with the same id changes nothing. The entry
        // lasts until it is unlistened or the window's next document commits.
        w->listeners[*event].insert(*id);
        inv.reply.resolve(*id);
    };
    modules["event.unlisten"] = [this, string_arg, handler_arg](const AppHandle&, Invocation& inv) {
        auto event = string_arg(inv, "event");
        auto id = handler_arg(inv);
        if (!event) return inv.reply.reject(arg_error("unlisten", "event", "a non-empty string"));
        if (!id) return inv.reply.reject(arg_error("unlisten", "handler", "an integer"));
        // A window, event or id that is not registered is no error: the answer is null either way,
        // so ending the same listening twice does no harm. An event whose last id goes is removed
        // from the map.
        if (WindowImpl* w = find_window(inv.window_label)) {
            if (auto it = w->listeners.find(*event); it != w->listeners.end()) {
                it->second.erase(*id);
                if (it->second.empty()) w->listeners.erase(it);
            }
        }
        inv.reply.resolve(nullptr);
    };
    modules["event.emit"] = [this, string_arg](const AppHandle&, Invocation& inv) {
        auto event = string_arg(inv, "event");
        if (!event) return inv.reply.reject(arg_error("emit", "event", "a non-empty string"));
        auto it = inv.args.find("payload");
        // A missing payload is sent as JSON null. The event goes to every listening window,
        // including the one that emitted it.
        emit_to_pages(*event, it == inv.args.end() ? json::Value() : *it);
        inv.reply.resolve(nullptr);
    };
    modules["process.exit"] = [this](const AppHandle&, Invocation& inv) {
        auto it = inv.args.find("code");
        if (it == inv.args.end() || !it->is_number_integer())
            return inv.reply.reject(arg_error("exit", "code", "an integer"));
        // Answered before the exit is requested. This runs on the main thread, where the answer is
        // sent at once, so it leaves before the loop is told to quit.
        inv.reply.resolve(nullptr);
        exit_requested(static_cast<int>(it->get<std::int64_t>()));
    };
    // Gives no answer, as relaunch_now destroys the calling page and does not return.
    modules["process.restart"] = [this](const AppHandle&, Invocation&) { relaunch_now(); };
    modules["app.name"] = [this](const AppHandle&, Invocation& inv) { inv.reply.resolve(ctx.package.name); };
    modules["app.version"] = [this](const AppHandle&, Invocation& inv) {
        inv.reply.resolve(ctx.package.version.to_string());
    };
    // Comes last, so a command from the options replaces a built-in one of the same name.
    for (auto& [name, fn] : opts.module_commands) modules[name] = fn;
}

// ---------------------------------------------------------------------------------------
// Tray: the status-notifier indicator library, loaded at run time (the newer library first,
// then the older one); its menu is a GTK menu that the library exports.

namespace {

// The few entry points used; the library's objects stay opaque.
struct IndicatorLibrary {
    // The table is filled by indicator_library. On success the library stays loaded for the rest
    // of the process, since indicators and these pointers depend on its code.
    void* handle = nullptr;
    void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
    void (*set_status)(void* indicator, int status) = nullptr;
    void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
    void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
    void (*set_title)(void* indicator, const char* title) = nullptr;
};
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// Leaves out null when the library lacks the symbol; the caller decides which of them it can do
// without.
template <class F>
void bind(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
}

Result<const IndicatorLibrary*> indicator_library() {
    // A local static, so the search happens once even when several threads ask, and a failure is
    // remembered like a success: installing the library later has no effect on a running process.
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
            // set_title may be missing, and build_indicator tests for it before the call. A
            // library that lacks one of the other four is closed again and the next name is tried.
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

// The state of one tray icon. Its address is handed to the bus watch, the timer and the menu
// items, so it lives behind a unique_ptr in ShellCore and the watch and timer are cancelled before
// it is freed.
struct TrayImpl {
    // The user data of one menu entry's signal: it leads back to the tray and carries the id
    // reported to the program. Each is allocated on its own, so its address stays valid when the
    // vector grows.
    struct Item {
        TrayImpl* tray;
        std::string id;
    };
    ShellCore* core = nullptr;
    const IndicatorLibrary* lib = nullptr;
    std::string id;
    std::string icon;  // the PNG file the library shows
    std::optional<std::string> title;
    std::vector<MenuEntry> entries;
    std::function<void(const AppHandle&, const std::string&)> on_menu_event;
    void* indicator = nullptr;
    GtkWidget* menu = nullptr;
    // Every item handed to a menu so far: the widgets of a replaced menu may outlive it.
    std::vector<std::unique_ptr<Item>> items;
    // Indicators given up on: disposed (off the bus) but never released, see rebuild_tray.
    std::vector<void*> retired;
    guint watch = 0;        // our own watch of the watcher's name
    guint check = 0;        // the pending registration check, 0 when none
    bool watcher_present = false;
    // How long the next check waits. It doubles after each rebuild and returns to the start value
    // when the watcher appears.
    std::chrono::seconds wait = kTrayRegisterWait;
};

namespace {

void on_tray_item_activated(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<TrayImpl::Item*>(data);
    TrayImpl& tray = *item->tray;
    log::debug(kLogTarget, "tray menu item chosen", {{"tray", tray.id}, {"item", item->id}});
    if (tray.on_menu_event) tray.on_menu_event(tray.core->handle(), item->id);
}

// Builds the tray's menu from its entries and an indicator showing it.
Status build_indicator(TrayImpl& tray) {
    GtkWidget* menu = gtk_menu_new();
    // A new menu has only a floating reference. Sinking it makes the tray a real owner, so the
    // menu can be released explicitly on failure, rebuild or teardown.
    g_object_ref_sink(menu);
    for (const MenuEntry& entry : tray.entries) {
        GtkWidget* widget = nullptr;
        if (entry.kind == MenuEntry::Kind::separator) {
            widget = gtk_separator_menu_item_new();
        } else {
            widget = gtk_menu_item_new_with_label(entry.text.c_str());
            gtk_widget_set_sensitive(widget, entry.enabled);
            // Separators get no Item, as they cannot be chosen. The signal receives the raw
            // pointer, and ownership then passes to tray.items, which keeps it for as long as the
            // tray lives.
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
    tray.lib->set_status(indicator, kStatusActive);
    // Stored only once everything has succeeded. After a failure tray.indicator and tray.menu keep
    // the values they had, which rebuild_tray has set to null beforehand.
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
    // Has to come before the new indicator is built: both use the same tray id, and disposing
    // frees the bus paths of the old one.
    g_object_run_dispose(G_OBJECT(tray.indicator));
    tray.retired.push_back(tray.indicator);
    tray.indicator = nullptr;
    g_object_unref(tray.menu);
    tray.menu = nullptr;
    // On failure the indicator stays null. The next check sees that and returns without scheduling
    // another, so the attempts end there.
    if (auto built = build_indicator(tray); !built)
        log::error(kLogTarget, "tray icon could not be built again", {{"tray", tray.id}, {"err", built.error().render()}});
}

void schedule_tray_check(TrayImpl& tray);

gboolean on_tray_check(gpointer data) {
    // Cleared first, because this source ends with the return below and schedule_tray_check does
    // nothing while an id is stored.
    auto& tray = *static_cast<TrayImpl*>(data);
    tray.check = 0;
    // Ends the series of checks when the watcher is gone, no indicator exists or the icon is
    // registered. A watcher that appears later starts a new series.
    if (!tray.watcher_present || !tray.indicator || indicator_connected(tray.indicator)) return G_SOURCE_REMOVE;
    rebuild_tray(tray);
    // From the start value the waits run 5, 10, 20, 40 and then 60 seconds: twice 40 would be 80,
    // which the limit cuts to 60.
    tray.wait = std::min(tray.wait * 2, kTrayRegisterWaitMax);
    schedule_tray_check(tray);
    return G_SOURCE_REMOVE;
}

void schedule_tray_check(TrayImpl& tray) {
    // At most one check is pending for each tray, so the stored id is enough to cancel it.
    if (tray.check != 0) return;
    tray.check = g_timeout_add_seconds(static_cast<guint>(tray.wait.count()), on_tray_check, &tray);
}

// GLib also calls this soon after the watch begins if the name already has an owner, so an icon
// created while the tray is running gets its first check too.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto& tray = *static_cast<TrayImpl*>(data);
    tray.watcher_present = true;
    tray.wait = kTrayRegisterWait;
    schedule_tray_check(tray);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto& tray = *static_cast<TrayImpl*>(data);
    tray.watcher_present = false;
    // The pending check is pointless without a watcher. The id is cleared along with the source,
    // or the next appearance could not schedule a new check.
    if (tray.check != 0) g_source_remove(tray.check);
    tray.check = 0;
}

}  // namespace

// Checks the pixels, writes them to a PNG file, builds the indicator and then watches for the
// desktop's tray. The tray joins the list only when it is complete, so a failure on the way leaves
// no entry behind, though the written file remains.
Status ShellCore::create_tray(TrayOptions options) {
    if (!on_main_thread()) return fail("the tray is built on the main thread");
    auto lib = indicator_library();
    if (!lib) return fail(std::move(lib.error()));
    // The buffer must hold exactly four bytes per pixel, for example 1936 bytes for 22 by 22. The
    // pixbuf below reads it with a row length of four times the width and does no such check of
    // its own.
    if (options.width == 0 || options.height == 0 ||
        options.rgba.size() != std::size_t{4} * options.width * options.height)
        return fail("tray icon: {} bytes for {}x{} pixels", options.rgba.size(), options.width, options.height);

    // The library takes its icon from a file: the pixels written as PNG in the cache directory.
    auto cache = paths->app_cache_dir();
    if (!cache) return fail(cache.error().context("tray icon"));
    std::error_code ec;
    std::filesystem::create_directories(*cache, ec);
    if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("create {}", cache->string())));
    // The tray's id is part of the file name, so trays with different ids do not overwrite each
    // other's icon. A later run writes over the same file.
    const std::filesystem::path png = *cache / fmt::format("tray-{}.png", options.id);
    GBytes* pixels = g_bytes_new(options.rgba.data(), options.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(options.width),
                                                  static_cast<int>(options.height), static_cast<int>(options.width * 4));
    g_bytes_unref(pixels);
    GError* err = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", &err, nullptr) != FALSE;
    g_object_unref(pixbuf);
    if (!saved) return fail("write {}: {}", png.string(), gerror_text(err));

    auto tray = std::make_unique<TrayImpl>();
    tray->core = this;
    tray->lib = *lib;
    tray->id = options.id;
    tray->icon = png.string();
    tray->title = std::move(options.title);
    tray->entries = std::move(options.menu);
    tray->on_menu_event = std::move(options.on_menu_event);
    if (auto built = build_indicator(*tray); !built) return fail(std::move(built.error()));
    // Whenever a watcher is (or comes) on the bus, the icon must reach it.
    tray->watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   on_watcher_appeared, on_watcher_vanished, tray.get(), nullptr);
    log::debug(kLogTarget, "tray created", {{"tray", tray->id}, {"items", tray->items.size()}});
    trays.push_back(std::move(tray));
    return {};
}

void ShellCore::destroy_trays() {
    for (auto& tray : trays) {
        // The watch and the timer carry pointers to the tray and are ended before trays.clear
        // frees it. Either id may be 0, which would not be a valid source to remove.
        if (tray->watch != 0) g_bus_unwatch_name(tray->watch);
        if (tray->check != 0) g_source_remove(tray->check);
        // Only the current indicator is released. Those in retired are left alone, for the reason
        // given at rebuild_tray.
        if (tray->indicator) g_object_unref(tray->indicator);
        if (tray->menu) g_object_unref(tray->menu);
    }
    trays.clear();
}

// ---------------------------------------------------------------------------------------
// Shell

Shell::Shell(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}

// Prepares everything that has to exist before a window can be made: GTK, the core with its
// commands, and a web context that knows the app's scheme. It opens no window and runs no loop. A
// missing display is returned as an error, because gtk_init_check reports it where gtk_init would
// end the process.
Result<std::unique_ptr<Shell>> Shell::build(AppContext context, std::shared_ptr<PathService> paths,
                                            ShellOptions options) {
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return fail("cannot open the display `{}`", display ? display : "");
    }
    auto core = std::make_shared<ShellCore>();
    core->ctx = std::move(context);
    core->paths = std::move(paths);
    core->opts = std::move(options);
    core->install_builtin_modules();

    core->web_context = webkit_web_context_new();
    std::string scheme(kAppScheme);
    // The scheme and the download signal get a plain pointer to the core and hold no reference to
    // it. ~Shell releases the context while it still owns the core.
    webkit_web_context_register_uri_scheme(core->web_context, scheme.c_str(), on_scheme_request, core.get(), nullptr);
    g_signal_connect(core->web_context, "download-started", G_CALLBACK(on_download_started), core.get());
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    return std::unique_ptr<Shell>(new Shell(std::move(core)));
}

// Ends the shell even if handles elsewhere still hold the core. alive is cleared first so that no
// queued closure touches what is being taken down. The views use the web context, so the windows
// go before it, and the freed pointers are set to null because the core may outlive this object.
Shell::~Shell() {
    ShellCore& core = *core_;
    core.alive = false;
    core.destroy_trays();
    core.destroy_windows();
    if (core.web_context) g_object_unref(core.web_context);
    core.web_context = nullptr;
    if (core.loop) g_main_loop_unref(core.loop);
    core.loop = nullptr;
    // Handlers and shared state may hold application handles, which hold the core.
    core.opts = ShellOptions{};
    core.modules.clear();
    core.state = std::make_shared<StateRegistry>();
}

Status Shell::start() {
    ShellCore& core = *core_;
    if (core.started) return {};
    // Set before the work begins, so a later call, including the one in run after an explicit
    // start, returns success at once and neither creates the windows nor runs the set-up again.
    core.started = true;
    for (const WindowConfig& wc : core.ctx.config.windows) {
        if (!wc.create) continue;
        if (auto st = core.create_window(wc); !st) return fail(st.error().context(fmt::format("create window {}", wc.label)));
    }
    // Runs after the windows exist, so the set-up function can already look them up. If it asks
    // for exit, the code is recorded and run does not enter the loop.
    if (core.opts.setup) {
        if (auto st = core.opts.setup(core.handle()); !st) return fail(st.error().context("set-up failed"));
    }
    return {};
}

// Starts the shell if that has not been done, then blocks in the loop until exit_requested ends
// it. The result is the code recorded there, or 0 when none was.
Result<int> Shell::run() {
    if (auto st = start(); !st) return fail(std::move(st.error()));
    ShellCore& core = *core_;
    if (!core.exit_code) {
        core.loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(core.loop);
    }
    int code = core.exit_code.value_or(0);
    // The restart asked for from another thread: the loop has ended in the normal way, so the new
    // instance is started here and this one reports 0 whatever code was recorded.
    if (core.restart_pending) {
        core.destroy_windows();
        spawn_new_instance();
        code = 0;
    }
    return code;
}

AppHandle Shell::handle() const { return core_->handle(); }

std::optional<int> Shell::exit_code() const { return core_->exit_code; }

// ---------------------------------------------------------------------------------------
// Window

Status Window::post(std::function<void(ShellCore&)> fn) const {
    auto core = core_.lock();
    if (!core || !core->alive) return fail("the window shell has ended");
    core->on_main(std::move(fn));
    return {};
}

namespace {
template <class F>
std::function<void(ShellCore&)> on_window(std::string label, F f) {
    return [label = std::move(label), f = std::move(f)](ShellCore& core) {
        if (WindowImpl* w = core.find_window(label)) f(*w);
    };
}
}  // namespace

Status Window::show() const {
    return post(on_window(label_, [](WindowImpl& w) { gtk_widget_show(w.window); }));
}
// A hidden window stays in the list and its page keeps running, so hiding the last one does not
// end the program as closing it does.
Status Window::hide() const {
    return post(on_window(label_, [](WindowImpl& w) { gtk_widget_hide(w.window); }));
}
Status Window::unminimize() const {
    return post(on_window(label_, [](WindowImpl& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); }));
}
// Presenting also shows a hidden window and restores a minimized one, so neither has to be done
// first.
Status Window::set_focus() const {
    return post(on_window(label_, [](WindowImpl& w) { gtk_window_present(GTK_WINDOW(w.window)); }));
}
Status Window::navigate(std::string url) const {
    return post(on_window(label_, [url = std::move(url)](WindowImpl& w) {
        webkit_web_view_load_uri(w.view, start_url(url).c_str());
    }));
}
// Goes through "delete-event" like the window's close button, so the program's window-event
// handler may still prevent it.
Status Window::close() const {
    return post(on_window(label_, [](WindowImpl& w) { gtk_window_close(GTK_WINDOW(w.window)); }));
}

namespace {
// Shared entry for the calls that return a value, which cannot be queued and so fail away from the
// main thread. The pointer is borrowed from the core's list: use it at once and do not keep it,
// since it is freed when the window closes.
Result<WindowImpl*> main_thread_window(const std::weak_ptr<ShellCore>& weak, const std::string& label) {
    auto core = weak.lock();
    if (!core || !core->alive) return fail("the window shell has ended");
    if (!core->on_main_thread()) return fail("window queries run on the main thread");
    WindowImpl* w = core->find_window(label);
    if (!w) return fail("no window {}", label);
    return w;
}
}  // namespace

// Reports GTK's visible flag, which show and hide change. A minimized or covered window still
// counts as visible.
Result<bool> Window::is_visible() const {
    auto w = main_thread_window(core_, label_);
    if (!w) return fail(std::move(w.error()));
    return gtk_widget_get_visible((*w)->window) != FALSE;
}

Result<bool> Window::is_maximized() const {
    auto w = main_thread_window(core_, label_);
    if (!w) return fail(std::move(w.error()));
    return gtk_window_is_maximized(GTK_WINDOW((*w)->window)) != FALSE;
}

Result<std::string> Window::title() const {
    auto w = main_thread_window(core_, label_);
    if (!w) return fail(std::move(w.error()));
    const char* t = gtk_window_get_title(GTK_WINDOW((*w)->window));
    return std::string(t ? t : "");
}

// Gives the last committed address. Right after navigate it is still the old one, and it is empty
// before the first commit.
Result<std::string> Window::url() const {
    auto w = main_thread_window(core_, label_);
    if (!w) return fail(std::move(w.error()));
    return (*w)->committed_uri;
}

// Runs body as the body of an async function, so it needs a return statement to give a value:
// "return 1 + 1" hands "2" to done. The result is JSON text. done is called directly when the
// window cannot be used, and otherwise later from the main loop.
void Window::evaluate(std::string body, std::function<void(Result<std::string>)> done) const {
    auto w = main_thread_window(core_, label_);
    if (!w) return done(fail(w.error()));
    auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        (*w)->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            // Takes back ownership of the callback allocated above, so it is freed on the error
            // path as well as after success.
            std::unique_ptr<std::function<void(Result<std::string>)>> f(
                static_cast<std::function<void(Result<std::string>)>*>(data));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
            if (!v) return (*f)(fail(gerror_text(err)));
            char* text = jsc_value_to_json(v, 0);
            // A result with no JSON form, such as undefined, gives no text and is reported as
            // "null".
            std::string out = text ? text : "null";
            g_free(text);
            g_object_unref(v);
            (*f)(std::move(out));
        },
        cb);
}

// Saves what the view currently shows as a PNG file. Taking the picture is asynchronous, so the
// path and the callback travel together in Pending, which the completion lambda owns and frees.
// Each failure, from an unusable window to a write error, reaches done as an error.
void Window::snapshot(std::filesystem::path png, std::function<void(Status)> done) const {
    auto w = main_thread_window(core_, label_);
    if (!w) return done(fail(w.error()));
    struct Pending {
        std::filesystem::path png;
        std::function<void(Status)> done;
    };
    webkit_web_view_get_snapshot(
        (*w)->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Pending> p(static_cast<Pending*>(data));
            GError* err = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
            if (!surface) return p->done(fail("snapshot: {}", gerror_text(err)));
            cairo_status_t st = cairo_surface_write_to_png(surface, p->png.c_str());
            cairo_surface_destroy(surface);
            if (st != CAIRO_STATUS_SUCCESS)
                return p->done(fail("write {}: {}", p->png.string(), cairo_status_to_string(st)));
            p->done({});
        },
        new Pending{std::move(png), std::move(done)});
}

}  // namespace orvik::shell

// ---------------------------------------------------------------------------------------
// AppHandle's shell services

namespace orvik {

// Returns a borrowed pointer: it points into the core or into the registered state, and the caller
// must not keep it beyond either.
const shell::AppContext* AppHandle::context() const {
    // Without a shell, a context registered as shared state stands in (tests of the modules
    // that read the configuration).
    return core_ ? &core_->ctx : state_->get<shell::AppContext>().get();
}

// False when the handle has no shell, even on the thread that would otherwise be the main one.
bool AppHandle::on_main_thread() const { return core_ && core_->on_main_thread(); }

void AppHandle::run_on_main_thread(std::function<void()> fn) const {
    // Without a shell fn is dropped silently. With one it follows on_main: at once when already on
    // the main thread, queued otherwise.
    if (!core_) return;
    core_->on_main([fn = std::move(fn)](shell::ShellCore&) { fn(); });
}

Status AppHandle::emit(std::string_view event, json::Value payload) const {
    if (!core_ || !core_->alive) return fail("the window shell is not running");
    // The name is copied into the closure because the view it came from may be gone when a queued
    // closure runs. Success says only that the event was accepted, not that a page was listening.
    core_->on_main([event = std::string(event), payload = std::move(payload)](shell::ShellCore& core) {
        core.emit_to_pages(event, payload);
    });
    return {};
}

std::optional<shell::Window> AppHandle::get_window(std::string_view label) const {
    if (!core_ || !core_->alive) return std::nullopt;
    // On the main thread the real list decides. Elsewhere a label counts when the configuration
    // creates such a window, so a worker may receive a handle to one that has closed since;
    // operations posted through it then do nothing.
    if (core_->on_main_thread() && !core_->find_window(label)) return std::nullopt;
    if (!core_->on_main_thread()) {
        // The window list lives on the main thread; the configured labels stand in for it here.
        bool known = false;
        for (const auto& wc : core_->ctx.config.windows) known = known || (wc.create && wc.label == label);
        if (!known) return std::nullopt;
    }
    return shell::Window(core_, std::string(label));
}

// Asks and does not force: the run-event handler can still refuse. From another thread the request
// waits its turn behind work already queued.
void AppHandle::request_exit(int code) const {
    if (!core_) return;
    core_->on_main([code](shell::ShellCore& core) { core.exit_requested(code); });
}

void AppHandle::restart() const {
    if (!core_) return;
    // relaunch_now does not return, so the lines below serve other threads only. For them the
    // restart goes through exit_requested and Shell::run, letting the loop end first.
    if (core_->on_main_thread()) core_->relaunch_now();
    core_->on_main([](shell::ShellCore& core) {
        core.restart_pending = true;
        core.exit_requested(0);
    });
}

Status AppHandle::build_tray(shell::TrayOptions options) const {
    if (!core_ || !core_->alive) return fail("the window shell is not running");
    // Not passed on to the main thread: create_tray refuses any other one, so the caller gets the
    // outcome directly.
    return core_->create_tray(std::move(options));
}

Status AppHandle::set_trusted_origin(std::string_view url) const {
    // The address is checked before the shell is looked at, so a malformed one is reported as such
    // in either case.
    auto origin = shell::origin_of(url);
    if (!origin) return fail("not an address with a host and a port: {}", url);
    if (!core_) return fail("the window shell is not running");
    // The origin is read by the permission and download checks on the main thread, so it is
    // changed only there. A new value replaces the old one.
    core_->on_main([origin = std::move(*origin)](shell::ShellCore& core) { core.trusted_origin = origin; });
    return {};
}

void AppHandle::withdraw_trusted_origin() const {
    if (!core_) return;
    // From here on those checks run with no such origin set. When one worker sets and then
    // withdraws it, the queue keeps that order.
    core_->on_main([](shell::ShellCore& core) { core.trusted_origin.reset(); });
}

}  // namespace orvik
