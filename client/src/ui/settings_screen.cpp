/*
 * Builds the page's widgets and ties two grouped radio buttons to the theme in both directions. A
 * click reaches Picked() through the toggled signal, which hands the mode to the callback;
 * update() goes the other way, reading the current theme and moving the selection. The updating_
 * flag separates the two paths, since both raise the same signal.
 */
#include "ui/settings_screen.h"

#include "ui/page_navigator.h"

namespace tarnivex::client {

namespace {

// Text and icons in textPrimary, whatever the state.
ColourSource PrimaryOf(Gtk::Widget& widget) {
  // Keeps a reference and looks the palette up on each call, so the widget must outlive the
  // function; here each icon is a member of the widget it asks.
  return [&widget] { return PaletteOf(widget).textPrimary; };
}

}  // namespace

ThemeSegment::ThemeSegment(const char* label, char32_t icon, ThemeMode mode)
    : mode_(mode),
      icon_(icon, 18, PrimaryOf(*this)),
      check_("object-select-symbolic", 18, PrimaryOf(*this)),
      label_(label) {
  // Without the radio indicator the segment draws as an ordinary button but keeps its group
  // behaviour.
  set_mode(false);
  set_focus_on_click(false);
  set_hexpand(true);
  get_style_context()->add_class("outlined");
  get_style_context()->add_class("theme-segment");
  ApplyTextStyle(label_, text_style::labelLarge);
  content_.set_halign(Gtk::ALIGN_CENTER);
  content_.pack_start(icon_, false, false);
  content_.pack_start(check_, false, false);
  content_.pack_start(label_, false, false);
  add(content_);
  show_all();
  check_.hide();
  get_accessible()->set_name(label);
}

void ThemeSegment::ShowSelection() {
  const bool selected = get_active();
  icon_.set_visible(!selected);
  check_.set_visible(selected);
}

SettingsScreen::SettingsScreen(std::function<void(ThemeMode)> onThemeModeChanged)
    : onThemeModeChanged_(std::move(onThemeModeChanged)),
      backIcon_("go-previous-symbolic", 16, PrimaryOf(*this)) {
  set_name("settings-screen");

  // The top bar: the back control, then the title.
  topBar_.set_size_request(-1, kTopBarHeight);
  back_.add(backIcon_);
  back_.set_relief(Gtk::RELIEF_NONE);
  back_.set_focus_on_click(false);
  back_.set_size_request(48, 48);
  back_.set_tooltip_text("Volver");
  back_.get_accessible()->set_name("Volver");
  back_.set_valign(Gtk::ALIGN_CENTER);
  back_.set_margin_start(4);
  back_.signal_clicked().connect([this] {
    if (PageNavigator* navigator = PageNavigator::of(*this))
      navigator->pop();
  });
  ApplyTextStyle(title_, text_style::titleLarge);
  title_.set_margin_start(8);
  topBar_.pack_start(back_, false, false);
  topBar_.pack_start(title_, false, false);
  pack_start(topBar_, false, false);

  // The column, centred in what is left of the page.
  column_.set_valign(Gtk::ALIGN_CENTER);
  column_.set_border_width(20);
  ApplyTextStyle(heading_, text_style::titleLarge);
  heading_.set_xalign(0);
  ApplyTextStyle(explanation_, text_style::bodyMedium);
  explanation_.set_xalign(0);
  explanation_.set_line_wrap(true);
  explanation_.set_margin_top(8);
  segments_.set_margin_top(20);
  segments_.set_homogeneous(true);
  segments_.get_style_context()->add_class("linked");
  // Turning one segment on now turns the other off, so a single click raises toggled on both.
  dark_.join_group(light_);
  segments_.pack_start(light_, true, true);
  segments_.pack_start(dark_, true, true);
  for (ThemeSegment* segment : {&light_, &dark_})
    segment->signal_toggled().connect([this, segment] { Picked(*segment); });
  column_.pack_start(heading_, false, false);
  column_.pack_start(explanation_, false, false);
  column_.pack_start(segments_, false, false);
  pack_start(column_, true, true);
  show_all();
  // Must follow show_all(), which makes the icon and the check mark of both segments visible at
  // once.
  update();
}

void SettingsScreen::on_map() {
  ScreenPage::on_map();
  update();
}

void SettingsScreen::update() {
  updating_ = true;
  (ThemeOf(*this).brightness == Brightness::dark ? dark_ : light_).set_active(true);
  // Called directly because set_active(true) on a segment that is already active raises no toggled
  // signal.
  light_.ShowSelection();
  dark_.ShowSelection();
  updating_ = false;
}

void SettingsScreen::Picked(ThemeSegment& segment) {
  // Runs before the early return so that the segment turning off gets its icon back: picking dark
  // over light calls this twice but reports only ThemeMode::dark.
  segment.ShowSelection();
  // Only the segment turning on reports, and never while the page itself
  // follows the theme.
  if (updating_ || !segment.get_active() || !onThemeModeChanged_)
    return;
  onThemeModeChanged_(segment.mode());
}

}  // namespace tarnivex::client
