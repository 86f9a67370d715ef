/*
 * Paints the shared icons and the busy ring with cairo and Pango, and runs the frame callback that
 * keeps the ring turning. Both icon widgets can end in DrawIconGlyph, StandardIcon only after the
 * icon theme has given no picture. The ring takes its phase from a FrameTicker, where mapping,
 * unmapping, window visibility and the animation setting all lead to one Update() that adds or
 * removes the tick callback. Update() reads the widget's mapped flag, so the base class's map
 * handlers must run first.
 */
#include "ui/brand_icons.h"

#include <gdkmm/frameclock.h>
#include <gdkmm/general.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/settings.h>
#include <gtkmm/stylecontext.h>
#include <pangomm/layout.h>

#include <cmath>

#include "ui/fonts.h"

namespace tarnivex::client {

void DrawIconGlyph(Gtk::Widget& widget, const Cairo::RefPtr<Cairo::Context>& cr,
                   const std::string& glyph, int size, const Rgba& colour) {
  if (glyph.empty())
    return;
  auto layout = widget.create_pango_layout(glyph);
  Pango::FontDescription font;
  font.set_family(kFontFamilyIcons);
  // An absolute size is in device units, not points, so the font resolution does not scale it; a
  // size of 24 becomes 24 * 1024 Pango units.
  font.set_absolute_size(size * PANGO_SCALE);
  layout->set_font_description(font);
  Pango::Rectangle ink;
  Pango::Rectangle logical;
  layout->get_pixel_extents(ink, logical);
  // The logical box may not start at 0, so its own offset is taken off too. In a 24 wide widget a
  // 19 wide glyph with offset 0 lands at 2.5, rounded to 3.
  const double x =
      std::round((widget.get_allocated_width() - logical.get_width()) / 2.0 - logical.get_x());
  const double y =
      std::round((widget.get_allocated_height() - logical.get_height()) / 2.0 - logical.get_y());
  setSourceRgba(cr, colour);
  cr->move_to(x, y);
  layout->show_in_cairo_context(cr);
}

namespace {

void DrawGlyph(Gtk::Widget& widget, const Cairo::RefPtr<Cairo::Context>& cr, char32_t code,
               int size, const Rgba& colour) {
  DrawIconGlyph(widget, cr, PixelIconText(code), size, colour);
}

void MakeDecorative(Gtk::Widget& widget, int size) {
  widget.set_size_request(size, size);
  widget.set_halign(Gtk::ALIGN_CENTER);
  widget.set_valign(Gtk::ALIGN_CENTER);
}

}  // namespace

// --- PixelIcon ------------------------------------------------------------------

PixelIcon::PixelIcon(char32_t code, int size, ColourSource colour)
    : code_(code), size_(size), colour_(std::move(colour)) {
  MakeDecorative(*this, size);
}

void PixelIcon::setCode(char32_t code) {
  if (code == code_)
    return;
  code_ = code;
  queue_draw();
}

bool PixelIcon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  DrawGlyph(*this, cr, code_, size_, colour_ ? colour_() : Rgba::fromArgb(0xFF000000));
  return true;
}

// --- StandardIcon ---------------------------------------------------------------

StandardIcon::StandardIcon(std::string iconName, int size, ColourSource colour, char32_t fallback)
    : iconName_(std::move(iconName)), size_(size), colour_(std::move(colour)), fallback_(fallback) {
  MakeDecorative(*this, size);
}

void StandardIcon::setIconName(std::string iconName, char32_t fallback) {
  if (iconName == iconName_ && fallback == fallback_)
    return;
  iconName_ = std::move(iconName);
  fallback_ = fallback;
  queue_draw();
}

bool StandardIcon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const Rgba colour = colour_ ? colour_() : Rgba::fromArgb(0xFF000000);
  // Reset first, so that a failed lookup and a failed load both leave it false.
  fromTheme_ = false;
  auto theme = Gtk::IconTheme::get_for_screen(get_screen());
  Gtk::IconInfo info = theme->lookup_icon(
      iconName_, size_, Gtk::ICON_LOOKUP_FORCE_SIZE | Gtk::ICON_LOOKUP_FORCE_SYMBOLIC);
  if (info) {
    Gdk::RGBA fg;
    fg.set_rgba(colour.red, colour.green, colour.blue, colour.alpha);
    bool wasSymbolic = false;
    try {
      // One colour fills all four symbolic roles (foreground, success, warning, error), so the
      // icon comes out in a single colour.
      Glib::RefPtr<Gdk::Pixbuf> pixbuf = info.load_symbolic(fg, fg, fg, fg, wasSymbolic);
      if (pixbuf) {
        fromTheme_ = true;
        Gdk::Cairo::set_source_pixbuf(cr, pixbuf, (get_allocated_width() - pixbuf->get_width()) / 2,
                                      (get_allocated_height() - pixbuf->get_height()) / 2);
        cr->paint();
        return true;
      }
    } catch (const Glib::Error&) {
      // Drawn below from the icon font instead.
    }
  }
  if (fallback_ != 0)
    DrawGlyph(*this, cr, fallback_, size_, colour);
  return true;
}

// --- FrameTicker ----------------------------------------------------------------

FrameTicker::FrameTicker(Gtk::Widget& widget, std::function<void(double)> frame)
    : widget_(widget), frame_(std::move(frame)) {
  if (auto settings = Gtk::Settings::get_default())
    animationsChanged_ =
        settings->property_gtk_enable_animations().signal_changed().connect([this] { Update(); });
}

FrameTicker::~FrameTicker() {
  // These callbacks capture this, so they are cut before the members go. As a member of
  // ProgressRing the ticker is destroyed while the ring's GTK base still stands, so the tick
  // callback can still be removed.
  animationsChanged_.disconnect();
  window_.Stop();
  if (tickId_ != 0)
    widget_.remove_tick_callback(tickId_);
}

void FrameTicker::Mapped() {
  window_.Follow(widget_, [this] { Update(); });
  Update();
}

void FrameTicker::Unmapped() {
  window_.Stop();
  Update();
}

void FrameTicker::Update() {
  bool animations = true;
  if (auto settings = Gtk::Settings::get_default())
    animations = settings->property_gtk_enable_animations().get_value();
  const bool wanted = widget_.get_mapped() && !window_.hidden() && animations;
  // Acts only on a change, so repeated calls never stack a second callback.
  if (wanted && tickId_ == 0) {
    // The first tick puts its own frame time here, so each run starts at 0 seconds: a tick 700000
    // microseconds later reports 0.7.
    startMicros_ = -1;
    tickId_ = widget_.add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
      const gint64 now = clock->get_frame_time();
      if (startMicros_ < 0)
        startMicros_ = now;
      frame_(static_cast<double>(now - startMicros_) / 1e6);
      widget_.queue_draw();
      return true;
    });
  } else if (!wanted && tickId_ != 0) {
    widget_.remove_tick_callback(tickId_);
    tickId_ = 0;
    // One last draw shows the resting state, since ticking() is false by now.
    widget_.queue_draw();
  }
}

// --- ProgressRing ---------------------------------------------------------------

ProgressRing::ProgressRing(int size, double strokeWidth, ColourSource colour)
    : size_(size),
      strokeWidth_(strokeWidth),
      colour_(std::move(colour)),
      ticker_(*this, [this](double seconds) { phase_ = seconds; }) {
  MakeDecorative(*this, size);
}

void ProgressRing::on_map() {
  Gtk::DrawingArea::on_map();
  ticker_.Mapped();
}

void ProgressRing::on_unmap() {
  Gtk::DrawingArea::on_unmap();
  ticker_.Unmapped();
}

bool ProgressRing::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double width = get_allocated_width();
  const double height = get_allocated_height();
  // Half the stroke lies outside the radius: a 48 box with a stroke of 4 gives 22, and the outer
  // edge just reaches 24.
  const double radius = (std::min(width, height) - strokeWidth_) / 2;
  if (radius <= 0)
    return true;
  // One turn every 1.4 s; the arc grows from a tenth to three quarters of
  // the circle and back within each turn. Standing still it shows a quarter.
  constexpr double kTurnSeconds = 1.4;
  // At 0.7 s turn is 0.5: the rotation is half a circle and the sweep is at its peak of 0.1 + 0.65
  // = 0.75 of one. At 0 and 1.4 s the sweep is 0.1.
  const double turn = phase_ / kTurnSeconds;
  const double rotation = 2 * M_PI * (turn - std::floor(turn));
  const double sweep = !ticker_.ticking()
                           ? M_PI / 2
                           : 2 * M_PI * (0.1 + 0.65 * (0.5 - 0.5 * std::cos(2 * M_PI * turn)));
  setSourceRgba(cr, colour_ ? colour_() : Rgba::fromArgb(0xFF000000));
  cr->set_line_width(strokeWidth_);
  cr->set_line_cap(Cairo::LINE_CAP_SQUARE);
  // Cairo's angle 0 points right, so a quarter turn back starts the arc at the top.
  const double start = -M_PI / 2 + rotation;
  cr->arc(width / 2, height / 2, radius, start, start + sweep);
  cr->stroke();
  return true;
}

}  // namespace tarnivex::client
