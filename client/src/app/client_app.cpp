#include "app/client_app.h"

#include "app/theme_preference.h"
#include "config/app_environment.h"
#include "ui/settings_screen.h"

namespace tarnivex::client {

TarnivexClientApp::TarnivexClientApp(ScreenController& controller, PreferencesStore& preferences,
                                     engine::WindowControls& window, UrlOpener& opener)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      controller_(controller),
      preferences_(preferences),
      _themeMode(ReadThemeMode(preferences)),
      title_(WindowTitleFor(controller.environment().name())),
      theme_(_themeMode) {
  set_name("tarnivex-client-app");
  theme_.Attach(*this);
  theme_.setBrightnessChanged([this] { BrightnessChanged(); });

  auto root = std::make_unique<_RootScreen>(controller_, opener, [this] { _openSettings(); });
  root_ = root.get();
  navigator_ = std::make_unique<PageNavigator>(std::move(root));
  dialogs_ = std::make_unique<DialogHost>(*navigator_);
  frame_ = std::make_unique<_LinuxWindowFrame>(
      EnvironmentBadgeFor(controller_.environment().name()), [this] { _openSettings(); },
      *dialogs_, window);
  pack_start(*frame_, true, true);
  show_all();
}

// The navigator (and with it the root screen, which disposes of the
// controller) goes before the frame that holds it. When GTK destroys the
// app with its window, gtkmm has let go of the app's own object already.
TarnivexClientApp::~TarnivexClientApp() {
  if (frame_ && gobj())
    remove(*frame_);
  navigator_.reset();
  dialogs_.reset();
  frame_.reset();
}

Task<void> TarnivexClientApp::_setThemeMode(ThemeMode mode) {
  if (mode == _themeMode)
    co_return;
  _themeMode = mode;
  theme_.SetMode(mode);
  preferences_.setString(kThemePreferenceKey, ThemeModeText(mode));
  co_return;
}

void TarnivexClientApp::_openSettings() {
  if (!navigator_)
    return;
  navigator_->push(std::make_unique<SettingsScreen>(
      [this](ThemeMode mode) { scope_.Spawn(_setThemeMode(mode), "Saving the theme"); }));
}

void TarnivexClientApp::BrightnessChanged() {
  if (!navigator_)
    return;
  // What a page derives from the brightness (the settings page's choice)
  // follows it, half-way through the fade.
  root_->page().update();
  navigator_->updatePages();
}

}  // namespace tarnivex::client
