/*
 * Reads keyboard focus and hover from GTK's own state, and queues a redraw when the window's
 * focus-visible property changes.
 */
#include "ui/keyboard_focus.h"

#include <gtkmm/window.h>

namespace tarnivex::client {

bool IsKeyboardFocused(const Gtk::Widget& widget) {
  if (!widget.is_focus())
    return false;
  const auto* window = dynamic_cast<const Gtk::Window*>(widget.get_toplevel());
  return window && gtk_window_get_focus_visible(const_cast<GtkWindow*>(window->gobj()));
}

bool IsHovered(const Gtk::Widget& widget) {
  return (widget.get_state_flags() & Gtk::STATE_FLAG_PRELIGHT) != 0;
}

void FocusVisibleRedraw::Follow(Gtk::Widget& widget) {
  // Dropped first, so a widget moved to another window, or to none, stops following the old one.
  connection_.disconnect();
  if (auto* window = dynamic_cast<Gtk::Window*>(widget.get_toplevel()))
    connection_ = window->property_focus_visible().signal_changed().connect(
        [&widget] { widget.queue_draw(); });
}

}  // namespace tarnivex::client
