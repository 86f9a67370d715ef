// The engine's view: a GTK widget that hosts the client's root widget, owns
// the messenger and is the plug-in registry. It loads the client library
// once the main loop runs after the host's activation, and emits
// "first-frame" (no arguments) once the client's root widget has been given
// its size, so the host can show its window then.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "client_entry.h"
#include "plugin_registry.h"
#include "project.h"

namespace tarnivex::engine {

class View : public PluginRegistry, public Engine {
 public:
  // The engine object behind a widget made by ViewNew, or null.
  static View* FromWidget(GtkWidget* widget);

  virtual GtkWidget* widget() = 0;
  virtual void SetBackgroundColor(const GdkRGBA& color) = 0;
};

// A new view widget (floating reference) running `project`.
GtkWidget* ViewNew(std::shared_ptr<Project> project);

// Non-zero once loading the client or its entry point has failed; the
// program's main returns it. Main thread.
int ClientExitStatus();

}  // namespace tarnivex::engine
