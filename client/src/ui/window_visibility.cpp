/*
 * Keeps a flag for whether the window around a widget is iconified or withdrawn, updated from its
 * state events.
 */
#include "ui/window_visibility.h"

#include <gtkmm/window.h>

#include <utility>

namespace tarnivex::client {

void WindowVisibility::Follow(Gtk::Widget& widget, std::function<void()> changed) {
  hidden_ = false;
  // A repeated call replaces the earlier connection; without a Gtk::Window on top, hidden_ stays
  // false.
  connection_.disconnect();
  if (auto* window = dynamic_cast<Gtk::Window*>(widget.get_toplevel())) {
    connection_ = window->signal_window_state_event().connect(
        [this, changed = std::move(changed)](GdkEventWindowState* event) {
          hidden_ = (event->new_window_state &
                     (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) != 0;
          changed();
          return false;
        },
        false);
  }
}

}  // namespace tarnivex::client
