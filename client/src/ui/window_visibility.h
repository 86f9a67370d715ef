// Whether a widget's window can be seen: an animation ticks only while its
// window is neither iconified nor withdrawn.
#pragma once

#include <gtkmm/widget.h>

#include <functional>

namespace tarnivex::client {

class WindowVisibility {
 public:
  WindowVisibility() = default;
  ~WindowVisibility() { Stop(); }
  WindowVisibility(const WindowVisibility&) = delete;
  WindowVisibility& operator=(const WindowVisibility&) = delete;

  // Follows the window `widget` sits in (call it when the widget is
  // mapped); `changed` runs after each change of the window's state.
  void Follow(Gtk::Widget& widget, std::function<void()> changed);
  void Stop() { connection_.disconnect(); }
  bool hidden() const { return hidden_; }

 private:
  sigc::connection connection_;
  bool hidden_ = false;
};

}  // namespace tarnivex::client
