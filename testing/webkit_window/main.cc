// The least a WebKitGTK program does to show a page: a GTK window holding a web view on one
// address, shown at once, every setting at WebKitGTK's defaults but the one that "--cpu"
// names (painting on the CPU, as the desktop program does on a machine without a GPU).
// Benchmarks run it beside the desktop program, under the same display, to tell WebKitGTK's
// own start from what the program adds to it.
//
//   webkit_window [--cpu] TITLE URL
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  bool cpu = argc > 1 && std::strcmp(argv[1], "--cpu") == 0;
  if (argc != (cpu ? 4 : 3)) {
    std::fprintf(stderr, "usage: webkit_window [--cpu] TITLE URL\n");
    return 2;
  }
  const char* title = argv[cpu ? 2 : 1];
  const char* url = argv[cpu ? 3 : 2];
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "webkit_window: cannot open the display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 800);
  GtkWidget* view = webkit_web_view_new();
  if (cpu)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
