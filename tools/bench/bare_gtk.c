// The floor for a GTK program: one 1280x820 window that paints the start
// screen's background and a badge, nothing else.
#include <gtk/gtk.h>
#include <math.h>

static gboolean draw(GtkWidget* area, cairo_t* cr, gpointer unused) {
  (void)unused;
  const int w = gtk_widget_get_allocated_width(area), h = gtk_widget_get_allocated_height(area);
  cairo_set_source_rgb(cr, 0x0c / 255.0, 0x0a / 255.0, 0x12 / 255.0);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0xd6 / 255.0, 0xb2 / 255.0, 0x6e / 255.0);
  cairo_arc(cr, w / 2.0, h / 2.0 - 60, 28, 0, 2 * M_PI);
  cairo_fill(cr);
  return TRUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare GTK");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(draw), NULL);
  gtk_container_add(GTK_CONTAINER(window), area);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
