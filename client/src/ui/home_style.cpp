// Gives single widgets style rules of their own and paints blurred box shadows. A widget's rule
// state hangs on its GObject, made at the first SetOwnCss or SetPaletteCss call; later calls only
// swap the rules. Palette rules go through Remake, which stops early while the palette is
// unchanged, and both kinds end in Load, which skips text already loaded. StyleLabel builds on the
// palette rules, while ShadowPainter keeps the image from RenderShadow until the box changes size.
#define G_LOG_DOMAIN "tarnivex-client"

#include "ui/home_style.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>
#include <pango/pango.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tarnivex::client::home_ui {

namespace {

constexpr const char* kOwnStyleKey = "tarnivex-home-own-style";

// What a widget keeps for its own rules.
struct OwnStyle {
  Glib::RefPtr<Gtk::CssProvider> provider = Gtk::CssProvider::create();
  PaletteCss make;
  std::optional<BrandPalette> madeFor;
  std::string loaded;
};

void Load(OwnStyle& style, const std::string& css) {
  if (css == style.loaded)
    return;
  // Noted before the attempt, so text that GTK refuses is not parsed and warned about again when
  // the same text comes back.
  style.loaded = css;
  try {
    style.provider->load_from_data(css);
  } catch (const Glib::Error& error) {
    g_warning("A home page style rule was refused: %s", error.what().c_str());
  }
}

void Remake(Gtk::Widget& widget, OwnStyle& style) {
  if (!style.make)
    return;
  const BrandPalette palette = PaletteOf(widget);
  // This runs at every draw, so an unchanged palette has to leave here: reloading the provider
  // each time would restyle the widget and ask for yet another draw.
  if (style.madeFor && *style.madeFor == palette)
    return;
  style.madeFor = palette;
  Load(style, style.make(palette));
}

OwnStyle& OwnStyleOf(Gtk::Widget& widget) {
  if (auto* style =
          static_cast<OwnStyle*>(g_object_get_data(G_OBJECT(widget.gobj()), kOwnStyleKey)))
    return *style;
  // Made once per widget and owned by its GObject, which deletes it along with the data. The
  // handlers below are connected only on this path, so later calls do not add them again.
  auto* style = new OwnStyle();
  g_object_set_data_full(G_OBJECT(widget.gobj()), kOwnStyleKey, style,
                         [](gpointer data) { delete static_cast<OwnStyle*>(data); });
  widget.get_style_context()->add_provider(style->provider, kOwnStylePriority);
  // When the palette changes: a widget whose own rules set everything the
  // theme would is not restyled by the theme's fade, but it is redrawn at
  // every step (the rules then apply from the next frame on). Mapping and
  // restyling (joining a themed tree) cover the widgets not drawn meanwhile.
  Gtk::Widget* target = &widget;
  widget.signal_draw().connect(
      [target, style](const Cairo::RefPtr<Cairo::Context>&) {
        Remake(*target, *style);
        // False lets the widget's own drawing go on after this handler.
        return false;
      },
      false);
  widget.signal_style_updated().connect([target, style] { Remake(*target, *style); });
  widget.signal_map().connect([target, style] { Remake(*target, *style); });
  return *style;
}

// How much of a box from `from` to `to` is left at `position` after a Gaussian blur, along one
// axis. Deep inside a wide box it is 0.5 × (1 − (−1)) = 1, on its near edge 0.5 × (0 − (−1)) =
// 0.5. `sigma` must not be zero.
double ErfCoverage(double position, double from, double to, double sigma) {
  const double scale = 1.0 / (sigma * std::sqrt(2.0));
  return 0.5 * (std::erf((position - from) * scale) - std::erf((position - to) * scale));
}

}  // namespace

std::string CssColour(const Rgba& colour) {
  char text[64];
  std::snprintf(text, sizeof text, "rgba(%ld,%ld,%ld,%.3f)", std::lround(colour.red * 255),
                std::lround(colour.green * 255), std::lround(colour.blue * 255), colour.alpha);
  return text;
}

Rgba WithAlpha(Rgba colour, double alpha) {
  colour.alpha = alpha;
  return colour;
}

void SetOwnCss(Gtk::Widget& widget, std::string css) {
  OwnStyle& style = OwnStyleOf(widget);
  // Without a function Remake does nothing, so the handlers leave fixed rules alone.
  style.make = nullptr;
  style.madeFor.reset();
  Load(style, css);
}

void SetPaletteCss(Gtk::Widget& widget, PaletteCss css) {
  OwnStyle& style = OwnStyleOf(widget);
  style.make = std::move(css);
  // Forgotten, so that Remake calls the new function even when the palette is the one the old
  // rules were made for.
  style.madeFor.reset();
  Remake(widget, style);
}

Rgba ColourRole::resolve(const BrandPalette& palette) const {
  Rgba colour = field ? palette.*field : fixed;
  // Scales the colour's own alpha instead of replacing it: 0.8 at opacity 0.5 gives 0.4.
  colour.alpha *= opacity;
  return colour;
}

TextLook LookOf(const TextStyle& style) {
  return TextLook{style.size,       style.weight ? style.weight : 400, style.letterSpacing,
                  style.lineHeight, ColourRole::of(style.colour),      style.family};
}

void StyleLabel(Gtk::Label& label, const TextLook& look, bool wrap) {
  // The look is copied because the function runs again at later palette changes. Its family is a
  // bare pointer, so that string must outlive the rule.
  SetPaletteCss(label, [look](const BrandPalette& palette) {
    char size[32];
    std::snprintf(size, sizeof size, "%gpx", look.size);
    std::string css = "label { font-size: " + std::string(size) +
                      "; font-weight: " + std::to_string(look.weight) +
                      "; color: " + CssColour(look.colour.resolve(palette)) + ";";
    if (look.letterSpacing) {
      char spacing[32];
      std::snprintf(spacing, sizeof spacing, "%gpx", *look.letterSpacing);
      css += " letter-spacing: " + std::string(spacing) + ";";
    }
    if (look.family)
      css += " font-family: \"" + std::string(look.family) + "\";";
    return css + " }";
  });
  // The line height is not a style property in GTK 3: a Pango attribute,
  // absolute, since the design gives it as a multiple of the font size (a
  // Pango factor would multiply the font's own, taller, line height).
  PangoAttrList* attributes = pango_attr_list_new();
  // A size of 14 and a line height of 1.45 give 20.3 px, or 20787 Pango units. Without a line
  // height the empty list replaces any earlier attributes.
  if (look.lineHeight)
    pango_attr_list_insert(
        attributes, pango_attr_line_height_new_absolute(
                        static_cast<int>(std::lround(*look.lineHeight * look.size * PANGO_SCALE))));
  gtk_label_set_attributes(label.gobj(), attributes);
  pango_attr_list_unref(attributes);
  if (wrap) {
    label.set_line_wrap(true);
    label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  }
  label.set_xalign(0);
}

int BoxShadow::reach() const {
  // Rounded up to whole pixels: a blur radius of 24 gives a sigma of 14.36 and a reach of 44.
  return static_cast<int>(std::ceil(3 * sigma()));
}

Cairo::RefPtr<Cairo::ImageSurface> RenderShadow(const BoxShadow& shadow, int width, int height) {
  const int reach = shadow.reach();
  const int imageWidth = std::max(1, width + 2 * reach);
  const int imageHeight = std::max(1, height + 2 * reach);
  auto image = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, imageWidth, imageHeight);
  const double sigma = shadow.sigma();
  // Coverage at each pixel centre, per axis: the box spans [reach,
  // reach + size) in the image.
  std::vector<double> across(imageWidth);
  std::vector<double> down(imageHeight);
  for (int x = 0; x < imageWidth; ++x)
    across[x] = ErfCoverage(x + 0.5, reach, reach + width, sigma);
  for (int y = 0; y < imageHeight; ++y)
    down[y] = ErfCoverage(y + 0.5, reach, reach + height, sigma);
  image->flush();
  unsigned char* data = image->get_data();
  const int stride = image->get_stride();
  const Rgba& colour = shadow.colour;
  for (int y = 0; y < imageHeight; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < imageWidth; ++x) {
      // The axes blur independently, so their product is the whole coverage: for a large box, the
      // middle of an edge gets 0.5 × 1 and a corner 0.5 × 0.5 = 0.25.
      const double alpha = colour.alpha * across[x] * down[y];
      // Premultiplied, as cairo stores it.
      const auto channel = [alpha](double value) {
        return static_cast<std::uint32_t>(std::lround(value * alpha * 255));
      };
      row[x] = (static_cast<std::uint32_t>(std::lround(alpha * 255)) << 24) |
               (channel(colour.red) << 16) | (channel(colour.green) << 8) | channel(colour.blue);
    }
  }
  image->mark_dirty();
  return image;
}

void ShadowPainter::Paint(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, int width,
                          int height) {
  if (width <= 0 || height <= 0 || shadow_.colour.alpha <= 0)
    return;
  // The shadow is fixed at construction, so size alone decides whether the image still fits; a box
  // that only moves reuses it.
  if (!cache_ || width != cachedWidth_ || height != cachedHeight_) {
    cache_ = RenderShadow(shadow_, width, height);
    cachedWidth_ = width;
    cachedHeight_ = height;
  }
  const int reach = shadow_.reach();
  cr->save();
  // The box starts at (reach, reach) inside the image, hence the shift back. The downward offset
  // is added only here and is not part of the image.
  cr->set_source(cache_, x - reach, y - reach + shadow_.offsetY);
  cr->paint();
  cr->restore();
}

void ExtendClip(Gtk::Widget& widget, int left, int top, int right, int bottom) {
  GtkAllocation clip;
  gtk_widget_get_clip(widget.gobj(), &clip);
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget.gobj(), &allocation);
  GdkRectangle wanted{allocation.x - left, allocation.y - top, allocation.width + left + right,
                      allocation.height + top + bottom};
  GdkRectangle merged;
  // The union can widen the present clip but not shrink it.
  gdk_rectangle_union(&clip, &wanted, &merged);
  gtk_widget_set_clip(widget.gobj(), &merged);
}

}  // namespace tarnivex::client::home_ui
