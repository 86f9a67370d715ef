#include "ui/pull_to_refresh.h"

#include <glib.h>
#include <gtkmm/adjustment.h>

#include <cmath>

#include "ui/app_theme.h"

namespace tarnivex::client {

namespace {

constexpr int kRingSize = 24;
// Room around the disc for its shadow, inside the indicator's own window.
constexpr int kShadowRoom = 6;
const home_ui::BoxShadow kDiscShadow{Rgba::fromArgb(0x40000000), 2, 4};

}  // namespace

_RefreshIndicator::_RefreshIndicator()
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      ring_(kRingSize, kStroke, [this] { return PaletteOf(*this).accent; }) {
  const int outer = kSize + 2 * kShadowRoom;
  set_size_request(outer, outer);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_START);
  pack_start(ring_, true, true);
  ring_.show();
  auto accessible = get_accessible();
  accessible->set_role(Atk::ROLE_PROGRESS_BAR);
  accessible->set_name("Actualizando");
}

bool _RefreshIndicator::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double cx = get_allocated_width() / 2.0;
  const double cy = get_allocated_height() / 2.0;
  const double radius = kSize / 2.0;
  // A round shadow: the disc drawn a few times, each a little larger and
  // fainter, a step lower.
  const Rgba& shade = kDiscShadow.colour;
  for (int i = 3; i >= 1; --i) {
    setSourceRgba(cr, Rgba{shade.red, shade.green, shade.blue, shade.alpha / (i + 1)});
    cr->arc(cx, cy + kDiscShadow.offsetY, radius + i, 0, 2 * M_PI);
    cr->fill();
  }
  setSourceRgba(cr, PaletteOf(*this).surface);
  cr->arc(cx, cy, radius, 0, 2 * M_PI);
  cr->fill();
  return Gtk::Box::on_draw(cr);
}

PullToRefresh::PullToRefresh(Gtk::ScrolledWindow& scroller, Gtk::Overlay& overlay,
                             std::function<Task<void>()> refresh)
    : scroller_(scroller), overlay_(overlay), refresh_(std::move(refresh)) {
  indicator_.set_margin_top(kDisplacement - kShadowRoom);
  indicator_.set_no_show_all(true);
  overlay_.add_overlay(indicator_);
  overlay_.set_overlay_pass_through(indicator_, true);
  scroller_.add_events(Gdk::SCROLL_MASK | Gdk::SMOOTH_SCROLL_MASK);
  // Before the scrolled window's own handler, which clamps at the edge.
  scroll_ = scroller_.signal_scroll_event().connect(
      [this](GdkEventScroll* event) { return OnScroll(event); }, false);
  overshot_ = scroller_.signal_edge_overshot().connect(
      [this](Gtk::PositionType position) { OnOvershot(position); });
}

PullToRefresh::~PullToRefresh() {
  scroll_.disconnect();
  overshot_.disconnect();
}

bool PullToRefresh::AtTop() const {
  auto adjustment = scroller_.get_vadjustment();
  return !adjustment || adjustment->get_value() <= adjustment->get_lower() + 0.5;
}

bool PullToRefresh::Continue(bool fromScrollEvent) {
  const gint64 now = g_get_monotonic_time();
  const bool pause = lastInputMicros_ == 0 || now - lastInputMicros_ > kMotionGapMicros;
  const bool fresh = pause || (fromScrollEvent && motionEnded_);
  lastInputMicros_ = now;
  if (fresh) {
    motionEnded_ = false;
    motionPulled_ = false;
    motionBeganAtTop_ = AtTop();
  }
  return fresh;
}

bool PullToRefresh::OnScroll(GdkEventScroll* event) {
  const bool smooth = event->direction == GDK_SCROLL_SMOOTH;
  const bool stop = smooth && gdk_event_is_scroll_stop_event(reinterpret_cast<GdkEvent*>(event));
  const bool up = event->direction == GDK_SCROLL_UP || (smooth && event->delta_y < 0);
  Continue(true);
  if (up && AtTop() && motionBeganAtTop_ && !motionPulled_) {
    motionPulled_ = true;
    Pull();
  }
  // A stop event ends a touchpad motion; wheel steps end with a pause. An
  // overshoot that follows the stop still belongs to it (it counts by time).
  if (stop)
    motionEnded_ = true;
  return false;
}

void PullToRefresh::OnOvershot(Gtk::PositionType position) {
  if (position != Gtk::POS_TOP)
    return;
  // Touch drags and kinetic scrolling overshoot without scroll events of
  // their own: a motion here is a run of overshoots without a pause.
  const gint64 now = g_get_monotonic_time();
  const bool pause = lastInputMicros_ == 0 || now - lastInputMicros_ > kMotionGapMicros;
  lastInputMicros_ = now;
  if (pause) {
    motionEnded_ = false;
    motionBeganAtTop_ = true;
    motionPulled_ = false;
  }
  if (motionBeganAtTop_ && !motionPulled_) {
    motionPulled_ = true;
    Pull();
  }
}

void PullToRefresh::Pull() {
  if (refreshing_)
    return;
  scope_.Spawn(Run(), "Refreshing the account by pulling");
}

Task<void> PullToRefresh::Run() {
  refreshing_ = true;
  indicator_.show();
  try {
    co_await refresh_();
  } catch (...) {
    refreshing_ = false;
    indicator_.hide();
    throw;
  }
  refreshing_ = false;
  indicator_.hide();
}

}  // namespace tarnivex::client
