// The floor of a WebKitGTK window for the start-up and memory benchmarks: a hidden window with
// a web view that loads an empty page and shows the window once the page's script has run, as
// the program shows its window once its first screen is ready. Nothing else: no libmpv, no
// setup, no bridge beyond one message.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr int kWidth = 1280, kHeight = 800;
constexpr const char* kPage =
    "<!doctype html><html><body style=\"background:#14161b\">"
    "<script>webkit.messageHandlers.shown.postMessage(1)</script></body></html>";

void on_shown(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer window) {
    gtk_widget_show(GTK_WIDGET(window));
}

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "shown");
    g_signal_connect(content, "script-message-received::shown", G_CALLBACK(on_shown), window);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    gtk_widget_realize(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_main();
    return 0;
}
