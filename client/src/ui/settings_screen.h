// The settings page: its one setting is the theme, light or dark. The page
// only reports the choice; the shell applies and stores it.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/radiobutton.h>

#include <functional>

#include "ui/app_theme.h"
#include "ui/screen_page.h"

namespace tarnivex::client {

class SettingsScreen : public ScreenPage {
 public:
  explicit SettingsScreen(std::function<void(ThemeMode)> onThemeModeChanged);

  // Selects the segment of the theme now shown, without reporting it.
  void update() override;

  Gtk::Button& backButton() { return back_; }
  Gtk::RadioButton& lightSegment() { return light_; }
  Gtk::RadioButton& darkSegment() { return dark_; }

 protected:
  void on_map() override;

 private:
  void Picked(ThemeMode mode, Gtk::RadioButton& segment);

  std::function<void(ThemeMode)> onThemeModeChanged_;
  Gtk::Box topBar_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Button back_;
  Gtk::Label title_{"Ajustes"};
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label heading_{"Tema"};
  Gtk::Label explanation_{"Elige cómo quieres ver TarniveX."};
  Gtk::Box segments_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::RadioButton light_{"Claro"};
  Gtk::RadioButton dark_{"Oscuro"};
  bool updating_ = false;
};

}  // namespace tarnivex::client
