// The banner widget in-process on its own X server: reduced motion read
// from the user's GTK settings before start-up and followed live, and frames
// requested only while the banner is on screen.
#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <gtkmm/settings.h>
#include <gtkmm/window.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "ui/brand_widgets.h"

namespace tarnivex::client {
namespace {

using tarnivex::testing::TempDir;
using tarnivex::testing::Xvfb;

// Runs the main loop until `done` holds, for at most five seconds.
bool pumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    if (!g_main_context_iteration(nullptr, FALSE)) {
      g_usleep(1000);
    }
  }
  return true;
}

class SkerrowHeroWidgetTest : public ::testing::Test {
 protected:
  // GTK opens its display once per process, so one server and one settings
  // file serve the whole suite.
  static void SetUpTestSuite() {
    home_ = new TempDir();
    xvfb_ = new Xvfb();
    setenv("HOME", home_->path().c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             "XDG_RUNTIME_DIR"}) {
      std::filesystem::create_directories(*home_ / name);
      std::filesystem::permissions(*home_ / name, std::filesystem::perms::owner_all);
      setenv(name, (*home_ / name).c_str(), 1);
    }
    // The user has switched animations off before the program starts.
    std::filesystem::create_directories(*home_ / "XDG_CONFIG_HOME/gtk-3.0");
    std::ofstream(*home_ / "XDG_CONFIG_HOME/gtk-3.0/settings.ini")
        << "[Settings]\ngtk-enable-animations=false\n";
    const std::string noBus = "unix:path=" + (*home_ / "no-bus");
    setenv("DBUS_SESSION_BUS_ADDRESS", noBus.c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str(), 1);
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GDK_SCALE", "1", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("GDK_GL", "disable", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    Gtk::Main::init_gtkmm_internals();
    // A picture with something in it; its content is the painters' tests'.
    auto picture = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 16, 6);
    auto cr = Cairo::Context::create(picture);
    cr->set_source_rgb(0.2, 0.6, 0.9);
    cr->paint();
    picture->write_to_png(*home_ / "skerrow.png");
  }

  static void TearDownTestSuite() {
    if (GdkDisplay* display = gdk_display_get_default()) {
      gdk_display_close(display);
    }
    delete xvfb_;
    xvfb_ = nullptr;
    delete home_;
    home_ = nullptr;
  }

  void TearDown() override {
    if (window_) {
      window_->hide();
      window_.reset();
    }
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
  }

  SkerrowHero& showHero(const std::string& picture) {
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(120, 40);
    hero_ = Gtk::make_managed<SkerrowHero>(40, picture);
    window_->add(*hero_);
    window_->show_all();
    EXPECT_TRUE(pumpUntil([this] { return hero_->get_mapped(); }));
    return *hero_;
  }

  static std::string picturePath() { return *home_ / "skerrow.png"; }

  static TempDir* home_;
  static Xvfb* xvfb_;
  std::unique_ptr<Gtk::Window> window_;
  SkerrowHero* hero_ = nullptr;
};

TempDir* SkerrowHeroWidgetTest::home_ = nullptr;
Xvfb* SkerrowHeroWidgetTest::xvfb_ = nullptr;

TEST_F(SkerrowHeroWidgetTest, ReducedMotionKeepsThePictureCentredAndFollowsTheSetting) {
  auto settings = Gtk::Settings::get_default();
  ASSERT_FALSE(settings->property_gtk_enable_animations().get_value()) << "settings.ini not read";
  SkerrowHero& hero = showHero(picturePath());
  ASSERT_TRUE(hero.hasPicture());
  EXPECT_FALSE(hero.ticking());
  EXPECT_EQ(hero.drift(), 0);

  // Switched on while the banner is shown: it starts drifting at once.
  settings->property_gtk_enable_animations() = true;
  EXPECT_TRUE(hero.ticking());
  EXPECT_NE(hero.drift(), 0);
  EXPECT_GE(hero.drift(), -3);
  EXPECT_LE(hero.drift(), 3);

  // And off again: back to the centre, no more frames.
  settings->property_gtk_enable_animations() = false;
  EXPECT_FALSE(hero.ticking());
  EXPECT_EQ(hero.drift(), 0);
}

TEST_F(SkerrowHeroWidgetTest, FramesOnlyWhileMapped) {
  Gtk::Settings::get_default()->property_gtk_enable_animations() = true;
  SkerrowHero& hero = showHero(picturePath());
  EXPECT_TRUE(hero.ticking());
  window_->hide();
  ASSERT_TRUE(pumpUntil([&hero] { return !hero.get_mapped(); }));
  EXPECT_FALSE(hero.ticking());
  window_->show();
  ASSERT_TRUE(pumpUntil([&hero] { return hero.get_mapped(); }));
  EXPECT_TRUE(hero.ticking());
}

TEST_F(SkerrowHeroWidgetTest, MissingPictureDrawsNothingAndAsksForNoFrames) {
  Gtk::Settings::get_default()->property_gtk_enable_animations() = true;
  SkerrowHero& hero = showHero(*home_ / "absent.png");
  EXPECT_FALSE(hero.hasPicture());
  EXPECT_FALSE(hero.ticking());
  // Drawing it anyway (as a screenshot would) leaves the surface clear.
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 120, 40);
  gtk_widget_draw(GTK_WIDGET(hero.gobj()), Cairo::Context::create(surface)->cobj());
  surface->flush();
  const unsigned char* data = surface->get_data();
  for (int i = 0; i < surface->get_stride() * surface->get_height(); ++i) {
    ASSERT_EQ(data[i], 0) << "byte " << i;
  }
}

}  // namespace
}  // namespace tarnivex::client
