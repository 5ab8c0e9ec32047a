// The reference of idle_bench: a bare WebKit2GTK program of the desktop
// program's shape. Three hidden windows, each with a web view (sharing one
// web process) that shows a trivial page, and the main loop; nothing else.
// Prints "ready" once the three pages have loaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

int loaded = 0;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (++loaded == 3) {
    std::puts("ready");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebView* first = nullptr;
  for (int i = 0; i < 3; ++i) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 500);
    auto* view = WEBKIT_WEB_VIEW(first == nullptr ? webkit_web_view_new()
                                                  : webkit_web_view_new_with_related_view(first));
    if (first == nullptr) first = view;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_html(view, "<!doctype html><title>idle</title><p>idle</p>", nullptr);
  }
  gtk_main();
  return 0;
}
