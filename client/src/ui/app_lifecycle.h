// When the application comes back to the foreground ("resumed"): its window
// becomes active and not iconified again after having been inactive or
// iconified. The first time it reaches the foreground is not a resume.
#pragma once

#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <functional>

namespace tarnivex::client {

// The rule alone, fed with the window's state after each change.
class ForegroundTracker {
 public:
  // True when this change is a resume.
  bool Update(bool active, bool iconified);

 private:
  bool seen_ = false;
  bool foreground_ = false;
};

class AppLifecycleObserver {
 public:
  // Follows the window `widget` is in, now and after every move to another
  // window; `resumed` runs once per resume. `widget` must outlive the
  // observer or its Stop().
  AppLifecycleObserver(Gtk::Widget& widget, std::function<void()> resumed);
  ~AppLifecycleObserver() { Stop(); }
  AppLifecycleObserver(const AppLifecycleObserver&) = delete;
  AppLifecycleObserver& operator=(const AppLifecycleObserver&) = delete;

  void Stop();

 private:
  void FollowToplevel();
  void Changed();

  Gtk::Widget& widget_;
  std::function<void()> resumed_;
  ForegroundTracker tracker_;
  Gtk::Window* window_ = nullptr;
  bool iconified_ = false;
  sigc::connection hierarchy_;
  sigc::connection active_;
  sigc::connection state_;
};

}  // namespace tarnivex::client
