// What the page tests share: the main loop run as every suite runs it, and
// one private X server for the whole program with animations off, so that
// page slides and fades never wait on the clock. The client's fonts and
// artwork are loaded, as the startup does.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "client_resources.h"
#include "support/gtk_test_display.h"
#include "support/main_loop_wait.h"
#include "ui/fonts.h"

namespace tarnivex::client::testing {

// The shared ways to run the main loop, as testing::RunUntil and
// testing::RunPending from the page tests.
using ::tarnivex::testing::RunPending;
using ::tarnivex::testing::RunUntil;

class PageDisplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (display_)
      return;
    // GTK opens its display once per process: one server for every suite.
    display_ = new ::tarnivex::testing::GtkTestDisplay("gtk-enable-animations=false\n");
    // One display serves every suite of the program, so it stays open to
    // the end; its X server must not outlive the test program.
    std::atexit([] { display_->StopServer(); });
    ASSERT_TRUE(display_->ready());
    Gtk::Main::init_gtkmm_internals();
    EnsureClientResources();
    ASSERT_TRUE(LoadClientFonts(TARNIVEX_CLIENT_FONTS_DIR));
  }

  static const ::tarnivex::testing::GtkTestDisplay& display() { return *display_; }

 private:
  // Kept until exit: closing and reopening GTK's display is not supported.
  static inline ::tarnivex::testing::GtkTestDisplay* display_ = nullptr;
};

}  // namespace tarnivex::client::testing
