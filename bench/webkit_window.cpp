// The anchor of the program's idle memory: a bare GTK window holding one WebKit view, sized
// and maximized like the program's main window, with nothing of the program in it. It prints
// "loaded" once its page has finished loading and then idles until it is ended.
// Started by bench/program_bench under the same X server as the program.
// Usage: webkit_window [address]   (without one, a small page of its own)

#include <cstdio>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>anchor</title></head>"
    "<body><h1>A page</h1><p>Nothing else runs in this window.</p></body></html>";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::puts("loaded");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("cannot open the display\n", stderr);
        return 1;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_window_maximize(GTK_WINDOW(window));
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    if (argc > 1) {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    } else {
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
    }
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
