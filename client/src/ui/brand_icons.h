// Icons and the busy indicator the pages share: a glyph of the Pixel Art
// Icons font, a standard symbolic icon of the desktop's icon theme (Adwaita,
// else a stand-in glyph), and the circular progress indicator. All three
// take their colour from the caller, so a page paints them in its palette.
// They are decoration: the control that holds one carries the accessible
// name.
#pragma once

#include <gtkmm/drawingarea.h>

#include <functional>
#include <string>

#include "ui/pixel_step.h"
#include "ui/window_visibility.h"

namespace tarnivex::client {

// Where a widget's colour comes from: asked at every draw, so it follows the
// theme's fade and the widget's state.
using ColourSource = std::function<Rgba()>;

// Paints `glyph` (UTF-8 text in the icon font) `size` units high, its
// logical box centred on the widget's allocation and snapped to whole
// pixels so the pixel art stays sharp. Every self-drawn icon goes through it.
void DrawIconGlyph(Gtk::Widget& widget, const Cairo::RefPtr<Cairo::Context>& cr,
                   const std::string& glyph, int size, const Rgba& colour);

// A glyph of the icon font by its code in our design (57780 the gear, ...),
// `size` units square.
class PixelIcon : public Gtk::DrawingArea {
 public:
  PixelIcon(char32_t code, int size, ColourSource colour);
  void setCode(char32_t code);
  char32_t code() const { return code_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  char32_t code_;
  int size_;
  ColourSource colour_;
};

// An icon of the desktop's theme by its symbolic name ("view-refresh-symbolic"),
// recoloured, `size` units square. When the theme has no such icon, the
// `fallback` glyph of the icon font stands in (0: nothing).
class StandardIcon : public Gtk::DrawingArea {
 public:
  StandardIcon(std::string iconName, int size, ColourSource colour, char32_t fallback = 0);
  void setIconName(std::string iconName, char32_t fallback = 0);
  const std::string& iconName() const { return iconName_; }
  // Whether the theme had the icon at the last draw.
  bool fromTheme() const { return fromTheme_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::string iconName_;
  int size_;
  ColourSource colour_;
  char32_t fallback_;
  bool fromTheme_ = false;
};

// Frames for an indeterminate indicator: `frame` gets the seconds since
// the indicator started moving, on every frame while its widget is mapped,
// its window neither iconified nor withdrawn, and animations are on. The
// widget calls Mapped() and Unmapped() after its base class's on_map and
// on_unmap.
class FrameTicker {
 public:
  FrameTicker(Gtk::Widget& widget, std::function<void(double seconds)> frame);
  ~FrameTicker();
  FrameTicker(const FrameTicker&) = delete;
  FrameTicker& operator=(const FrameTicker&) = delete;

  void Mapped();
  void Unmapped();
  bool ticking() const { return tickId_ != 0; }

 private:
  void Update();

  Gtk::Widget& widget_;
  std::function<void(double)> frame_;
  guint tickId_ = 0;
  gint64 startMicros_ = -1;
  sigc::connection animationsChanged_;
  WindowVisibility window_;
};

// The indeterminate circular progress indicator: an arc that turns and
// grows, `size` units square with the given stroke. It turns only while
// shown, its window visible and animations on; otherwise it stands still.
class ProgressRing : public Gtk::DrawingArea {
 public:
  ProgressRing(int size, double strokeWidth, ColourSource colour);
  bool ticking() const { return ticker_.ticking(); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

 private:
  int size_;
  double strokeWidth_;
  ColourSource colour_;
  double phase_ = 0;
  FrameTicker ticker_;
};

}  // namespace tarnivex::client
