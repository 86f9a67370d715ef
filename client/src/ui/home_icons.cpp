/*
 * Draws the home page's icons, the coloured grounds behind them and the moving progress bar.
 * HomeIcon holds three drawings of the same icon size and shows the one its name calls for.
 * Colours are passed as functions and called while drawing, so a change of theme or state needs a
 * redraw but no new widget. The progress bar takes its position from a ticker that is told when
 * the bar is mapped and unmapped.
 */
#include "ui/home_icons.h"

#include <gdkmm/frameclock.h>
#include <glib.h>
#include <gtkmm/settings.h>
#include <pangomm/layout.h>

#include <algorithm>
#include <cmath>

#include "ui/fonts.h"

namespace tarnivex::client::home_ui {

namespace {

// A size request is only a minimum; the centring is what keeps a larger parent from stretching the
// widget.
void MakeFixed(Gtk::Widget& widget, int size) {
  widget.set_size_request(size, size);
  widget.set_halign(Gtk::ALIGN_CENTER);
  widget.set_valign(Gtk::ALIGN_CENTER);
}

// An empty source cannot be called, so it stands for opaque black.
Rgba ColourOf(const ColourSource& source) {
  return source ? source() : Rgba::fromArgb(0xFF000000);
}

}  // namespace

// --- HourglassIcon ---------------------------------------------------------------

HourglassIcon::HourglassIcon(int size, ColourSource colour)
    : size_(size), colour_(std::move(colour)), glyph_(PixelIconGlyph("hourglass").value_or(0)) {
  MakeFixed(*this, size);
}

bool HourglassIcon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // The glyph was looked up once in the constructor, with 0 for not found. The icon then stays
  // blank but keeps its space.
  if (glyph_ == 0)
    return true;
  char buffer[8];
  // GLib writes at most 6 bytes and no terminating zero, so the string is built from the returned
  // length.
  const int length = g_unichar_to_utf8(static_cast<gunichar>(glyph_), buffer);
  DrawIconGlyph(*this, cr, std::string(buffer, static_cast<size_t>(length)), size_,
                ColourOf(colour_));
  return true;
}

// --- BoltIcon ------------------------------------------------------------------

BoltIcon::BoltIcon(int size, ColourSource colour) : size_(size), colour_(std::move(colour)) {
  MakeFixed(*this, size);
}

bool BoltIcon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // On a 24-unit grid, like the desktop's icons: an upper stroke from the
  // top right down to the middle, a step to the right, a lower stroke down
  // to the bottom left.
  static constexpr double kPoints[][2] = {{13.5, 2.5},  {5.5, 13.5},  {11.5, 13.5},
                                          {10.5, 21.5}, {18.5, 10.5}, {12.5, 10.5}};
  const double scale = size_ / 24.0;
  cr->save();
  // Centres the grid in the allocation. This has to precede the scaling, or the offset would be
  // scaled too.
  cr->translate((get_allocated_width() - size_) / 2.0, (get_allocated_height() - size_) / 2.0);
  cr->scale(scale, scale);
  cr->move_to(kPoints[0][0], kPoints[0][1]);
  for (const auto& point : kPoints)
    cr->line_to(point[0], point[1]);
  cr->close_path();
  setSourceRgba(cr, ColourOf(colour_));
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);
  // In grid units, so the outline grows with the icon: 1.5 at size 24, 3 at size 48.
  cr->set_line_width(1.5);
  // Keeps the path for the stroke that follows; a plain fill() would clear it. The stroke in the
  // same colour rounds the bolt's corners.
  cr->fill_preserve();
  cr->stroke();
  cr->restore();
  return true;
}

// --- HomeIcon ---------------------------------------------------------------------

HomeIcon::HomeIcon(const std::string& name, int size, ColourSource colour, char32_t fallback)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      fallbackName_(name),
      fallback_(fallback),
      standard_(name, size, colour, fallback),
      hourglass_(size, colour),
      bolt_(size, colour) {
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  pack_start(standard_, false, false);
  pack_start(hourglass_, false, false);
  pack_start(bolt_, false, false);
  // Which one shows is ours to say, whatever show_all() says.
  for (Gtk::Widget* child :
       {static_cast<Gtk::Widget*>(&standard_), static_cast<Gtk::Widget*>(&hourglass_),
        static_cast<Gtk::Widget*>(&bolt_)})
    child->set_no_show_all(true);
  setName(name);
}

void HomeIcon::setName(const std::string& name) {
  name_ = name;
  const bool hourglass = name == kHourglassIcon;
  const bool bolt = name == kBoltIcon;
  // The fallback glyph belongs to the name given at construction, so other names get 0. For the
  // two drawn icons standard_ is left as it was and only hidden.
  if (!hourglass && !bolt)
    standard_.setIconName(name, name == fallbackName_ ? fallback_ : 0);
  standard_.set_visible(!hourglass && !bolt);
  hourglass_.set_visible(hourglass);
  bolt_.set_visible(bolt);
}

// --- IconBackdrop -----------------------------------------------------------------

IconBackdrop::IconBackdrop(Shape shape, int size, ColourSource fill)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), shape_(shape), fill_(std::move(fill)) {
  MakeFixed(*this, size);
}

// Meant to be called once: a second call would add another child below the first instead of
// replacing it.
void IconBackdrop::setChild(Gtk::Widget& child) {
  child.set_halign(Gtk::ALIGN_CENTER);
  child.set_valign(Gtk::ALIGN_CENTER);
  pack_start(child, true, true);
}

bool IconBackdrop::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double width = get_allocated_width();
  const double height = get_allocated_height();
  setSourceRgba(cr, ColourOf(fill_));
  if (shape_ == Shape::circle)
    cr->arc(width / 2, height / 2, std::min(width, height) / 2, 0, 2 * M_PI);
  else
    cr->rectangle(0, 0, width, height);
  cr->fill();
  return Gtk::Box::on_draw(cr);
}

// --- LinearProgress ----------------------------------------------------------------

LinearProgress::LinearProgress(int height, double cornerRadius, ColourSource bar,
                               ColourSource track)
    : radius_(cornerRadius),
      bar_(std::move(bar)),
      track_(std::move(track)),
      ticker_(*this, [this](double seconds) { phase_ = seconds; }) {
  // Only the height is requested; -1 leaves the width to the parent. phase_ holds the ticker's
  // seconds, not a fraction of a crossing.
  set_size_request(-1, height);
  set_hexpand(true);
}

void LinearProgress::on_map() {
  Gtk::DrawingArea::on_map();
  ticker_.Mapped();
}

void LinearProgress::on_unmap() {
  Gtk::DrawingArea::on_unmap();
  ticker_.Unmapped();
}

namespace {

// Only adds the outline to the path; the caller fills it or clips to it. The radius is limited to
// half of each side, so a bar of height 3 with radius 4 gets 1.5. A width of 0 or less adds
// nothing.
void RoundedBar(const Cairo::RefPtr<Cairo::Context>& cr, double x, double width, double height,
                double radius) {
  radius = std::min({radius, height / 2, width / 2});
  if (width <= 0)
    return;
  cr->begin_new_sub_path();
  cr->arc(x + width - radius, radius, radius, -M_PI / 2, 0);
  cr->arc(x + width - radius, height - radius, radius, 0, M_PI / 2);
  cr->arc(x + radius, height - radius, radius, M_PI / 2, M_PI);
  cr->arc(x + radius, radius, radius, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

}  // namespace

bool LinearProgress::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double width = get_allocated_width();
  const double height = get_allocated_height();
  RoundedBar(cr, 0, width, height, radius_);
  setSourceRgba(cr, ColourOf(track_));
  cr->fill();
  // A segment a third of the track long crosses it every 1.8 s; standing
  // still it sits at the start of the track.
  constexpr double kCrossSeconds = 1.8;
  const double cycle = phase_ / kCrossSeconds;
  const double length = width / 3;
  // The segment starts just outside the left edge and ends just outside the right one, so its jump
  // back is out of sight. With a width of 300 and a length of 100, phase 2.7 is cycle 1.5, and the
  // start is -100 + 0.5 * 400 = 100.
  const double start =
      !ticker_.ticking() ? 0.0 : -length + (cycle - std::floor(cycle)) * (width + length);
  // Cuts the segment to the track: a start of -40 with length 100 leaves 0 to 60.
  const double left = std::max(0.0, start);
  const double right = std::min(width, start + length);
  cr->save();
  // A segment narrower than the track's corners gets a smaller radius and would stick out of them,
  // hence the clip to the track's shape. restore() lifts it again.
  RoundedBar(cr, 0, width, height, radius_);
  cr->clip();
  RoundedBar(cr, left, right - left, height, radius_);
  setSourceRgba(cr, ColourOf(bar_));
  cr->fill();
  cr->restore();
  return true;
}

}  // namespace tarnivex::client::home_ui
