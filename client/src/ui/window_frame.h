// The client's own window frame: the native title bar is hidden, so the
// frame draws a 50-high title bar (logo, environment badge and three window
// buttons), moves the window from the bar's free space and resizes it from
// eight invisible zones along its edges and corners.
#pragma once

#include <cairomm/surface.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "ui/brand_widgets.h"
#include "ui/keyboard_focus.h"
#include "window_controls.h"

namespace tarnivex::client {

// The icon colour of a window button, first match wins: hovered and
// destructive, hovered, keyboard-focused, otherwise.
Rgba WindowButtonIconColour(const BrandPalette& palette, bool hovered, bool destructive,
                            bool keyboardFocused);
inline constexpr Rgba kDestructiveHover = Rgba::fromArgb(0xFFFF5877);

// A 32 × 32 square icon button without hover or press overlay and without
// tooltip; accessible as a button named by its label, never by its glyph.
// Disabled when it has no action. It does not take focus on click, so its
// focus outline only ever shows for keyboard focus.
class _LinuxWindowButton : public Gtk::Button {
 public:
  static constexpr int kSize = 32;
  static constexpr int kIconSize = 16;
  static constexpr double kFocusOutlineWidth = 1.5;

  _LinuxWindowButton(std::string label, char32_t icon, std::function<void()> onPressed,
                     bool isDestructive);

  const std::string& label() const { return label_; }
  bool isDestructive() const { return isDestructive_; }
  // Focused, with the window showing focus for the keyboard.
  bool keyboardFocused() const;
  bool hovered() const;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_clicked() override;
  void on_hierarchy_changed(Gtk::Widget* previous) override;

 private:
  std::string label_;
  char32_t icon_;
  std::function<void()> onPressed_;
  bool isDestructive_;
  FocusVisibleRedraw focusVisible_;
};

// The horizontal logo of the current brightness, fitted inside 172 × 48
// keeping its proportions, shrinking when space is short, sampled by
// nearest neighbour. Accessible as the image "Tarnivex".
class BrandLogo : public Gtk::DrawingArea {
 public:
  static constexpr int kWidth = 172;
  static constexpr int kHeight = 48;

  BrandLogo();
  // The picture drawn last, for the tests.
  const char* shownAsset() const { return shownAsset_; }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Cairo::RefPtr<Cairo::Surface> light_;
  Cairo::RefPtr<Cairo::Surface> dark_;
  const char* shownAsset_ = nullptr;
};

// An invisible zone that shows a resize pointer and starts a native resize
// from its edge or corner when dragged.
class _WindowResizeZone : public Gtk::Widget {
 public:
  _WindowResizeZone(GdkWindowEdge edge, engine::WindowControls& controls);
  ~_WindowResizeZone() override;

  GdkWindowEdge edge() const { return edge_; }
  // The pointer's name ("nw-resize", "n-resize", ...).
  const char* cursorName() const;
  // The zone's own input window, for the tests.
  GdkWindow* inputWindow() const { return input_; }

 protected:
  void on_realize() override;
  void on_unrealize() override;
  void on_map() override;
  void on_unmap() override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  bool on_button_press_event(GdkEventButton* event) override;

 private:
  GdkWindowEdge edge_;
  engine::WindowControls& controls_;
  GdkWindow* input_ = nullptr;
};

// The title bar's free space: dragging moves the window, a double click
// runs the desktop's title-bar action, a secondary click opens the window
// menu.
class _WindowMoveRegion : public Gtk::EventBox {
 public:
  explicit _WindowMoveRegion(engine::WindowControls& controls);

 protected:
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_button_release_event(GdkEventButton* event) override;
  bool on_motion_notify_event(GdkEventMotion* event) override;

 private:
  void RunTitleBarAction(GdkEventButton* event);

  engine::WindowControls& controls_;
  // Where a primary press started, until the drag begins or it is released.
  bool pressed_ = false;
  double pressX_ = 0;
  double pressY_ = 0;
};

class _LinuxWindowFrame : public Gtk::EventBox {
 public:
  static constexpr int kTitleBarHeight = 50;
  static constexpr int kEdgeSize = 8;

  // `content` is the framed page; `controls` must outlive the frame. The
  // minimise and close buttons are enabled only if `controls` has a window
  // now.
  _LinuxWindowFrame(std::string environmentBadge, std::function<void()> onOpenSettings,
                    Gtk::Widget& content, engine::WindowControls& controls);

  _LinuxWindowButton& settingsButton() { return settings_; }
  _LinuxWindowButton& minimizeButton() { return minimize_; }
  _LinuxWindowButton& closeButton() { return close_; }
  BrandLogo& logo() { return logo_; }
  Gtk::Label& badge() { return badge_; }
  Gtk::Box& titleBar() { return titleBar_; }
  _WindowMoveRegion& moveRegion() { return moveRegion_; }
  _WindowResizeZone& resizeZone(GdkWindowEdge edge);

  // Where a zone lies in a frame of this size: 8 deep, or half the width or
  // height when that is less.
  static Gdk::Rectangle ZoneRectangle(GdkWindowEdge edge, int width, int height);

 private:
  engine::WindowControls& controls_;
  // A plain overlay, not a subclass: gtkmm hands a subclass's removals to
  // GtkBin's handler, which knows nothing of the zones over it.
  Gtk::Overlay overlay_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box titleBar_{Gtk::ORIENTATION_HORIZONTAL};
  _WindowMoveRegion moveRegion_;
  Gtk::Box brand_{Gtk::ORIENTATION_HORIZONTAL};
  BrandLogo logo_;
  Gtk::Label badge_;
  _LinuxWindowButton settings_;
  _LinuxWindowButton minimize_;
  _LinuxWindowButton close_;
  std::array<std::unique_ptr<_WindowResizeZone>, 8> zones_;
};

}  // namespace tarnivex::client
