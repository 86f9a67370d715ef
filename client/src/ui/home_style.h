// The look the home page's widgets give themselves beyond the shared
// stylesheet: style rules of their own (fixed, or made from the palette and
// remade whenever the theme restyles them, so they follow its fade), the
// text looks of the page, the soft shadow behind cards and dialogs, and the
// test for keyboard focus.
#pragma once

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtkmm/label.h>
#include <gtkmm/widget.h>

#include <functional>
#include <optional>
#include <string>

#include "ui/app_theme.h"

namespace tarnivex::client::home_ui {

// Above the theme's own provider, so these rules win whatever their
// selectors' weight.
inline constexpr guint kOwnStylePriority = GTK_STYLE_PROVIDER_PRIORITY_USER + 2;

// "rgba(r,g,b,a)" for a style rule.
std::string CssColour(const Rgba& colour);
Rgba WithAlpha(Rgba colour, double alpha);

// Rules that apply to `widget` alone (selectors name the widget's own node:
// "label { … }", "button:disabled { … }"). A second call replaces the first.
void SetOwnCss(Gtk::Widget& widget, std::string css);
// The same, made from the palette of the theme `widget` is shown in, and
// made again when that palette has changed (looked at when the widget is
// mapped, restyled or drawn; a theme's fade redraws every step).
using PaletteCss = std::function<std::string(const BrandPalette&)>;
void SetPaletteCss(Gtk::Widget& widget, PaletteCss css);

// Where a colour comes from: the palette, or a fixed value.
struct ColourRole {
  Rgba BrandPalette::*field = nullptr;
  Rgba fixed{};
  double opacity = 1.0;

  static ColourRole of(Rgba BrandPalette::*field, double opacity = 1.0) {
    return {field, {}, opacity};
  }
  static ColourRole fixedArgb(std::uint32_t argb) { return {nullptr, Rgba::fromArgb(argb), 1.0}; }
  Rgba resolve(const BrandPalette& palette) const;
};

// The line height of the page's plain text, which every text of the cards
// keeps unless it says otherwise.
inline constexpr double kPlainLineHeight = 1.45;

// A text look: size, weight, letter spacing and line height (a multiple of
// the size, as the design gives it) and colour; a family only where it differs from the page's.
struct TextLook {
  double size = 14;
  int weight = 400;
  std::optional<double> letterSpacing;
  std::optional<double> lineHeight;
  ColourRole colour = ColourRole::of(&BrandPalette::textMuted);
  const char* family = nullptr;
};

// One of the theme's text styles as a look. The line height is then a
// multiple of the size, as the design means it.
TextLook LookOf(const TextStyle& style);

// Gives `label` the look, wrapping to the width it is given.
void StyleLabel(Gtk::Label& label, const TextLook& look, bool wrap = true);

// A shadow as the design gives it: colour (with its alpha), a downward
// offset and a blur radius. The blur radius maps to a Gaussian of standard
// deviation radius × 0.57735 + 0.5, the usual reading of a blur radius; the
// shape is the square box, so the blurred copy is the product of two error
// functions and is computed exactly rather than approximated by passes.
struct BoxShadow {
  Rgba colour;
  double offsetY = 0;
  double blurRadius = 0;

  double sigma() const { return blurRadius * 0.57735 + 0.5; }
  // How far the shadow reaches beyond the box on each side: three standard
  // deviations, past which it is below a step of 8-bit alpha.
  int reach() const;
};

// The blurred box of `width` × `height`, as an image `reach()` larger on
// every side, ready to paint at (x − reach, y − reach + offsetY).
Cairo::RefPtr<Cairo::ImageSurface> RenderShadow(const BoxShadow& shadow, int width, int height);

// Paints the shadow of a box at (x, y), reusing `cache` while the size
// stays the same.
class ShadowPainter {
 public:
  explicit ShadowPainter(BoxShadow shadow) : shadow_(shadow) {}
  const BoxShadow& shadow() const { return shadow_; }
  void Paint(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, int width, int height);

 private:
  BoxShadow shadow_;
  Cairo::RefPtr<Cairo::ImageSurface> cache_;
  int cachedWidth_ = -1;
  int cachedHeight_ = -1;
};

// Lets `widget` paint `reach` beyond its allocation (for a shadow), within
// the clip GTK draws it in.
void ExtendClip(Gtk::Widget& widget, int left, int top, int right, int bottom);

}  // namespace tarnivex::client::home_ui
