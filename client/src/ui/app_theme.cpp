// Derives a whole theme from a palette, writes it out as one stylesheet and fades between two such
// themes. SetMode picks the end of a fade, the frame clock drives Step, and each step blends a
// theme, reloads the provider with its stylesheet and redraws the root. Attach leaves a pointer to
// the LiveTheme on the root widget, where ThemeOf finds it by walking up from a descendant.
#define G_LOG_DOMAIN "tarnivex-client"

#include "ui/app_theme.h"

#include <gdk/gdk.h>
#include <gtkmm/settings.h>
#include <gtkmm/stylecontext.h>
#include <pango/pango.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "ui/fonts.h"

namespace tarnivex::client {

namespace text_style {
// The colour is a pointer to a palette member, not a value, so the same style resolves against any
// palette, including one part-way through a fade.
const TextStyle headlineMedium{"headline-medium", kFontFamilyPixel,          24, 400, 0.0,
                               std::nullopt,      &BrandPalette::textPrimary};
const TextStyle titleLarge{
    "title-large", nullptr, 20, 700, -0.2, std::nullopt, &BrandPalette::textPrimary};
const TextStyle titleMedium{
    "title-medium", nullptr, 16, 700, std::nullopt, std::nullopt, &BrandPalette::textPrimary};
const TextStyle bodyLarge{
    "body-large", nullptr, 15, 0, std::nullopt, 1.5, &BrandPalette::textPrimary};
const TextStyle bodyMedium{"body-medium",           nullptr, 14, 0, std::nullopt, 1.45,
                           &BrandPalette::textMuted};
const TextStyle labelLarge{
    "label-large", nullptr, 14, 700, std::nullopt, std::nullopt, &BrandPalette::textPrimary};
}  // namespace text_style

namespace {

constexpr const char* kThemeDataKey = "tarnivex-live-theme";
// The validators' and the destructive hover's red, the same in both modes.
constexpr Rgba kErrorRed = Rgba::fromArgb(0xFFFF5877);
// Behind an in-window dialog: black at 54 %.
constexpr Rgba kScrim = Rgba::fromArgb(0x8A000000);

// Both the stylesheet and ApplyTextStyle go through this table: a style left out would get no CSS
// rule, and its class would never be taken off a label.
const TextStyle* const kTextStyles[] = {&text_style::headlineMedium, &text_style::titleLarge,
                                        &text_style::titleMedium,    &text_style::bodyLarge,
                                        &text_style::bodyMedium,     &text_style::labelLarge};

std::string Css(const Rgba& colour) {
  char text[64];
  std::snprintf(text, sizeof text, "rgba(%ld,%ld,%ld,%.3f)", std::lround(colour.red * 255),
                std::lround(colour.green * 255), std::lround(colour.blue * 255), colour.alpha);
  return text;
}

std::string Px(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%gpx", value);
  return text;
}

Rgba WithAlpha(Rgba colour, double alpha) {
  colour.alpha = alpha;
  return colour;
}

// A weight of 0 or an absent letter spacing writes no declaration and leaves the inherited value,
// whereas a spacing of 0.0 is written as 0px and resets it.
std::string TextStyleCss(const TextStyle& style, const BrandPalette& palette) {
  std::string css = ".tarnivex-client ." + std::string(style.cssClass) + " {";
  if (style.family)
    css += " font-family: \"" + std::string(style.family) + "\";";
  css += " font-size: " + Px(style.size) + ";";
  if (style.weight)
    css += " font-weight: " + std::to_string(style.weight) + ";";
  if (style.letterSpacing)
    css += " letter-spacing: " + Px(*style.letterSpacing) + ";";
  css += " color: " + Css(palette.*style.colour) + "; }\n";
  return css;
}

}  // namespace

// Each call copies the palette into a new shared object, so a holder keeps the colours it was
// given even while a fade replaces the theme.
BrandThemeData AppTheme::data() const {
  return BrandThemeData{brightness, {std::make_shared<const BrandPalette>(palette)}};
}

// Borders and toolkit colours are set afresh from the palette given, so ThemeBetween need only
// blend the palette to keep them in step with it.
AppTheme _buildTheme(const BrandPalette& palette, Brightness brightness) {
  AppTheme theme;
  theme.brightness = brightness;
  theme.palette = palette;
  theme.input.fill = palette.surfaceMuted;
  theme.input.border = PixelStepInputBorder(BorderSide{palette.outline, 1.5});
  theme.input.focusedBorder = PixelStepInputBorder(BorderSide{palette.accent, 2.0});
  // What the pages leave to the toolkit follows the palette too, so nothing
  // on screen keeps a colour of the desktop's theme.
  theme.toolkit = ToolkitColours{
      .progress = palette.accent,
      .dialog = palette.surface,
      .scrim = kScrim,
      .divider = WithAlpha(palette.outline, 0.35),
      .errorText = kErrorRed,
      .selection = palette.accent,
      .onSelection = palette.onAccent,
  };
  return theme;
}

AppTheme ThemeFor(ThemeMode mode) {
  return mode == ThemeMode::light ? _buildTheme(BrandPalette::light(), Brightness::light)
                                  : _buildTheme(BrandPalette::dark(), Brightness::dark);
}

// From t = 1 the end theme is returned untouched, free of any rounding from the blend. Before that
// the brightness switches at the middle: 0.49 still gives that of `from`, 0.5 that of `to`.
AppTheme ThemeBetween(const AppTheme& from, const AppTheme& to, double t) {
  if (t >= 1.0)
    return to;
  return _buildTheme(from.palette.lerp(&to.palette, t), t < 0.5 ? from.brightness : to.brightness);
}

// The provider serves the whole screen, so every selector starts with .tarnivex-client, the class
// Attach puts on the root; a new rule without it would reach widgets outside the tree.
std::string ThemeCss(const AppTheme& theme) {
  const BrandPalette& p = theme.palette;
  const ToolkitColours& t = theme.toolkit;
  std::string css;
  // The page background, the default family and the plain text style, which
  // every label inherits unless a style class says otherwise.
  css += ".tarnivex-client { background-color: " + Css(p.background) + "; font-family: \"" +
         kFontFamilyText + "\"; font-size: 14px; color: " + Css(p.textMuted) + "; }\n";
  css += ".tarnivex-client .tarnivex-page { background-color: " + Css(p.background) + "; }\n";
  for (const TextStyle* style : kTextStyles)
    css += TextStyleCss(*style, p);

  css += ".tarnivex-client button.filled { background-image: none; background-color: " +
         Css(p.accent) + "; color: " + Css(p.onAccent) +
         "; border: none; border-radius: 0; box-shadow: none; text-shadow: none;"
         " -gtk-icon-shadow: none; min-height: 54px; font-weight: 700; }\n";
  // A label may carry a text style class with a colour of its own. This selector has two classes
  // and two element names against the style's two classes, so it outranks that colour.
  css += ".tarnivex-client button.filled label { color: " + Css(p.onAccent) + "; }\n";
  css +=
      ".tarnivex-client button.outlined { background-image: none; background-color: "
      "transparent; color: " +
      Css(p.textPrimary) + "; border: 1px solid " + Css(p.outline) +
      "; border-radius: 0; box-shadow: none; text-shadow: none; -gtk-icon-shadow: none;"
      " min-height: 48px; }\n";
  // The settings page's segments: the selected one on the muted surface.
  css +=
      ".tarnivex-client button.theme-segment:checked { background-image: none;"
      " background-color: " +
      Css(p.surfaceMuted) + "; box-shadow: none; }\n";
  // Fields: the container paints the stepped fill and border; the entry
  // itself is frameless and keeps the field's inner space.
  css +=
      ".tarnivex-client entry { background-image: none; background-color: transparent;"
      " border: none; border-radius: 0; box-shadow: none; outline: none; color: " +
      Css(p.textPrimary) + "; caret-color: " + Css(p.accent) +
      "; padding: " + Px(theme.input.paddingVertical) + " " + Px(theme.input.paddingHorizontal) +
      "; min-height: 0; }\n";
  css += ".tarnivex-client selection { background-color: " + Css(t.selection) +
         "; color: " + Css(t.onSelection) + "; }\n";
  css += ".tarnivex-client spinner { color: " + Css(t.progress) + "; }\n";
  css += ".tarnivex-client separator { background-color: " + Css(t.divider) + "; }\n";
  css += ".tarnivex-client .dialog-surface { background-color: " + Css(t.dialog) + "; }\n";
  css += ".tarnivex-client .scrim { background-color: " + Css(t.scrim) + "; }\n";
  css += ".tarnivex-client .error-text { color: " + Css(t.errorText) + "; font-size: 12px; }\n";
  // The window frame.
  css += ".tarnivex-client .title-bar { background-color: " + Css(p.background) + "; }\n";
  css +=
      ".tarnivex-client .environment-badge { font-size: 10px; font-weight: 800;"
      " letter-spacing: 0.6px; color: " +
      Css(p.accent) + "; }\n";
  css +=
      ".tarnivex-client button.window-button { background: none; border: none;"
      " box-shadow: none; outline: none; padding: 0; min-width: 32px; min-height: 32px; }\n";
  return css;
}

// The other styles' classes come off first: their rules are equally specific, so with two on one
// label the later rule in the stylesheet would win, whichever was asked for last.
void ApplyTextStyle(Gtk::Label& label, const TextStyle& style) {
  for (const TextStyle* other : kTextStyles)
    label.get_style_context()->remove_class(other->cssClass);
  label.get_style_context()->add_class(style.cssClass);
  PangoAttrList* attributes = pango_attr_list_new();
  // The height is a multiple of the font size (the relative attribute
  // would multiply the font's own, taller line height instead).
  if (style.lineHeight)
    pango_attr_list_insert(attributes, pango_attr_line_height_new_absolute(static_cast<int>(
                                           *style.lineHeight * style.size * PANGO_SCALE)));
  // Set even when the list is empty, which clears the line height of an earlier style. For
  // bodyLarge the list holds 1.5 × 15 × 1024 = 23040 Pango units. The label takes its own
  // reference, so ours is dropped next.
  gtk_label_set_attributes(label.gobj(), attributes);
  pango_attr_list_unref(attributes);
}

LiveTheme::LiveTheme(ThemeMode mode)
    : mode_(mode), from_(ThemeFor(mode)), to_(from_), provider_(Gtk::CssProvider::create()) {
  // Adwaita underneath, whatever the desktop's theme, and this provider
  // above the user's own gtk.css.
  // Setting the name, even to the one in use, makes GTK parse the whole
  // theme again: about 27 ms of the first frame.
  if (auto settings = Gtk::Settings::get_default()) {
    if (settings->property_gtk_theme_name().get_value() != "Adwaita")
      settings->property_gtk_theme_name() = "Adwaita";
  }
  if (auto screen = Gdk::Screen::get_default())
    Gtk::StyleContext::add_provider_for_screen(screen, provider_,
                                               GTK_STYLE_PROVIDER_PRIORITY_USER + 1);
  // shown_ starts out dark, so a light start counts as a flip here, but no callback can be set yet
  // and none runs.
  Show(from_);
}

// The tick callback and the root's data both hold a raw pointer to this object, so both are
// removed before it goes.
LiveTheme::~LiveTheme() {
  StopTicking();
  if (root_ && root_->gobj())
    g_object_set_data(G_OBJECT(root_->gobj()), kThemeDataKey, nullptr);
  if (auto screen = Gdk::Screen::get_default())
    Gtk::StyleContext::remove_provider_for_screen(screen, provider_);
}

void LiveTheme::Attach(Gtk::Widget& root) {
  root_ = &root;
  root.get_style_context()->add_class("tarnivex-client");
  g_object_set_data(G_OBJECT(root.gobj()), kThemeDataKey, this);
}

// mode_ is the target, so asking again for the mode being faded to lets that fade run on. Starting
// from shown_ means that turning back part-way leaves from the blended colours without a jump.
void LiveTheme::SetMode(ThemeMode mode) {
  if (mode == mode_)
    return;
  mode_ = mode;
  from_ = shown_;
  to_ = ThemeFor(mode);
  StopTicking();
  if (!root_ || !root_->get_mapped()) {
    Show(to_);
    return;
  }
  // A negative start makes the first tick set it, so the fade is timed from its first frame and
  // not from this call.
  startMicros_ = -1;
  tickId_ = gtk_widget_add_tick_callback(
      root_->gobj(),
      [](GtkWidget*, GdkFrameClock* clock, gpointer self) -> gboolean {
        static_cast<LiveTheme*>(self)->Step(gdk_frame_clock_get_frame_time(clock));
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
}

// Times are in microseconds: 100 ms after the first tick gives 100000 / 200000 = 0.5. A late frame
// is clamped to 1 and so lands on the end theme. Ticking ends here through StopTicking, not by the
// callback's return value, so that tickId_ is cleared along with it.
void LiveTheme::Step(gint64 frameMicros) {
  if (startMicros_ < 0)
    startMicros_ = frameMicros;
  const double t = std::clamp(
      static_cast<double>(frameMicros - startMicros_) / (kTransitionMillis * 1000.0), 0.0, 1.0);
  Show(ThemeBetween(from_, to_, t));
  if (t >= 1.0)
    StopTicking();
}

// The flip is worked out before shown_ is overwritten, and its callback runs last, so that it
// already finds the new theme and stylesheet in place.
void LiveTheme::Show(const AppTheme& theme) {
  const bool flipped = theme.brightness != shown_.brightness;
  shown_ = theme;
  css_ = ThemeCss(theme);
  try {
    provider_->load_from_data(css_);
  } catch (const Glib::Error& error) {
    // A refused stylesheet is only logged; shown_ already holds the new theme, so widgets that
    // paint themselves still follow it.
    g_warning("The theme's stylesheet was refused: %s", error.what().c_str());
  }
  // Widgets that paint themselves read the palette when drawn.
  if (root_)
    root_->queue_draw();
  if (flipped && brightnessChanged_)
    brightnessChanged_();
}

// Zeroing the id makes a repeated call harmless and turns transitioning() false.
void LiveTheme::StopTicking() {
  if (tickId_ != 0 && root_ && root_->gobj())
    gtk_widget_remove_tick_callback(root_->gobj(), tickId_);
  tickId_ = 0;
}

// The search starts at the widget itself and the nearest theme wins. The result is a snapshot:
// during a fade it holds the blended colours of that moment, so a painting widget has to ask again
// at each draw.
BrandThemeData ThemeOf(const Gtk::Widget& widget) {
  for (GtkWidget* w = const_cast<GtkWidget*>(widget.gobj()); w; w = gtk_widget_get_parent(w)) {
    if (const auto* theme =
            static_cast<const LiveTheme*>(g_object_get_data(G_OBJECT(w), kThemeDataKey)))
      return theme->data();
  }
  return BrandThemeData{};
}

BrandPalette PaletteOf(const Gtk::Widget& widget) {
  return BrandPalette::of(ThemeOf(widget));
}

}  // namespace tarnivex::client
