// The contract between the engine and the client library it loads.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "messenger.h"
#include "window_controls.h"

namespace tarnivex::engine {

// What the client gets from the engine. Lives as long as the view.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Messenger& messenger() = 0;
  virtual WindowControls& window() = 0;
  // Places the client's root widget in the view. The view emits
  // "first-frame" once it has been given its size.
  virtual void SetRootWidget(GtkWidget* widget) = 0;
  // Ends a startup that fails after the entry point has returned (while it
  // waits for the host, before it sets a root widget): logs `message` and
  // ends the program with status 1, so the window is never shown, as after
  // a failed entry point.
  virtual void FailStartup(const std::string& message) = 0;
};

}  // namespace tarnivex::engine

// The symbol the engine looks up in the client library. Called once, on the
// main thread, after the host has finished activating, with the entry-point
// arguments (argv[argc] is null). A non-zero return ends the program with
// status 1.
extern "C" {
using TarnivexClientEntryPoint = int (*)(tarnivex::engine::Engine* engine, int argc,
                                         const char* const* argv);
}
inline constexpr const char kTarnivexClientEntryPointSymbol[] = "tarnivex_client_main";
