#include "ui/settings_screen.h"

#include "ui/page_navigator.h"

namespace tarnivex::client {

SettingsScreen::SettingsScreen(std::function<void(ThemeMode)> onThemeModeChanged)
    : onThemeModeChanged_(std::move(onThemeModeChanged)) {
  set_name("settings-screen");

  topBar_.set_size_request(-1, 56);
  back_.set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  back_.set_relief(Gtk::RELIEF_NONE);
  back_.set_focus_on_click(false);
  back_.get_accessible()->set_name("Volver");
  back_.set_valign(Gtk::ALIGN_CENTER);
  back_.set_margin_start(8);
  back_.signal_clicked().connect([this] {
    if (PageNavigator* navigator = PageNavigator::of(*this))
      navigator->pop();
  });
  ApplyTextStyle(title_, text_style::titleLarge);
  title_.set_margin_start(8);
  topBar_.pack_start(back_, false, false);
  topBar_.pack_start(title_, false, false);
  pack_start(topBar_, false, false);

  column_.set_size_request(-1, -1);
  column_.set_halign(Gtk::ALIGN_CENTER);
  column_.set_valign(Gtk::ALIGN_CENTER);
  column_.set_vexpand(true);
  column_.set_border_width(20);
  ApplyTextStyle(heading_, text_style::titleLarge);
  heading_.set_xalign(0);
  explanation_.set_xalign(0);
  explanation_.set_line_wrap(true);
  explanation_.set_margin_top(8);
  segments_.set_margin_top(20);
  segments_.get_style_context()->add_class("linked");
  dark_.join_group(light_);
  for (Gtk::RadioButton* segment : {&light_, &dark_}) {
    segment->set_mode(false);
    segment->set_focus_on_click(false);
    segment->get_style_context()->add_class("outlined");
    segments_.pack_start(*segment, true, true);
  }
  light_.signal_toggled().connect([this] { Picked(ThemeMode::light, light_); });
  dark_.signal_toggled().connect([this] { Picked(ThemeMode::dark, dark_); });
  column_.pack_start(heading_, false, false);
  column_.pack_start(explanation_, false, false);
  column_.pack_start(segments_, false, false);
  pack_start(column_, true, true);
  show_all();
}

void SettingsScreen::on_map() {
  ScreenPage::on_map();
  update();
}

void SettingsScreen::update() {
  updating_ = true;
  (ThemeOf(*this).brightness == Brightness::dark ? dark_ : light_).set_active(true);
  updating_ = false;
}

void SettingsScreen::Picked(ThemeMode mode, Gtk::RadioButton& segment) {
  if (updating_ || !segment.get_active() || !onThemeModeChanged_)
    return;
  onThemeModeChanged_(mode);
}

}  // namespace tarnivex::client
