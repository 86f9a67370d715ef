// The looks the self-drawn controls give to keyboard focus and hover.
// Buttons here never take focus on click, so focus in a window that shows
// focus is keyboard focus.
#pragma once

#include <gtkmm/widget.h>

namespace tarnivex::client {

// `widget` has its window's focus, and the window shows focus.
bool IsKeyboardFocused(const Gtk::Widget& widget);
// The pointer is over `widget` (and it is sensitive).
bool IsHovered(const Gtk::Widget& widget);

// Redraws a widget whenever its window starts or stops showing focus, which
// may come after the widget took the focus. Call Follow() from the widget's
// on_hierarchy_changed.
class FocusVisibleRedraw {
 public:
  FocusVisibleRedraw() = default;
  ~FocusVisibleRedraw() { connection_.disconnect(); }
  FocusVisibleRedraw(const FocusVisibleRedraw&) = delete;
  FocusVisibleRedraw& operator=(const FocusVisibleRedraw&) = delete;

  void Follow(Gtk::Widget& widget);
  void Stop() { connection_.disconnect(); }

 private:
  sigc::connection connection_;
};

}  // namespace tarnivex::client
