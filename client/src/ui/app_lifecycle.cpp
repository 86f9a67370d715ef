/*
 * Turns a window's active and iconified states into one resume callback. The observer follows the
 * widget's toplevel, passes each state change to the tracker and runs the callback when the
 * tracker reports a return; a move to another window swaps the connections.
 */
#include "ui/app_lifecycle.h"

namespace tarnivex::client {

bool ForegroundTracker::Update(bool active, bool iconified) {
  const bool foreground = active && !iconified;
  // seen_ is read before this call can set it: active, inactive, active gives false, false, true.
  const bool resumed = foreground && !foreground_ && seen_;
  if (foreground)
    seen_ = true;
  foreground_ = foreground;
  return resumed;
}

AppLifecycleObserver::AppLifecycleObserver(Gtk::Widget& widget, std::function<void()> resumed)
    : widget_(widget), resumed_(std::move(resumed)) {
  hierarchy_ =
      widget_.signal_hierarchy_changed().connect([this](Gtk::Widget*) { FollowToplevel(); });
  FollowToplevel();
}

void AppLifecycleObserver::Stop() {
  hierarchy_.disconnect();
  active_.disconnect();
  state_.disconnect();
  window_ = nullptr;
}

void AppLifecycleObserver::FollowToplevel() {
  auto* window = dynamic_cast<Gtk::Window*>(widget_.get_toplevel());
  if (window == window_)
    return;
  active_.disconnect();
  state_.disconnect();
  window_ = window;
  if (!window_)
    return;
  active_ = window_->property_is_active().signal_changed().connect([this] { Changed(); });
  state_ = window_->signal_window_state_event().connect(
      [this](GdkEventWindowState* event) {
        iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        Changed();
        return false;
      },
      true);
  // The event reports only later changes, so a window already iconified is read here; an
  // unrealized one has no GdkWindow and counts as not iconified.
  GdkWindow* gdk = window_->get_window() ? window_->get_window()->gobj() : nullptr;
  iconified_ = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  Changed();
}

void AppLifecycleObserver::Changed() {
  if (window_ && tracker_.Update(window_->is_active(), iconified_) && resumed_)
    resumed_();
}

}  // namespace tarnivex::client
