// Pull-to-refresh for a scrolled list. A pull is scrolling up past the top
// edge: an overshoot at the top (touchpad, touch screen), or a wheel step
// or a smooth scroll upwards while the list already shows its top, which
// GTK 3 clamps without reporting an overshoot. A pull runs the refresh and
// shows a spinner 40 units below the top, over the list, until the refresh
// returns. One pull is one motion: it must begin at the top (scrolling that
// only reaches the top does not count), and it counts once however long it
// goes on; a motion ends with a stop event or a pause of 300 ms. Pulls
// while a refresh runs are ignored.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>

#include "async/task.h"
#include "async/task_scope.h"
#include "ui/brand_icons.h"
#include "ui/home_style.h"

namespace tarnivex::client {

// The spinner's disc: a small round surface with a shadow, holding the
// progress ring (stroke 2.5, accent).
class _RefreshIndicator : public Gtk::Box {
 public:
  static constexpr int kSize = 40;
  static constexpr double kStroke = 2.5;

  _RefreshIndicator();
  ProgressRing& ring() { return ring_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  ProgressRing ring_;
};

class PullToRefresh {
 public:
  // How far below the top the spinner sits.
  static constexpr int kDisplacement = 40;
  static constexpr gint64 kMotionGapMicros = 300 * 1000;

  // `overlay` holds `scroller`; the spinner is added to it. Both must
  // outlive this object.
  PullToRefresh(Gtk::ScrolledWindow& scroller, Gtk::Overlay& overlay,
                std::function<Task<void>()> refresh);
  ~PullToRefresh();
  PullToRefresh(const PullToRefresh&) = delete;
  PullToRefresh& operator=(const PullToRefresh&) = delete;

  bool refreshing() const { return refreshing_; }
  _RefreshIndicator& indicator() { return indicator_; }

 private:
  bool OnScroll(GdkEventScroll* event);
  void OnOvershot(Gtk::PositionType position);
  bool AtTop() const;
  // Notes an input of the current motion; true when it starts a new one.
  bool Continue(bool endsMotion);
  void Pull();
  Task<void> Run();

  Gtk::ScrolledWindow& scroller_;
  Gtk::Overlay& overlay_;
  std::function<Task<void>()> refresh_;
  _RefreshIndicator indicator_;
  bool refreshing_ = false;
  // The motion now going on.
  gint64 lastInputMicros_ = 0;
  bool motionEnded_ = true;
  bool motionBeganAtTop_ = false;
  bool motionPulled_ = false;
  sigc::connection scroll_;
  sigc::connection overshot_;
  TaskScope scope_;
};

}  // namespace tarnivex::client
