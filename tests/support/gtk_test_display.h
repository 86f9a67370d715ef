// GTK in a test process, on a private X server and with nothing of the
// machine's: a temporary home with its own XDG folders, bus addresses that
// lead nowhere (a missing session bus address would let GLib start one
// through X), no accessibility bridge and no GL driver (closing the display
// at the end would unload it and leave its allocations unreachable). GTK
// opens its display once per process, so one of these serves a whole suite.
// Header-only: the includer links GTK, the shared support library does not.
#pragma once

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace tarnivex::testing {

class GtkTestDisplay {
 public:
  // `gtk_settings` (may be empty) becomes the [Settings] section of the
  // user's gtk-3.0/settings.ini before GTK starts. Sets the environment, so
  // construct it before any other thread runs. `ready()` tells whether GTK
  // could open the display.
  explicit GtkTestDisplay(const std::string& gtk_settings = "")
      : home_(std::make_unique<TempDir>()), xvfb_(std::make_unique<Xvfb>()) {
    setenv("HOME", home_->path().c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             "XDG_RUNTIME_DIR"}) {
      std::filesystem::create_directories(*home_ / name);
      std::filesystem::permissions(*home_ / name, std::filesystem::perms::owner_all);
      setenv(name, (*home_ / name).c_str(), 1);
    }
    if (!gtk_settings.empty()) {
      std::filesystem::create_directories(*home_ / "XDG_CONFIG_HOME/gtk-3.0");
      std::ofstream(*home_ / "XDG_CONFIG_HOME/gtk-3.0/settings.ini") << "[Settings]\n"
                                                                     << gtk_settings;
    }
    const std::string no_bus = "unix:path=" + (*home_ / "no-bus");
    setenv("DBUS_SESSION_BUS_ADDRESS", no_bus.c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GDK_SCALE", "1", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("GDK_GL", "disable", 1);
    ready_ = gtk_init_check(nullptr, nullptr);
  }

  ~GtkTestDisplay() {
    if (GdkDisplay* display = gdk_display_get_default()) {
      gdk_display_close(display);
    }
  }

  GtkTestDisplay(const GtkTestDisplay&) = delete;
  GtkTestDisplay& operator=(const GtkTestDisplay&) = delete;

  bool ready() const { return ready_; }

  // For a display kept until the program exits: ends the X server and
  // removes the home, leaving GTK's connection as it is. Closing the display
  // at exit instead makes cairo and GLib report what they still hold.
  void StopServer() {
    xvfb_.reset();
    home_.reset();
  }
  const TempDir& home() const { return *home_; }

 private:
  std::unique_ptr<TempDir> home_;
  std::unique_ptr<Xvfb> xvfb_;
  bool ready_ = false;
};

// Delivers the window manager's word that `window` is now in `state`
// (iconified, withdrawn, or 0 for neither), as the display would: test
// servers run no window manager.
inline void DeliverWindowState(GtkWidget* window, GdkWindowState state) {
  GdkEvent* event = gdk_event_new(GDK_WINDOW_STATE);
  event->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->window_state.new_window_state = state;
  gtk_widget_event(window, event);
  gdk_event_free(event);
}

}  // namespace tarnivex::testing
