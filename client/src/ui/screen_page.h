// A page of the client: made once, then brought up to date in place by
// update() whenever what it shows may have changed, so that typed text and
// focus survive a change of state.
#pragma once

#include <gtkmm/box.h>

namespace tarnivex::client {

class ScreenPage : public Gtk::Box {
 public:
  ScreenPage() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
    get_style_context()->add_class("tarnivex-page");
  }
  virtual void update() {}
};

}  // namespace tarnivex::client
