// What the shell's tests share: a controller whose state the test scripts
// and whose calls it counts, the main loop pumped within a bound, and one
// private X server for the whole suite with animations off, so that page
// slides and fades never wait on the clock.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client_resources.h"
#include "support/gtk_test_display.h"
#include "ui/fonts.h"
#include "ui/screen_controller.h"

namespace tarnivex::client {

class ScriptedController : public ScreenController {
 public:
  bool initializedState = false;
  bool signedInState = false;
  std::string environment = "pilot";
  int initializeCalls = 0;
  int refreshCalls = 0;
  int disposeCalls = 0;

  bool initialized() const override { return initializedState; }
  bool isSignedIn() const override { return signedInState; }
  std::string environmentName() const override { return environment; }
  ListenerId addListener(Listener listener) override {
    listeners_[++lastId_] = std::move(listener);
    return lastId_;
  }
  void removeListener(ListenerId id) override { listeners_.erase(id); }
  void initialize() override { ++initializeCalls; }
  void refreshAccountState() override { ++refreshCalls; }
  void dispose() override {
    ++disposeCalls;
    listeners_.clear();
  }

  // Sets the state and tells the listeners, as the controller does.
  void Set(bool initialized, bool signedIn) {
    initializedState = initialized;
    signedInState = signedIn;
    Notify();
  }
  void Notify() {
    auto listeners = listeners_;
    for (auto& [id, listener] : listeners)
      listener();
  }
  std::size_t listenerCount() const { return listeners_.size(); }

 private:
  std::map<ListenerId, Listener> listeners_;
  ListenerId lastId_ = 0;
};

// Runs the main loop until `done` holds, for at most five seconds.
inline bool PumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(1000);
  }
  return true;
}

// Runs whatever is pending now, without waiting for more.
inline void PumpPending() {
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

class ShellDisplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (display_)
      return;
    // GTK opens its display once per process: one server for every suite.
    display_ = new tarnivex::testing::GtkTestDisplay("gtk-enable-animations=false\n");
    ASSERT_TRUE(display_->ready());
    Gtk::Main::init_gtkmm_internals();
    EnsureClientResources();
    ASSERT_TRUE(LoadClientFonts(TARNIVEX_CLIENT_FONTS_DIR));
  }

  static const tarnivex::testing::GtkTestDisplay& display() { return *display_; }

 private:
  // Kept until exit: closing and reopening GTK's display is not supported.
  static inline tarnivex::testing::GtkTestDisplay* display_ = nullptr;
};

}  // namespace tarnivex::client
