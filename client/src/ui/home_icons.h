// The home page's own icons and painted shapes, beside the shared
// StandardIcon: the hourglass (the desktop's icon theme has none, so the
// icon font's glyph stands in), the lightning bolt (Adwaita's bolts all sit
// on something else: a battery, a storm cloud, the Thunderbolt port's round
// badge; so the bolt is drawn as a path with rounded joins), a tinted circle
// or square behind an icon, and the indeterminate linear progress bar.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>

#include <string>

#include "ui/brand_icons.h"
#include "ui/window_visibility.h"

namespace tarnivex::client::home_ui {

// The icon font's hourglass, `size` units square, in `colour`.
class HourglassIcon : public Gtk::DrawingArea {
 public:
  HourglassIcon(int size, ColourSource colour);
  // The glyph drawn, for the tests (0 when the font has none).
  char32_t glyph() const { return glyph_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  int size_;
  ColourSource colour_;
  char32_t glyph_;
};

// A lightning bolt with rounded joins, `size` units square.
class BoltIcon : public Gtk::DrawingArea {
 public:
  BoltIcon(int size, ColourSource colour);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  int size_;
  ColourSource colour_;
};

// A filled circle or square of a fixed size with one child centred on it.
class IconBackdrop : public Gtk::Box {
 public:
  enum class Shape { circle, square };
  IconBackdrop(Shape shape, int size, ColourSource fill);
  void setChild(Gtk::Widget& child);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Shape shape_;
  ColourSource fill_;
};

// The names the page's icons go by: a symbolic icon of the desktop's theme,
// or one of these two, which the theme lacks. The symbolic icons chosen for
// each look (Adwaita has no rounded set; these are its nearest shapes):
//   refresh arrow          view-refresh-symbolic
//   sign-out arrow         system-log-out-symbolic
//   stop square            media-playback-stop-symbolic
//   shield, filled         security-high-symbolic (also the shield with a
//                          check: Adwaita has none)
//   shield, outlined       security-low-symbolic
//   padlock                changes-prevent-symbolic
//   mobile phone           phone-symbolic
//   server                 network-server-symbolic
//   privacy tip            help-about-symbolic (the "i" of a tip)
//   computer               computer-symbolic
//   sync arrows            emblem-synchronizing-symbolic
//   check in a circle      emblem-default-symbolic
//   error outline          emblem-important-symbolic
//   several devices        preferences-system-devices-symbolic
//   minus in a circle      dialog-error-symbolic (else the font's minus)
//   hourglass (either)     the icon font's hourglass
//   lightning bolt         drawn
inline constexpr const char* kHourglassIcon = "hourglass";  // the icon font's glyph
inline constexpr const char* kBoltIcon = "bolt";            // drawn

// An icon chosen by name, that can change: a StandardIcon, the hourglass
// or the bolt. Accessible as an image once given a name.
class HomeIcon : public Gtk::Box {
 public:
  // `fallback`: the icon font's glyph (by our code) drawn when the desktop's
  // theme lacks the icon.
  HomeIcon(const std::string& name, int size, ColourSource colour, char32_t fallback = 0);
  void setName(const std::string& name);
  const std::string& name() const { return name_; }
  // What is shown, for the tests.
  StandardIcon& standard() { return standard_; }
  HourglassIcon& hourglass() { return hourglass_; }

 private:
  std::string name_;
  // The glyph stands in for the first name only.
  std::string fallbackName_;
  char32_t fallback_;
  StandardIcon standard_;
  HourglassIcon hourglass_;
  BoltIcon bolt_;
};

// An indeterminate linear progress bar: a segment that runs along a track.
// It moves only while shown, its window visible and animations on.
class LinearProgress : public Gtk::DrawingArea {
 public:
  LinearProgress(int height, double cornerRadius, ColourSource bar, ColourSource track);
  bool ticking() const { return ticker_.ticking(); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

 private:
  double radius_;
  ColourSource bar_;
  ColourSource track_;
  double phase_ = 0;
  FrameTicker ticker_;
};

}  // namespace tarnivex::client::home_ui
