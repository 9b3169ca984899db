// The floor for a GTK + WebKitGTK program: one 1280x820 window with one web
// view on WebKit's defaults. --no-compositing turns accelerated compositing
// off, as Lumora does.
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  gboolean compositing = TRUE;
  const char* url = NULL;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--no-compositing")) compositing = FALSE;
    else url = argv[i];
  }
  if (!url) {
    g_printerr("usage: bare-webkit [--no-compositing] URL\n");
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare WebKit");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view = webkit_web_view_new();
  if (!compositing)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
