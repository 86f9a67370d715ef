/*
 * Provides the app's two buttons: a square one holding only an icon, and a labelled one in three
 * kinds. The icon button paints its own focus square, while the labelled one is styled through CSS
 * that Restyle() builds from the palette. Both hand their icons a colour function that reads the
 * button's state when called, so an icon must not call it after the button is gone.
 */
#include "ui/home_buttons.h"

#include <gtkmm/window.h>

#include "ui/app_theme.h"
#include "ui/home_style.h"

namespace tarnivex::client::home_ui {

namespace {

// Multiplied into a colour's own alpha rather than replacing it: an alpha of 0.5 becomes 0.19.
constexpr double kDisabledOpacity = 0.38;

// The keyboard focus outline every labelled button shares: GTK draws a
// style outline only while the window shows focus for the keyboard.
std::string FocusOutlineCss(const BrandPalette& palette) {
  // The negative offset draws the outline inside the button's edge, so it needs no room around it.
  return "button:focus { outline-style: solid; outline-width: 2px; outline-offset: -4px;"
         " outline-color: " +
         CssColour(palette.outline) + "; }\n";
}

}  // namespace

// --- IconButton ------------------------------------------------------------------

IconButton::IconButton(const std::string& tooltip) {
  set_size_request(kSize, kSize);
  set_halign(Gtk::ALIGN_START);
  set_valign(Gtk::ALIGN_CENTER);
  set_relief(Gtk::RELIEF_NONE);
  set_focus_on_click(false);
  set_tooltip_text(tooltip);
  // There is no label to read out, so the tooltip doubles as the accessible name.
  get_accessible()->set_name(tooltip);
  // The button's whole look is its icon and, for the keyboard, the square
  // drawn below: neither the toolkit's background nor its focus ring.
  SetOwnCss(*this,
            "button { background: none; border: none; box-shadow: none; outline: none;"
            " padding: 0; min-width: 0; min-height: 0; }");
}

IconButton::~IconButton() {
  // GTK no longer reports hierarchy changes to a button being destroyed.
  focusVisible_.Stop();
}

// The first matching state wins: disabled, then hovered, then keyboard focus. A button both
// hovered and focused therefore gives the accent colour.
ColourSource IconButton::iconColour() {
  return [this] {
    const BrandPalette palette = PaletteOf(*this);
    if (!is_sensitive())
      return WithAlpha(palette.textMuted, palette.textMuted.alpha * kDisabledOpacity);
    if (hovered())
      return palette.accent;
    if (IsKeyboardFocused(*this))
      return palette.outline;
    return palette.textMuted;
  };
}

void IconButton::setIcon(std::unique_ptr<Gtk::Widget> icon) {
  // The old icon leaves the button before the assignment below destroys it. The new one must not
  // be null.
  if (icon_)
    remove();
  icon_ = std::move(icon);
  add(*icon_);
  icon_->show();
}

bool IconButton::hovered() const {
  return IsHovered(*this);
}

// Runs when the button enters or leaves a window. Whether focus is shown belongs to the window, so
// it has to be followed anew each time.
void IconButton::on_hierarchy_changed(Gtk::Widget* previous) {
  Gtk::Button::on_hierarchy_changed(previous);
  focusVisible_.Follow(*this);
}

bool IconButton::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Drawn first, so that the focus square lies over the icon.
  Gtk::Button::on_draw(cr);
  if (IsKeyboardFocused(*this)) {
    const double width = get_allocated_width();
    const double height = get_allocated_height();
    setSourceRgba(cr, PaletteOf(*this).outline);
    cr->set_line_width(kFocusOutlineWidth);
    cr->set_antialias(Cairo::ANTIALIAS_NONE);
    // A stroke is centred on its path, so the path is set in by half the line: a 2-pixel line on a
    // 40-pixel button runs from 1 to 39 and covers 0 to 40.
    const double inset = kFocusOutlineWidth / 2;
    cr->rectangle(inset, inset, width - kFocusOutlineWidth, height - kFocusOutlineWidth);
    cr->stroke();
    cr->set_antialias(Cairo::ANTIALIAS_DEFAULT);
  }
  return true;
}

// --- ActionButton ------------------------------------------------------------------

ActionButton::ActionButton(Kind kind, const std::string& label) : kind_(kind) {
  set_focus_on_click(false);
  // The text kind gets no class; its look comes entirely from Restyle().
  switch (kind) {
    case Kind::filled:
      get_style_context()->add_class("filled");
      break;
    case Kind::outlined:
      get_style_context()->add_class("outlined");
      break;
    case Kind::text:
      set_relief(Gtk::RELIEF_NONE);
      break;
  }
  content_.set_halign(Gtk::ALIGN_CENTER);
  content_.pack_start(label_, false, false);
  add(content_);
  content_.show_all();
  setText(label);
  Restyle();
  // Icons follow the button's state.
  stateChanged_ =
      signal_state_flags_changed().connect([this](Gtk::StateFlags) { content_.queue_draw(); });
}

ActionButton::~ActionButton() {
  // The button loses its state while GTK takes it apart, after the content.
  stateChanged_.disconnect();
}

void ActionButton::setText(const std::string& text) {
  if (label_.get_text() != text)
    label_.set_text(text);
  get_accessible()->set_name(text);
}

// Has no effect on the filled kind, which takes its colours from the palette alone.
void ActionButton::setForeground(Rgba colour) {
  foreground_ = colour;
  Restyle();
}

// Only the filled kind has compact rules in Restyle().
void ActionButton::makeCompact() {
  compact_ = true;
  Restyle();
}

// Must follow the same rules as the label's CSS in Restyle(), or icon and text would differ in
// colour. A disabled filled button switches to the muted colour undimmed; the other kinds keep
// their colour and lose alpha.
Rgba ActionButton::currentContentColour() const {
  const BrandPalette palette = PaletteOf(*this);
  Rgba colour;
  switch (kind_) {
    case Kind::filled:
      return is_sensitive() ? palette.onAccent : palette.textMuted;
    case Kind::outlined:
      colour = foreground_.value_or(palette.textPrimary);
      break;
    case Kind::text:
      colour = foreground_.value_or(palette.link);
      break;
  }
  if (!is_sensitive())
    colour.alpha *= kDisabledOpacity;
  return colour;
}

ColourSource ActionButton::contentColour() {
  return [this] { return currentContentColour(); };
}

// The icon goes before the label. It is not shown here, and the constructor's show_all() has
// already run, so the caller must show it and keep it alive.
void ActionButton::addIcon(Gtk::Widget& icon) {
  content_.pack_start(icon, false, false);
  content_.reorder_child(icon, 0);
}

// The functions below capture copies of the fields, so a change to foreground_ or compact_ takes
// effect only after another call.
void ActionButton::Restyle() {
  const Kind kind = kind_;
  const std::optional<Rgba> foreground = foreground_;
  const bool compact = compact_;
  SetPaletteCss(*this, [kind, foreground, compact](const BrandPalette& palette) {
    std::string css = FocusOutlineCss(palette);
    switch (kind) {
      case Kind::filled:
        css += "button:disabled { background-color: " + CssColour(kDisabledFill) + "; }\n";
        if (compact)
          css += "button { min-height: 40px; padding: 0 24px; }\n";
        break;
      case Kind::outlined: {
        const Rgba border = palette.outline;
        css += "button:disabled { border-color: " +
               CssColour(WithAlpha(border, border.alpha * kDisabledOpacity)) + "; }\n";
        break;
      }
      case Kind::text: {
        const Rgba ink = foreground.value_or(palette.link);
        // A pressed button under the pointer matches both hover and active; the active rule comes
        // later and wins, giving the stronger 0.12 tint.
        css +=
            "button { background: none; border: none; box-shadow: none; min-height: 40px;"
            " padding: 0 12px; border-radius: 0; }\n"
            "button:hover { background-color: " +
            CssColour(WithAlpha(ink, 0.08)) +
            "; }\n"
            "button:active { background-color: " +
            CssColour(WithAlpha(ink, 0.12)) + "; }\n";
        break;
      }
    }
    return css;
  });
  // The label has its own sheet, so its colour does not depend on what it would inherit from the
  // button. It becomes disabled along with the button, which makes the second rule apply.
  SetPaletteCss(label_, [kind, foreground](const BrandPalette& palette) {
    Rgba normal;
    Rgba disabled;
    switch (kind) {
      case Kind::filled:
        normal = palette.onAccent;
        disabled = palette.textMuted;
        break;
      case Kind::outlined:
        normal = foreground.value_or(palette.textPrimary);
        disabled = WithAlpha(normal, normal.alpha * kDisabledOpacity);
        break;
      case Kind::text:
        normal = foreground.value_or(palette.link);
        disabled = WithAlpha(normal, normal.alpha * kDisabledOpacity);
        break;
    }
    return "label { font-weight: 700; font-size: 14px; color: " + CssColour(normal) +
           "; }\nlabel:disabled { color: " + CssColour(disabled) + "; }";
  });
}

}  // namespace tarnivex::client::home_ui
