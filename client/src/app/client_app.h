// The root of the client's interface: the stored light or dark theme, the
// window frame around a navigator whose root page is the _RootScreen, and
// the settings page pushed over it.
#pragma once

#include <gtkmm/box.h>

#include <memory>
#include <string>

#include "app/root_screen.h"
#include "async/task.h"
#include "async/task_scope.h"
#include "config/preferences_store.h"
#include "ui/app_theme.h"
#include "ui/confirm_dialog.h"
#include "ui/page_navigator.h"
#include "ui/screen_controller.h"
#include "ui/url_opener.h"
#include "ui/window_frame.h"
#include "window_controls.h"

namespace tarnivex::client {

class TarnivexClientApp : public Gtk::Box {
 public:
  // The preferences were loaded completely at startup, so the stored theme
  // is read at once. Everything passed in must outlive the app.
  TarnivexClientApp(ScreenController& controller, PreferencesStore& preferences,
                    engine::WindowControls& window, UrlOpener& opener);
  ~TarnivexClientApp() override;

  ThemeMode themeMode() const { return _themeMode; }
  // The application's title, from the environment.
  const std::string& title() const { return title_; }

  // Applies `mode` at once (the colours fade over 200 ms), then stores it.
  // Choosing the mode already shown changes and writes nothing. A failed
  // write leaves the mode applied and fails the task.
  Task<void> _setThemeMode(ThemeMode mode);
  // Pushes a new settings page, also over another one.
  void _openSettings();

  LiveTheme& theme() { return theme_; }
  PageNavigator& navigator() { return *navigator_; }
  DialogHost& dialogs() { return *dialogs_; }
  _RootScreen& rootScreen() { return *root_; }
  _LinuxWindowFrame& frame() { return *frame_; }

 private:
  void BrightnessChanged();

  ScreenController& controller_;
  PreferencesStore& preferences_;
  ThemeMode _themeMode;
  std::string title_;
  LiveTheme theme_;
  _RootScreen* root_ = nullptr;
  std::unique_ptr<PageNavigator> navigator_;
  // Confirmations show over the pages, inside the frame.
  std::unique_ptr<DialogHost> dialogs_;
  std::unique_ptr<_LinuxWindowFrame> frame_;
  // Last, so its tasks go before anything they use.
  TaskScope scope_;
};

}  // namespace tarnivex::client
