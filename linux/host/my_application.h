// The desktop program's application: one window holding the engine's view,
// which runs the client library. Not unique: each start opens its own
// window.
#pragma once

#include <gtk/gtk.h>

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

// A new application with the build's application id.
MyApplication* my_application_new();
