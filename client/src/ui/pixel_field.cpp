/*
 * Builds a text field from a frame holding a frameless entry and an error label below it, plus the
 * eye button for a password. Focus and error changes queue a redraw of the frame, whose on_draw
 * asks the field for its current border and paints fill and outline before the children. The eye
 * button keeps one flag from which its icon, tooltip and accessible name follow.
 */
#include "ui/pixel_field.h"

#include <pangomm/layout.h>

#include <cmath>

#include "ui/app_theme.h"
#include "ui/brand_icons.h"
#include "ui/fonts.h"

namespace tarnivex::client {

// Colour and width are chosen separately: an error outranks focus for the colour, yet focus still
// sets the width. A focused field with an error is therefore red and 2 wide, an unfocused one red
// and 1.5 wide.
PixelStepInputBorder FieldBorderFor(const BrandPalette& palette, bool focused, bool error) {
  const Rgba colour = error ? kFieldErrorColour : focused ? palette.accent : palette.outline;
  return PixelStepInputBorder(BorderSide{colour, focused ? 2.0 : 1.5});
}

// --- PixelField ------------------------------------------------------------------

PixelField::Frame::Frame(PixelField& field)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL), field_(field) {}

bool PixelField::Frame::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // The fill and the border in the stepped shape, under the frameless entry.
  const Rect rect{0, 0, static_cast<double>(get_allocated_width()),
                  static_cast<double>(get_allocated_height())};
  const PixelStepInputBorder border = field_.border();
  border.paintInterior(cr, rect, PaletteOf(*this).surfaceMuted);
  border.paint(cr, rect);
  return Gtk::Box::on_draw(cr);
}

PixelField::PixelField(const std::string& hint)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), frame_(*this) {
  get_style_context()->add_class("pixel-field");
  entry_.set_placeholder_text(hint);
  entry_.set_has_frame(false);
  entry_.set_hexpand(true);
  // The field's text in the large body style, like the rest of the form's
  // typing.
  entry_.get_style_context()->add_class(text_style::bodyLarge.cssClass);
  // The border follows the focus.
  entry_.property_is_focus().signal_changed().connect([this] { frame_.queue_draw(); });
  frame_.pack_start(entry_, true, true);

  errorLabel_.get_style_context()->add_class("error-text");
  errorLabel_.set_xalign(0);
  errorLabel_.set_line_wrap(true);
  errorLabel_.set_margin_top(kErrorGap);
  errorLabel_.set_margin_start(16);
  errorLabel_.set_margin_end(16);
  // Keeps a show_all on the page from revealing the label while there is no message.
  errorLabel_.set_no_show_all(true);

  pack_start(frame_, false, false);
  pack_start(errorLabel_, false, false);
}

void PixelField::setSuffix(Gtk::Widget& control) {
  control.set_valign(Gtk::ALIGN_CENTER);
  frame_.pack_end(control, false, false);
}

void PixelField::setError(std::optional<std::string> message) {
  // An unchanged message costs neither a new layout nor a redraw.
  if (message == error_)
    return;
  error_ = std::move(message);
  errorLabel_.set_text(error_.value_or(""));
  errorLabel_.set_visible(error_.has_value());
  frame_.queue_draw();
}

PixelStepInputBorder PixelField::border() const {
  return FieldBorderFor(PaletteOf(*this), focused(), error_.has_value());
}

// --- PasswordVisibilityButton ---------------------------------------------------------

PasswordVisibilityButton::PasswordVisibilityButton() {
  get_style_context()->add_class("password-visibility");
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  // Gives the button its tooltip and accessible name from the start, not just after the first
  // toggle.
  setShown(false);
}

void PasswordVisibilityButton::setShown(bool shown) {
  // Set first, because tooltip() reads it for both texts below.
  shown_ = shown;
  set_tooltip_text(tooltip());
  get_accessible()->set_name(tooltip());
  queue_draw();
}

std::string PasswordVisibilityButton::tooltip() const {
  return shown_ ? "Ocultar contraseña" : "Mostrar contraseña";
}

Rgba PasswordVisibilityButton::iconColour() const {
  const BrandPalette palette = PaletteOf(*this);
  return hovered() || keyboardFocused() ? palette.accent : palette.textMuted;
}

void PasswordVisibilityButton::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = kSize;
}

void PasswordVisibilityButton::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = kSize;
}

bool PasswordVisibilityButton::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // No overlay for hover or press: the icon's colour is the whole feedback.
  DrawIconGlyph(*this, cr, PixelIconText(icon()), kIconSize, iconColour());
  // The base class's drawing is not called, and true stops further draw handling.
  return true;
}

}  // namespace tarnivex::client
