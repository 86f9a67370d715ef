// The first-frame benchmark's baseline: the least a GTK 3 program does to
// put a window on screen, an empty top-level of the given size. Nothing
// here reports anything: the benchmark watches this window and the
// product's the same way, from the X server.
//
//   empty_gtk_window [WIDTH HEIGHT]   (default 380 × 730)
#include <gtk/gtk.h>

#include <cstdlib>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const int width = argc >= 3 ? std::atoi(argv[1]) : 380;
  const int height = argc >= 3 ? std::atoi(argv[2]) : 730;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show(window);
  gtk_main();
  return 0;
}
