#include "app/loading_screen.h"

namespace tarnivex::client {

_LoadingScreen::_LoadingScreen() {
  set_name("loading-screen");
  // A circular indicator of a readable size, centred both ways however
  // large the window is.
  spinner_.set_size_request(36, 36);
  spinner_.set_halign(Gtk::ALIGN_CENTER);
  spinner_.set_valign(Gtk::ALIGN_CENTER);
  spinner_.set_hexpand(true);
  spinner_.set_vexpand(true);
  spinner_.start();
  pack_start(spinner_, true, true);
  show_all();
}

}  // namespace tarnivex::client
