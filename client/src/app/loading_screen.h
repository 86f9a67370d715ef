// The page shown while the client starts and the controller initialises: a
// plain page with a spinning circular indicator in its centre.
#pragma once

#include <gtk/gtk.h>

namespace tarnivex::client {

// A new page (floating reference), its indicator already spinning.
GtkWidget* LoadingScreenNew();

}  // namespace tarnivex::client
