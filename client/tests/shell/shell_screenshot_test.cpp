// Screenshots of the whole window in both themes (the loading page, the
// frame around the login scene, the home page's banner), written to the
// build tree's test artifacts for a person to look at, and probed for the
// palette's colours so that a blank or unthemed window fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/client_app.h"
#include "app/theme_preference.h"
#include "client_test_support/page_test_support.h"
#include "client_test_support/scripted_controller.h"
#include "support/temp_dir.h"
#include "surface_probe.h"
#include "ui/customer_home_screen.h"
#include "ui/sign_in_screen.h"

namespace tarnivex::client {
namespace {

class NoControls : public engine::WindowControls {
 public:
  explicit NoControls(GtkWindow* window) : window_(window) {}
  GtkWindow* CurrentWindow() override { return window_; }
  void Minimize() override {}
  void Close() override {}
  void SetTitleBarHidden(bool) override {}
  void SetMinimumSize(engine::WindowSize) override {}
  void SetMaximumSize(engine::WindowSize) override {}
  engine::WindowSize Size() override { return {}; }
  void Resize(engine::WindowSize) override {}
  void StartMoveDrag(int, int, int, guint32) override {}
  void StartResizeDrag(GdkWindowEdge, int, int, int, guint32) override {}

 private:
  GtkWindow* window_;
};

struct Shot {
  const char* name;
  bool initialized;
  bool signedIn;
};

class ShellScreenshotTest : public testing::PageDisplayTest,
                            public ::testing::WithParamInterface<ThemeMode> {};

TEST_P(ShellScreenshotTest, PagesInTheirFrame) {
  const ThemeMode mode = GetParam();
  const BrandPalette& palette =
      mode == ThemeMode::light ? BrandPalette::light() : BrandPalette::dark();
  const std::string modeName = ThemeModeText(mode);
  tarnivex::testing::TempDir dir;
  auto preferences = PreferencesStore::OpenAt(dir / "preferences.ini");
  preferences->setString(kThemePreferenceKey, modeName);
  testing::ScriptedController controller;
  Gtk::Window window;
  window.set_default_size(360, 690);
  NoControls controls(window.gobj());
  testing::RecordingUrlOpener opener;
  TarnivexClientApp app(controller, *preferences, controls, opener);
  window.add(app);
  window.show_all();
  ASSERT_TRUE(testing::RunUntil([&] { return app.get_mapped(); }));
  std::filesystem::create_directories(TARNIVEX_TEST_ARTIFACTS_DIR);

  for (const Shot& shot :
       {Shot{"loading", false, false}, Shot{"sign-in", true, false}, Shot{"home", true, true}}) {
    SCOPED_TRACE(shot.name);
    controller.Set(shot.initialized, shot.signedIn);
    if (auto* signIn = dynamic_cast<SignInScreen*>(&app.rootScreen().page())) {
      ASSERT_TRUE(testing::RunUntil([&] { return signIn->hero().hasImages(); }));
    }
    if (auto* home = dynamic_cast<CustomerHomeScreen*>(&app.rootScreen().page())) {
      ASSERT_TRUE(testing::RunUntil([&] { return home->banner().hasPicture(); }));
    }
    testing::RunPending();
    ASSERT_EQ(app.get_allocated_width(), 360);
    ASSERT_EQ(app.get_allocated_height(), 690);

    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 360, 690);
    auto cr = Cairo::Context::create(surface);
    gtk_widget_draw(GTK_WIDGET(app.gobj()), cr->cobj());
    surface->flush();
    surface->write_to_png(std::string(TARNIVEX_TEST_ARTIFACTS_DIR) + "/" + shot.name + "-" +
                          modeName + ".png");

    const std::uint32_t background = palette.background.toArgb();
    // The title bar and the page share the background; below the scene,
    // the loading and sign-in pages leave the bottom corner empty.
    EXPECT_EQ(testing::pixelAt(surface, 150, 3), background);
    if (std::string(shot.name) != "home") {
      EXPECT_EQ(testing::pixelAt(surface, 2, 686), background);
    }
    // The logo is drawn in the title bar, and the badge in the accent.
    int logoInk = 0;
    for (int y = 1; y < 49; ++y)
      for (int x = 8; x < 180; ++x)
        logoInk += testing::pixelAt(surface, x, y) != background;
    EXPECT_GT(logoInk, 300);
    int badge = 0;
    for (int y = 10; y < 40; ++y)
      for (int x = 180; x < 260; ++x)
        badge += testing::pixelAt(surface, x, y) == palette.accent.toArgb();
    EXPECT_GT(badge, 10);

    // What the page itself shows.
    int pageInk = 0;
    for (int y = 60; y < 400; ++y)
      for (int x = 0; x < 360; ++x)
        pageInk += testing::pixelAt(surface, x, y) != background;
    if (std::string(shot.name) == "loading") {
      // The spinner in the page's centre, in the accent.
      int spinner = 0;
      for (int y = 330; y < 400; ++y)
        for (int x = 140; x < 220; ++x)
          spinner += testing::pixelAt(surface, x, y) != background;
      EXPECT_GT(spinner, 20);
    } else {
      // The scene or the banner fill a large part of the page.
      EXPECT_GT(pageInk, 20000);
    }
  }

  // The settings page over the home page.
  app._openSettings();
  testing::RunPending();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 360, 690);
  gtk_widget_draw(GTK_WIDGET(app.gobj()), Cairo::Context::create(surface)->cobj());
  surface->flush();
  surface->write_to_png(std::string(TARNIVEX_TEST_ARTIFACTS_DIR) + "/settings-" + modeName +
                        ".png");
  EXPECT_EQ(testing::pixelAt(surface, 180, 660), palette.background.toArgb());
  // The segments' outline, in the palette's outline colour.
  int outline = 0;
  for (int y = 200; y < 500; ++y)
    for (int x = 0; x < 360; ++x)
      outline += testing::pixelAt(surface, x, y) == palette.outline.toArgb();
  EXPECT_GT(outline, 100);
}

INSTANTIATE_TEST_SUITE_P(Themes, ShellScreenshotTest,
                         ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return ThemeModeText(info.param); });

}  // namespace
}  // namespace tarnivex::client
