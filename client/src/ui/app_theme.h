// The client's light and dark themes, built from the brand palettes, and the
// live theme a window shows: one CSS provider over Adwaita, regenerated from
// the palette, and the same palette handed to the widgets that paint
// themselves. A change of mode fades every colour over 200 ms.
#pragma once

#include <gtkmm/cssprovider.h>
#include <gtkmm/label.h>
#include <gtkmm/widget.h>

#include <functional>
#include <optional>
#include <string>

#include "ui/brand_widgets.h"

namespace tarnivex::client {

enum class ThemeMode { light, dark };

// One style of text: the CSS class that carries it and what it sets. A
// size of 0 keeps the inherited size; the line height (a multiple of the
// size) is not CSS in GTK 3, so labels get it as a Pango attribute.
struct TextStyle {
  const char* cssClass;
  const char* family;  // null: the default family
  double size;
  int weight;
  std::optional<double> letterSpacing;
  std::optional<double> lineHeight;
  Rgba BrandPalette::*colour;
};

// The text styles the pages use, by their role.
namespace text_style {
extern const TextStyle headlineMedium;
extern const TextStyle titleLarge;
extern const TextStyle titleMedium;
extern const TextStyle bodyLarge;
extern const TextStyle bodyMedium;  // plain text
extern const TextStyle labelLarge;  // buttons
}  // namespace text_style

// Text fields: the filled, stepped-border look every field shares.
struct InputDecorationTheme {
  Rgba fill;
  int paddingHorizontal = 16;
  int paddingVertical = 15;
  PixelStepInputBorder border;
  PixelStepInputBorder focusedBorder;
};

// The colours the pages leave to the toolkit, all from the palette.
struct ToolkitColours {
  Rgba progress;
  Rgba dialog;
  Rgba scrim;
  Rgba divider;
  Rgba errorText;
  Rgba selection;
  Rgba onSelection;
};

// A theme: the palette it was built from (attached, so BrandPalette::of
// finds it) and everything derived from it.
struct AppTheme {
  Brightness brightness = Brightness::dark;
  BrandPalette palette = BrandPalette::dark();
  InputDecorationTheme input;
  ToolkitColours toolkit;

  BrandThemeData data() const;
};

AppTheme _buildTheme(const BrandPalette& palette, Brightness brightness);

// The theme of `mode`.
AppTheme ThemeFor(ThemeMode mode);

// The theme t of the way from `from` to `to`: every colour interpolated,
// and the brightness (what is chosen by it, as the logo) flipping half-way.
AppTheme ThemeBetween(const AppTheme& from, const AppTheme& to, double t);

// The whole stylesheet of `theme`.
std::string ThemeCss(const AppTheme& theme);

// Gives `label` `style`: its CSS class and, when it has one, its line height.
void ApplyTextStyle(Gtk::Label& label, const TextStyle& style);

// The theme shown in a widget tree: owns the CSS provider (on the screen,
// above the user's own stylesheet, over Adwaita) and fades between modes.
// Attach() makes it the theme of a tree, found by ThemeOf from any widget
// inside it.
class LiveTheme {
 public:
  static constexpr int kTransitionMillis = 200;

  explicit LiveTheme(ThemeMode mode);
  ~LiveTheme();
  LiveTheme(const LiveTheme&) = delete;
  LiveTheme& operator=(const LiveTheme&) = delete;

  // `root` must outlive the attachment (the destructor detaches).
  void Attach(Gtk::Widget& root);

  ThemeMode mode() const { return mode_; }
  // Starts the fade to `mode`, or applies it at once when the tree is not
  // on screen.
  void SetMode(ThemeMode mode);

  // What is shown now: the palette part-way through a fade, and the
  // brightness of whichever end it is nearer.
  const AppTheme& shown() const { return shown_; }
  BrandThemeData data() const { return shown_.data(); }
  bool transitioning() const { return tickId_ != 0; }
  const std::string& css() const { return css_; }
  // Runs when the shown brightness flips: at once, or half-way through a
  // fade.
  void setBrightnessChanged(std::function<void()> changed) {
    brightnessChanged_ = std::move(changed);
  }

 private:
  void Show(const AppTheme& theme);
  void Step(gint64 frameMicros);
  void StopTicking();

  ThemeMode mode_;
  AppTheme from_;
  AppTheme to_;
  AppTheme shown_;
  std::string css_;
  Glib::RefPtr<Gtk::CssProvider> provider_;
  Gtk::Widget* root_ = nullptr;
  guint tickId_ = 0;
  gint64 startMicros_ = -1;
  std::function<void()> brightnessChanged_;
};

// The theme of the tree `widget` is in; outside any, the light theme's.
BrandThemeData ThemeOf(const Gtk::Widget& widget);
BrandPalette PaletteOf(const Gtk::Widget& widget);

}  // namespace tarnivex::client
