// The page shown while the controller initialises: a plain page with a
// spinning circular indicator in its centre.
#pragma once

#include <gtkmm/spinner.h>

#include "ui/screen_page.h"

namespace tarnivex::client {

class _LoadingScreen : public ScreenPage {
 public:
  _LoadingScreen();

 private:
  Gtk::Spinner spinner_;
};

}  // namespace tarnivex::client
