// The scene widget in-process on its own X server: its proportions and
// accessible label, the frame at t = 0 under reduced motion, frames asked
// for only while it is on screen and animations are on, and an empty box
// when a picture is missing.
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/main.h>
#include <gtkmm/settings.h>
#include <gtkmm/window.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support/gtk_test_display.h"
#include "support/main_loop_wait.h"
#include "ui/animated_login_hero.h"

namespace tarnivex::client {
namespace {

using tarnivex::testing::GtkTestDisplay;
using tarnivex::testing::RunFor;
using tarnivex::testing::RunPending;
using tarnivex::testing::RunUntil;

void writeFlat(const std::filesystem::path& path, int width, int height, double red) {
  auto picture = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  auto cr = Cairo::Context::create(picture);
  cr->set_source_rgb(red, 0.3, 0.5);
  cr->paint();
  picture->write_to_png(path.string());
}

Cairo::RefPtr<Cairo::ImageSurface> drawWidget(Gtk::Widget& widget) {
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, widget.get_allocated_width(),
                                             widget.get_allocated_height());
  gtk_widget_draw(widget.gobj(), Cairo::Context::create(surface)->cobj());
  surface->flush();
  return surface;
}

bool samePixels(const Cairo::RefPtr<Cairo::ImageSurface>& a,
                const Cairo::RefPtr<Cairo::ImageSurface>& b) {
  if (a->get_width() != b->get_width() || a->get_height() != b->get_height())
    return false;
  for (int y = 0; y < a->get_height(); ++y) {
    if (std::memcmp(a->get_data() + y * a->get_stride(), b->get_data() + y * b->get_stride(),
                    static_cast<std::size_t>(a->get_width()) * 4) != 0) {
      return false;
    }
  }
  return true;
}

// Cairo 1.16 loses 32 bytes now and then when a picture of the scene's
// size goes from memory to an X window (a plain DrawingArea painting a
// 320 × 200 image surface shows it as well, without any code of ours). So
// while a test window is on screen, leak checking is off; the scene's own
// painting is checked for leaks by the painter's tests on image surfaces,
// and everything else the sanitizers watch stays on here.
void pauseLeakChecks() {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
}

void resumeLeakChecks() {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
}

class LoginSceneWidgetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GTK opens its display once per process and keeps the user's settings
    // folder it first saw, so this server and home stay until the process
    // ends: a suite that runs after this one in the same process then finds
    // a display whose settings still say what the settings file said.
    static GtkTestDisplay display("gtk-enable-animations=false\n");
    display_ = &display;
    ASSERT_TRUE(display_->ready());
    Gtk::Main::init_gtkmm_internals();
    // Flat pictures are enough here; what the scene makes of them is the
    // painter's tests'. The atlas differs from the background so the
    // sprite shows.
    const std::filesystem::path dir = display_->home() / "scene";
    std::filesystem::create_directories(dir);
    writeFlat(dir / "background.png", 320, 200, 0.1);
    writeFlat(dir / "idle-atlas.png", 600, 315, 0.9);
    for (const char* mask : {"aurora-mask.png", "reflection-mask.png", "edge-mask.png"}) {
      writeFlat(dir / mask, 320, 200, 0);
    }
  }

  void SetUp() override {
    pauseLeakChecks();
    // Each case states the setting it starts from.
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
  }

  void TearDown() override {
    if (window_) {
      window_->hide();
      window_.reset();
    }
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
    // Whatever the main loop still has to do with the closed window.
    RunPending();
    resumeLeakChecks();
  }

  AnimatedLoginHero& showHero(const std::string& directory) {
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(320, 200);
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    hero_ = Gtk::make_managed<AnimatedLoginHero>(directory);
    box->pack_start(*hero_, Gtk::PACK_SHRINK);
    window_->add(*box);
    window_->show_all();
    EXPECT_TRUE(RunUntil([this] { return hero_->get_mapped(); }));
    RunPending();
    return *hero_;
  }

  static std::string sceneDir() { return display_->home() / "scene/"; }

  static GtkTestDisplay* display_;
  std::unique_ptr<Gtk::Window> window_;
  AnimatedLoginHero* hero_ = nullptr;
};

GtkTestDisplay* LoginSceneWidgetTest::display_ = nullptr;

TEST_F(LoginSceneWidgetTest, ProportionsAndAccessibleImage) {
  AnimatedLoginHero& hero = showHero(sceneDir());
  int minimum = 0;
  int natural = 0;
  hero.get_preferred_height_for_width(400, minimum, natural);
  EXPECT_EQ(natural, 250);
  hero.get_preferred_height_for_width(640, minimum, natural);
  EXPECT_EQ(natural, 400);
  EXPECT_EQ(hero.get_allocated_height(), 200);

  auto accessible = hero.get_accessible();
  ASSERT_TRUE(accessible);
  EXPECT_EQ(accessible->get_role(), Atk::ROLE_IMAGE);
  EXPECT_EQ(accessible->get_name(), "Esquerro respirando bajo la aurora boreal");
}

TEST_F(LoginSceneWidgetTest, ReducedMotionShowsTheFirstFrameAndFollowsTheSetting) {
  auto settings = Gtk::Settings::get_default();
  AnimatedLoginHero& hero = showHero(sceneDir());
  ASSERT_TRUE(RunUntil([&hero] { return hero.hasImages(); }));
  EXPECT_FALSE(hero.ticking());
  EXPECT_EQ(hero.sceneTime(), 0);

  // The frame at t = 0, and the same a second later.
  const auto first = drawWidget(hero);
  auto expected =
      Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, first->get_width(), first->get_height());
  _LoginScenePainter(LoginSceneImages::load(sceneDir()), 0)
      .paint(Cairo::Context::create(expected), first->get_width(), first->get_height());
  expected->flush();
  // The flat fixtures paint the whole box opaque.
  EXPECT_EQ(reinterpret_cast<const std::uint32_t*>(first->get_data())[0] >> 24, 0xFFU);
  EXPECT_TRUE(samePixels(first, expected));
  RunFor(std::chrono::seconds(1));
  EXPECT_TRUE(samePixels(drawWidget(hero), first));

  // Animations on while shown: the clock runs from the next frame.
  settings->property_gtk_enable_animations() = true;
  EXPECT_TRUE(hero.ticking());
  drawWidget(hero);
  ASSERT_TRUE(RunUntil([&hero] { return hero.sceneTime() > 0.05; }));

  // Off again: back to t = 0, no more frames.
  settings->property_gtk_enable_animations() = false;
  EXPECT_FALSE(hero.ticking());
  EXPECT_EQ(hero.sceneTime(), 0);
  EXPECT_TRUE(samePixels(drawWidget(hero), first));
}

TEST_F(LoginSceneWidgetTest, FramesOnlyWhileMapped) {
  Gtk::Settings::get_default()->property_gtk_enable_animations() = true;
  AnimatedLoginHero& hero = showHero(sceneDir());
  ASSERT_TRUE(RunUntil([&hero] { return hero.hasImages(); }));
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
TEST_F(LoginSceneWidgetTest, NoFramesWhileTheWindowIsIconifiedOrWithdrawn) {
  Gtk::Settings::get_default()->property_gtk_enable_animations() = true;
  AnimatedLoginHero& hero = showHero(sceneDir());
  ASSERT_TRUE(RunUntil([&hero] { return hero.hasImages(); }));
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

TEST_F(LoginSceneWidgetTest, MissingPictureLeavesAnEmptyBoxAndAsksForNoFrames) {
  Gtk::Settings::get_default()->property_gtk_enable_animations() = true;
  const std::filesystem::path partial = display_->home() / "partial";
  std::filesystem::create_directories(partial);
  for (const char* name :
       {"background.png", "idle-atlas.png", "aurora-mask.png", "edge-mask.png"}) {
    std::filesystem::copy_file(std::filesystem::path(display_->home() / "scene") / name,
                               partial / name, std::filesystem::copy_options::overwrite_existing);
  }
  AnimatedLoginHero& hero = showHero(partial.string() + "/");
  EXPECT_FALSE(hero.hasImages());
  EXPECT_FALSE(hero.ticking());
  EXPECT_EQ(hero.get_allocated_height(), 200);
  const auto frame = drawWidget(hero);
  for (int y = 0; y < frame->get_height(); ++y) {
    const unsigned char* row = frame->get_data() + y * frame->get_stride();
    for (int x = 0; x < frame->get_width() * 4; ++x)
      ASSERT_EQ(row[x], 0) << "row " << y;
  }
}

}  // namespace
}  // namespace tarnivex::client
