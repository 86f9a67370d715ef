#include "app/loading_screen.h"

namespace tarnivex::client {

GtkWidget* LoadingScreenNew() {
  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_name(page, "loading-screen");
  GtkWidget* spinner = gtk_spinner_new();
  // A circular indicator of a readable size, centred both ways however
  // large the window is.
  gtk_widget_set_size_request(spinner, 36, 36);
  gtk_widget_set_halign(spinner, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(spinner, GTK_ALIGN_CENTER);
  gtk_widget_set_hexpand(spinner, TRUE);
  gtk_widget_set_vexpand(spinner, TRUE);
  gtk_spinner_start(GTK_SPINNER(spinner));
  gtk_box_pack_start(GTK_BOX(page), spinner, TRUE, TRUE, 0);
  gtk_widget_show_all(page);
  return page;
}

}  // namespace tarnivex::client
