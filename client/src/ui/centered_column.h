// A vertical column centred in the space it is given and never wider than
// `maxWidth`, its children filling its width: the pages' reading column.
#pragma once

#include <gtkmm/box.h>

#include <algorithm>

namespace tarnivex::client {

class CenteredColumn : public Gtk::Box {
 public:
  explicit CenteredColumn(int maxWidth, int spacing = 0)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, spacing), maxWidth_(maxWidth) {
    set_halign(Gtk::ALIGN_CENTER);
  }

 protected:
  // Centred, the column gets its natural width when there is room: asking
  // for the full maximum makes it as wide as allowed, up to the maximum.
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    Gtk::Box::get_preferred_width_vfunc(minimum, natural);
    natural = std::max(minimum, maxWidth_);
  }

 private:
  int maxWidth_;
};

}  // namespace tarnivex::client
