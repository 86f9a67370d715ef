// The client the window tests load in place of the real one. It writes down
// what its entry point received and does what its arguments ask:
//   --record=PATH              the arguments, each ended by a NUL byte, to PATH
//   --fail                     the entry point returns 1
//   --fail-later               the entry point returns 0 without a root widget,
//                              and the startup then fails through the engine
//   --no-root                  no root widget is ever set
//   --resize=WxH               resizes the window once it is on screen
//   --minimum=WxH              sets the window's minimum size from the entry point
//   --close-after-first-frame  closes the window once it is on screen
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "client_entry.h"

namespace {

using tarnivex::engine::Engine;
using tarnivex::engine::WindowSize;

bool ParseSize(std::string_view text, WindowSize* size) {
  return std::sscanf(std::string(text).c_str(), "%dx%d", &size->width, &size->height) == 2;
}

struct OnScreen {
  Engine* engine = nullptr;
  bool resize = false;
  WindowSize size;
  bool close = false;
};

gboolean OnMapped(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* on_screen = static_cast<OnScreen*>(data);
  g_signal_handlers_disconnect_by_data(window, data);
  if (on_screen->resize) {
    on_screen->engine->window().Resize(on_screen->size);
  }
  if (on_screen->close) {
    on_screen->engine->window().Close();
  }
  return FALSE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int tarnivex_client_main(
    Engine* engine, int argc, const char* const* argv) {
  // The engine promises a C-style vector.
  if (argc < 0 || argv[argc] != nullptr) {
    return 2;
  }
  bool fail = false;
  bool fail_later = false;
  bool root = true;
  auto on_screen = std::make_unique<OnScreen>();
  on_screen->engine = engine;
  for (int i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with("--record=")) {
      FILE* file = std::fopen(std::string(argument.substr(9)).c_str(), "wb");
      if (file) {
        for (int j = 0; j < argc; ++j) {
          std::fwrite(argv[j], 1, std::string_view(argv[j]).size() + 1, file);
        }
        std::fclose(file);
      }
    } else if (argument == "--fail") {
      fail = true;
    } else if (argument == "--fail-later") {
      fail_later = true;
      root = false;
    } else if (argument == "--no-root") {
      root = false;
    } else if (argument.starts_with("--resize=")) {
      on_screen->resize = ParseSize(argument.substr(9), &on_screen->size);
    } else if (argument.starts_with("--minimum=")) {
      WindowSize size;
      if (ParseSize(argument.substr(10), &size)) {
        engine->window().SetMinimumSize(size);
      }
    } else if (argument == "--close-after-first-frame") {
      on_screen->close = true;
    }
  }
  GtkWindow* window = engine->window().CurrentWindow();
  if (!window) {
    return 3;
  }
  // The window owns what its map handler needs.
  OnScreen* handler_data = on_screen.release();
  g_object_set_data_full(G_OBJECT(window), "tarnivex-test-client", handler_data,
                         [](gpointer data) { delete static_cast<OnScreen*>(data); });
  if (fail) {
    return 1;
  }
  if (fail_later) {
    g_idle_add(
        [](gpointer data) {
          static_cast<Engine*>(data)->FailStartup("the test client was asked to fail");
          return G_SOURCE_REMOVE;
        },
        engine);
  }
  g_signal_connect(window, "map-event", G_CALLBACK(OnMapped), handler_data);
  if (root) {
    engine->SetRootWidget(gtk_label_new("Tarnivex test client"));
  }
  return 0;
}
