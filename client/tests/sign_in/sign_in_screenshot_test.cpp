// Screenshots of the page in both themes (sign-in, creation, with a notice,
// busy, with the validators' messages), written to the build tree's test
// artifacts for a person to look at, and probed so that a blank, unthemed
// or misplaced page fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/theme_preference.h"
#include "sign_in_fixture.h"

namespace tarnivex::client {
namespace {

struct Shot {
  const char* name;
  bool creating;
  bool busy;
  const char* notice;
  // Typed, then submitted when `submit`.
  const char* username;
  const char* email;
  const char* password;
  bool submit;
};

class SignInScreenshotTest : public testing::SignInPageTest,
                             public ::testing::WithParamInterface<ThemeMode> {};

TEST_P(SignInScreenshotTest, PageInEachState) {
  const ThemeMode mode = GetParam();
  const BrandPalette& palette =
      mode == ThemeMode::light ? BrandPalette::light() : BrandPalette::dark();
  SignInScreen& page = Show(mode, 360, 760);
  ASSERT_TRUE(testing::RunUntil([&] { return page.hero().hasImages(); }));
  std::filesystem::create_directories(TARNIVEX_TEST_ARTIFACTS_DIR);

  for (const Shot& shot :
       {Shot{"sign-in", false, false, nullptr, "", "", "", false},
        Shot{"creation", true, false, nullptr, "", "", "", false},
        Shot{"notice", false, false,
             "No se pudo conectar con Tarnivex. Comprueba internet e inténtalo de nuevo.", "", "",
             "", false},
        Shot{"busy", true, true, nullptr, "ana_1", "", "correct horse", false},
        Shot{"errors", true, false, nullptr, "a-b", "ana@example", "short", true}}) {
    SCOPED_TRACE(shot.name);
    controller_.registrationModeState = shot.creating;
    controller_.busyState = shot.busy;
    controller_.noticeState = shot.notice ? std::optional<std::string>(shot.notice) : std::nullopt;
    controller_.Notify();
    page.usernameField().entry().set_text(shot.username);
    page.emailField().entry().set_text(shot.email);
    page.passwordField().entry().set_text(shot.password);
    if (shot.submit)
      Click(page.mainButton());
    Settle();

    const int width = page.get_allocated_width();
    const int height = page.get_allocated_height();
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
    auto cr = Cairo::Context::create(surface);
    gtk_widget_draw(GTK_WIDGET(page.gobj()), cr->cobj());
    surface->flush();
    surface->write_to_png(std::string(TARNIVEX_TEST_ARTIFACTS_DIR) + "/" + shot.name + "-" +
                          ThemeModeText(mode) + ".png");

    // The page's background at its top corners; the column 20 in from the
    // sides, the scene filling its width.
    EXPECT_EQ(testing::pixelAt(surface, 2, 2), palette.background.toArgb());
    EXPECT_EQ(testing::pixelAt(surface, width - 3, 2), palette.background.toArgb());
    int x = 0;
    int y = 0;
    page.hero().translate_coordinates(page, 0, 0, x, y);
    EXPECT_EQ(x, 20);
    EXPECT_EQ(y, 8 + 4);
    EXPECT_EQ(page.hero().get_allocated_width(), width - 40);

    // The main button in the accent when it can be pressed, the field's fill
    // inside the user-name field.
    _SignInMainButton& main = page.mainButton();
    main.translate_coordinates(page, 0, 0, x, y);
    const std::uint32_t buttonMiddle =
        testing::pixelAt(surface, x + 12, y + main.get_allocated_height() / 2);
    if (shot.busy) {
      EXPECT_NE(buttonMiddle, palette.accent.toArgb());
    } else {
      EXPECT_EQ(buttonMiddle, palette.accent.toArgb());
    }
    EXPECT_GE(main.get_allocated_height(), 54);
    Gtk::Widget& field = page.usernameField().decoration();
    field.translate_coordinates(page, 0, 0, x, y);
    EXPECT_EQ(testing::pixelAt(surface, x + field.get_allocated_width() - 8, y + 8),
              palette.surfaceMuted.toArgb());
  }
}

class SignInLayoutTest : public testing::SignInPageTest {};

TEST_F(SignInLayoutTest, ColumnStopsAt440AndStaysCentred) {
  SignInScreen& page = Show(ThemeMode::dark, 600, 700);
  ASSERT_TRUE(testing::RunUntil([&] { return page.hero().hasImages(); }));
  int x = 0;
  int y = 0;
  page.column().translate_coordinates(page, 0, 0, x, y);
  EXPECT_EQ(page.column().get_allocated_width(), 440);
  EXPECT_EQ(x, (page.get_allocated_width() - 440) / 2);
  EXPECT_EQ(y, 8);
  // The form 18 in from the column on each side.
  page.mainButton().translate_coordinates(page.column(), 0, 0, x, y);
  EXPECT_EQ(x, 18);
  EXPECT_EQ(page.mainButton().get_allocated_width(), 440 - 36);
}

INSTANTIATE_TEST_SUITE_P(Themes, SignInScreenshotTest,
                         ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return ThemeModeText(info.param); });

}  // namespace
}  // namespace tarnivex::client
