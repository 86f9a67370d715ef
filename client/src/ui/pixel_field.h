// The sign-in page's text fields: a frameless entry inside a container that
// paints the stepped fill and border, an optional control at the field's
// end, and the validator's message under it. Also the password field's
// show/hide control.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>

#include <optional>
#include <string>

#include "ui/brand_widgets.h"
#include "ui/link_button.h"

namespace tarnivex::client {

// The validators' red, the same in both themes.
inline constexpr Rgba kFieldErrorColour = Rgba::fromArgb(0xFFFF5877);

// The border a field shows: the outline colour at rest, the accent while
// focused, the red while it shows an error; 2 wide while focused, else 1.5.
PixelStepInputBorder FieldBorderFor(const BrandPalette& palette, bool focused, bool error);

class PixelField : public Gtk::Box {
 public:
  static constexpr int kErrorGap = 6;

  // `hint` is shown while the field is empty.
  explicit PixelField(const std::string& hint);

  Gtk::Entry& entry() { return entry_; }
  const Gtk::Entry& entry() const { return entry_; }
  // Places `control` at the field's end, inside the border.
  void setSuffix(Gtk::Widget& control);

  // The message under the field; none hides it.
  void setError(std::optional<std::string> message);
  const std::optional<std::string>& error() const { return error_; }
  Gtk::Label& errorLabel() { return errorLabel_; }

  // The painted part (fill, border, entry, end control), without the message.
  Gtk::Widget& decoration() { return frame_; }
  // The entry is its window's focus widget (also while another window is
  // active, so the border does not flicker with the window's activation).
  bool focused() const { return entry_.is_focus(); }
  PixelStepInputBorder border() const;

 private:
  class Frame : public Gtk::Box {
   public:
    explicit Frame(PixelField& field);

   protected:
    bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

   private:
    PixelField& field_;
  };

  Frame frame_;
  Gtk::Entry entry_;
  Gtk::Label errorLabel_;
  std::optional<std::string> error_;
};

// The password's show/hide control: a 48 × 48 icon button showing the open
// eye while the password is shown and the crossed one while it is hidden,
// named by its tooltip, its icon in the accent while hovered or
// keyboard-focused.
class PasswordVisibilityButton : public SelfDrawnButton {
 public:
  static constexpr int kSize = 48;
  static constexpr int kIconSize = 16;
  static constexpr char32_t kShownIcon = 57742;
  static constexpr char32_t kHiddenIcon = 57743;

  PasswordVisibilityButton();

  void setShown(bool shown);
  bool shown() const { return shown_; }
  char32_t icon() const { return shown_ ? kShownIcon : kHiddenIcon; }
  std::string tooltip() const;
  Rgba iconColour() const;

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  bool shown_ = false;
};

}  // namespace tarnivex::client
