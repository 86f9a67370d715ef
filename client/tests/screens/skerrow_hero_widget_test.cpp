// The banner widget in-process on its own X server: reduced motion read
// from the user's GTK settings before start-up and followed live, and frames
// requested only while the banner is on screen.
#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <gtkmm/settings.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "support/gtk_test_display.h"
#include "support/main_loop_wait.h"
#include "ui/brand_widgets.h"

namespace tarnivex::client {
namespace {

using tarnivex::testing::GtkTestDisplay;
using tarnivex::testing::RunUntil;

class SkerrowHeroWidgetTest : public ::testing::Test {
 protected:
  // GTK opens its display once per process, so one server and one settings
  // file serve the whole suite.
  static void SetUpTestSuite() {
    // The user has switched animations off before the program starts.
    display_ = new GtkTestDisplay("gtk-enable-animations=false\n");
    ASSERT_TRUE(display_->ready());
    Gtk::Main::init_gtkmm_internals();
    // A picture with something in it; its content is the painters' tests'.
    auto picture = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 16, 6);
    auto cr = Cairo::Context::create(picture);
    cr->set_source_rgb(0.2, 0.6, 0.9);
    cr->paint();
    picture->write_to_png(display_->home() / "skerrow.png");
  }

  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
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
    EXPECT_TRUE(RunUntil([this] { return hero_->get_mapped(); }));
    return *hero_;
  }

  static std::string picturePath() { return display_->home() / "skerrow.png"; }

  static GtkTestDisplay* display_;
  std::unique_ptr<Gtk::Window> window_;
  SkerrowHero* hero_ = nullptr;
};

GtkTestDisplay* SkerrowHeroWidgetTest::display_ = nullptr;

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
  ASSERT_TRUE(RunUntil([&hero] { return !hero.get_mapped(); }));
  EXPECT_FALSE(hero.ticking());
  window_->show();
  ASSERT_TRUE(RunUntil([&hero] { return hero.get_mapped(); }));
  EXPECT_TRUE(hero.ticking());
}

// The window manager's word that the window is iconified or withdrawn
// (delivered here as the display would: there is no window manager on the
// test's server) stops the frames until the window is back.
TEST_F(SkerrowHeroWidgetTest, NoFramesWhileTheWindowIsIconifiedOrWithdrawn) {
  Gtk::Settings::get_default()->property_gtk_enable_animations() = true;
  SkerrowHero& hero = showHero(picturePath());
  ASSERT_TRUE(hero.ticking());
  auto windowState = [this](GdkWindowState state) {
    ::tarnivex::testing::DeliverWindowState(GTK_WIDGET(window_->gobj()), state);
  };
  for (GdkWindowState hidden : {GDK_WINDOW_STATE_ICONIFIED, GDK_WINDOW_STATE_WITHDRAWN}) {
    SCOPED_TRACE(hidden);
    windowState(hidden);
    EXPECT_FALSE(hero.ticking());
    windowState(GdkWindowState(0));
    EXPECT_TRUE(hero.ticking());
  }
}

TEST_F(SkerrowHeroWidgetTest, MissingPictureDrawsNothingAndAsksForNoFrames) {
  Gtk::Settings::get_default()->property_gtk_enable_animations() = true;
  SkerrowHero& hero = showHero(display_->home() / "absent.png");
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
