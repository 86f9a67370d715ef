// The client library's entry point, which the engine calls once the host
// has finished activating.
#define G_LOG_DOMAIN "tarnivex-client"

#include <glib.h>
#include <gtkmm/main.h>

#include "app/client_startup.h"
#include "client_entry.h"

namespace {

// The startup and everything it builds live as long as the process: the
// host never unloads this library, and tearing them down at exit would run
// after the engine and GTK are gone. Reachable from here, so never a leak.
tarnivex::client::ClientStartup* g_startup = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) int tarnivex_client_main(
    tarnivex::engine::Engine* engine, int argc, const char* const* argv) {
  // The client takes no arguments; the engine promises a C-style vector all
  // the same.
  if (!engine || argc < 0 || !argv || argv[argc] != nullptr) {
    return 1;
  }
  if (g_startup) {
    g_warning("The client was started twice");
    return 1;
  }
  // The host is plain GTK; the client's widgets are gtkmm's, whose wrappers
  // must be registered before the first one is made.
  Gtk::Main::init_gtkmm_internals();
  g_startup = new tarnivex::client::ClientStartup(*engine);
  // Returns at the first step that waits for the host; the rest follows on
  // the main loop, and a failure there ends the program through the engine.
  g_startup->Start();
  return 0;
}
