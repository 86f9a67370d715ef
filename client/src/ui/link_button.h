// Buttons that paint their whole look themselves, the soft blurred shadows
// and glows they cast, and the link-style text button of the sign-in page.
// They never take focus from a click, so their focus looks only ever show
// for keyboard focus.
#pragma once

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtkmm/button.h>
#include <pangomm/layout.h>

#include <functional>
#include <string>

#include "ui/brand_widgets.h"

#include "ui/keyboard_focus.h"

namespace tarnivex::client {

// Our shadows are written down by blur radius; cairo wants the Gaussian's
// sigma. The usual conversion: sigma = 0.57735 × radius + 0.5 (none for 0).
double BlurSigmaForRadius(double radius);

// An alpha mask ready to cast a soft shadow: the shape painted opaque into
// an A8 surface `pad` larger on every side, then blurred.
struct SoftMask {
  Cairo::RefPtr<Cairo::ImageSurface> surface;
  int pad = 0;
  int width = 0;
  int height = 0;
  double sigma = 0;
};

// Blurs an A8 surface in place: three box passes per axis come within a few
// per cent of a Gaussian of `sigma` at a fraction of its cost.
void BlurAlpha(const Cairo::RefPtr<Cairo::ImageSurface>& surface, double sigma);

// `shape` draws (in any opaque source) into a width × height box at the
// context's origin; the mask holds it blurred by `sigma`.
SoftMask MakeSoftMask(int width, int height, double sigma,
                      const std::function<void(const Cairo::RefPtr<Cairo::Context>&)>& shape);

// Paints `colour` through `mask`, its box's origin at (x, y).
void PaintSoftMask(const Cairo::RefPtr<Cairo::Context>& cr, const SoftMask& mask, double x,
                   double y, const Rgba& colour);

// A button without the toolkit's background or focus ring: the subclass
// paints everything. It is not focused by a click, repaints on hover and
// focus changes, and may paint beyond its allocation by an overhang (room
// for a glow or a shadow).
class SelfDrawnButton : public Gtk::Button {
 public:
  SelfDrawnButton();

  bool hovered() const;
  // Focused, with the window showing focus for the keyboard.
  bool keyboardFocused() const;

 protected:
  void setOverhang(int overhang) { overhang_ = overhang; }
  void on_hierarchy_changed(Gtk::Widget* previous) override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  int overhang_ = 0;
  FocusVisibleRedraw focusVisible_;
};

// The glow under a link's text: an accent shadow with no offset.
struct LinkGlow {
  double opacity;
  double blurRadius;
  bool operator==(const LinkGlow&) const = default;
};
// Brighter and wider while hovered or keyboard-focused.
LinkGlow LinkGlowFor(bool hoveredOrKeyboardFocused);

// A text button in the `link` colour, weight 800, glowing in the accent.
// Disabled, its text takes the dim disabled colour (the glow stays).
// Accessible as a button named by its text.
class LinkButton : public SelfDrawnButton {
 public:
  static constexpr double kFontSize = 14;
  static constexpr int kFontWeight = 800;

  LinkButton(std::string text, int paddingHorizontal, int paddingVertical, int minimumHeight);

  void setText(std::string text);
  const std::string& text() const { return text_; }
  // The glow it shows now.
  LinkGlow glow() const { return LinkGlowFor(hovered() || keyboardFocused()); }
  // The text's colour now.
  Rgba textColour() const;

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Glib::RefPtr<Pango::Layout> MakeLayout() const;

  std::string text_;
  int paddingHorizontal_;
  int paddingVertical_;
  int minimumHeight_;
};

// The colour of a control's content while disabled: the main text colour
// at 38 %.
Rgba DisabledContentColour(const BrandPalette& palette);

}  // namespace tarnivex::client
