// The buttons of the home page and its dialogs: the header's square icon
// buttons (named by their tooltip), and the filled, outlined and text
// buttons with an optional icon before the label. None takes focus on a
// click, so their focus looks show only for the keyboard: the icon buttons
// draw an outline square in `outline`, the others a solid 2-unit outline in
// `outline` inside their edge.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <memory>
#include <optional>
#include <string>

#include "ui/brand_icons.h"
#include "ui/keyboard_focus.h"
#include "ui/pixel_step.h"

namespace tarnivex::client::home_ui {

// A square icon button without background, with a tooltip that is also its
// accessible name. Icon colour, first match: disabled (textMuted at 38 %),
// hovered (accent), keyboard-focused (outline), otherwise textMuted.
class IconButton : public Gtk::Button {
 public:
  static constexpr int kSize = 40;
  static constexpr int kIconSize = 24;
  static constexpr double kFocusOutlineWidth = 1.5;

  explicit IconButton(const std::string& tooltip);
  ~IconButton() override;

  // The colour the icon is to be painted in now.
  ColourSource iconColour();
  // `icon` is owned by the button from now on.
  void setIcon(std::unique_ptr<Gtk::Widget> icon);
  Gtk::Widget* icon() const { return icon_.get(); }
  bool hovered() const;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_hierarchy_changed(Gtk::Widget* previous) override;

 private:
  std::unique_ptr<Gtk::Widget> icon_;
  FocusVisibleRedraw focusVisible_;
};

// A button with a label and, optionally, an icon before it.
//   filled: background accent, text onAccent; disabled #354064 and
//           textMuted;
//   outlined: transparent with the outline border, text textPrimary (or a
//           fixed colour); disabled at 38 %;
//   text: flat, text in the link colour; disabled at 38 %.
class ActionButton : public Gtk::Button {
 public:
  enum class Kind { filled, outlined, text };
  static constexpr Rgba kDisabledFill = Rgba::fromArgb(0xFF354064);

  ActionButton(Kind kind, const std::string& label);
  ~ActionButton() override;

  Kind kind() const { return kind_; }
  // The label's text, which is also the accessible name.
  void setText(const std::string& text);
  std::string text() const { return label_.get_text(); }
  Gtk::Label& label() { return label_; }
  // A fixed text and icon colour in place of the kind's.
  void setForeground(Rgba colour);
  // The colour an icon is to be painted in now.
  ColourSource contentColour();
  Rgba currentContentColour() const;
  // Packs `icon` (not owned) before the label, 8 units from it.
  void addIcon(Gtk::Widget& icon);
  // A smaller filled button for a dialog's action row.
  void makeCompact();

 private:
  void Restyle();

  Kind kind_;
  std::optional<Rgba> foreground_;
  bool compact_ = false;
  Gtk::Box content_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label label_;
  sigc::connection stateChanged_;
};

}  // namespace tarnivex::client::home_ui
