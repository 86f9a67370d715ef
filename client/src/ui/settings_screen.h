// The settings page: its one setting is the theme, light or dark. The page
// only reports the choice; the shell applies and stores it, and the page
// shows whichever theme is current.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/radiobutton.h>

#include <functional>
#include <memory>

#include "ui/app_theme.h"
#include "ui/brand_icons.h"
#include "ui/centered_column.h"
#include "ui/screen_page.h"

namespace tarnivex::client {

// One segment of the theme control: its icon, or the check mark while it is
// the selected one, then its label.
class ThemeSegment : public Gtk::RadioButton {
 public:
  ThemeSegment(const char* label, char32_t icon, ThemeMode mode);
  ThemeMode mode() const { return mode_; }
  // Shows the check mark in place of the icon when selected.
  void ShowSelection();

 private:
  ThemeMode mode_;
  Gtk::Box content_{Gtk::ORIENTATION_HORIZONTAL, 8};
  PixelIcon icon_;
  StandardIcon check_;
  Gtk::Label label_;
};

class SettingsScreen : public ScreenPage {
 public:
  static constexpr int kTopBarHeight = 56;
  static constexpr int kColumnMaxWidth = 440;

  explicit SettingsScreen(std::function<void(ThemeMode)> onThemeModeChanged);

  // Selects the segment of the theme now shown, without reporting it.
  void update() override;

  Gtk::Button& backButton() { return back_; }
  ThemeSegment& lightSegment() { return light_; }
  ThemeSegment& darkSegment() { return dark_; }

 protected:
  void on_map() override;

 private:
  void Picked(ThemeSegment& segment);

  std::function<void(ThemeMode)> onThemeModeChanged_;
  Gtk::Box topBar_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Button back_;
  StandardIcon backIcon_;
  Gtk::Label title_{"Ajustes"};
  CenteredColumn column_{kColumnMaxWidth};
  Gtk::Label heading_{"Tema"};
  Gtk::Label explanation_{"Elige cómo quieres ver TarniveX."};
  Gtk::Box segments_{Gtk::ORIENTATION_HORIZONTAL};
  ThemeSegment light_{"Claro", 58236, ThemeMode::light};
  ThemeSegment dark_{"Oscuro", 58017, ThemeMode::dark};
  bool updating_ = false;
};

}  // namespace tarnivex::client
