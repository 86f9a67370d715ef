#include "app/loading_screen.h"

#include "ui/app_theme.h"

namespace tarnivex::client {

_LoadingScreen::_LoadingScreen() : indicator_(36, 4, [this] { return PaletteOf(*this).accent; }) {
  set_name("loading-screen");
  // Centred both ways however large the window is.
  indicator_.set_hexpand(true);
  indicator_.set_vexpand(true);
  pack_start(indicator_, true, true);
  show_all();
}

}  // namespace tarnivex::client
