// The shell's rules as tables: the stored theme, the root page, the window
// buttons' icon colours, the resize zones, the foreground rule and the
// stylesheet each theme generates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/root_screen.h"
#include "app/theme_preference.h"
#include "support/temp_dir.h"
#include "ui/app_lifecycle.h"
#include "ui/app_theme.h"
#include "ui/window_frame.h"

namespace tarnivex::client {
namespace {

using ::testing::HasSubstr;

// The stored text must equal "light" character for character: "Light" with a capital and "light "
// with a trailing space both give dark, as do an empty value, unrelated text and nothing stored at
// all. Dark is therefore the answer for every row but one.
TEST(ThemePreferenceTest, OnlyExactlyLightGivesLight) {
  tarnivex::testing::TempDir dir;
  struct Case {
    const char* stored;  // null: nothing stored
    ThemeMode mode;
  };
  const Case cases[] = {
      {nullptr, ThemeMode::dark},  {"dark", ThemeMode::dark},   {"Light", ThemeMode::dark},
      {"light ", ThemeMode::dark}, {"light", ThemeMode::light}, {"{\"x\":1}", ThemeMode::dark},
      {"", ThemeMode::dark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(nothing)");
    auto store = PreferencesStore::OpenAt(dir / "preferences.ini");
    // The null row skips the write, so its read goes through a store opened on a path where no
    // file exists yet.
    if (c.stored)
      store->setString(kThemePreferenceKey, c.stored);
    EXPECT_EQ(ReadThemeMode(*store), c.mode);
    // And as read back from the file by the next start.
    EXPECT_EQ(ReadThemeMode(*PreferencesStore::OpenAt(dir / "preferences.ini")), c.mode);
    // Each row reuses the same path. Removing the file here keeps a row that stores nothing from
    // reading the value of the row before it, wherever it stands in the table.
    std::filesystem::remove(dir / "preferences.ini");
  }
  EXPECT_EQ(ThemeModeText(ThemeMode::light), "light");
  EXPECT_EQ(ThemeModeText(ThemeMode::dark), "dark");
}

// The temporary stream is closed at the end of its statement, so the bytes are on disk before the
// store opens them. OpenAt has to hand back a usable store even for this content, because the
// result is dereferenced at once.
TEST(ThemePreferenceTest, AnUnreadableFileGivesDark) {
  tarnivex::testing::TempDir dir;
  std::ofstream(dir / "preferences.ini") << "\x01\x02 not a key file [";
  EXPECT_EQ(ReadThemeMode(*PreferencesStore::OpenAt(dir / "preferences.ini")), ThemeMode::dark);
}

// The first argument decides alone while it is false: with or without a session the page is
// loading. Only once it is true does the second argument choose between sign-in and home.
TEST(RootPageTest, LoadingUntilInitialisedThenBySession) {
  EXPECT_EQ(RootPageFor(false, false), RootPage::loading);
  EXPECT_EQ(RootPageFor(false, true), RootPage::loading);
  EXPECT_EQ(RootPageFor(true, false), RootPage::signIn);
  EXPECT_EQ(RootPageFor(true, true), RootPage::home);
}

// The eight rows are all the combinations of the three flags. Hover is asked first, and
// destructive matters only under it; keyboard focus counts only without hover. So a destructive
// button that is merely focused gets the plain outline colour, and one left alone gets textMuted
// like any other.
TEST(WindowButtonColourTest, FirstMatchingStateWins) {
  // The destructive hover colour is one constant shared by both palettes, while the other three
  // colours come from the palette passed in.
  for (const BrandPalette* palette : {&BrandPalette::light(), &BrandPalette::dark()}) {
    struct Case {
      bool hovered, destructive, keyboardFocused;
      Rgba expected;
    };
    const Case cases[] = {
        {true, true, true, kDestructiveHover},    {true, true, false, kDestructiveHover},
        {true, false, true, palette->accent},     {true, false, false, palette->accent},
        {false, true, true, palette->outline},    {false, false, true, palette->outline},
        {false, true, false, palette->textMuted}, {false, false, false, palette->textMuted},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.hovered << c.destructive << c.keyboardFocused);
      EXPECT_EQ(WindowButtonIconColour(*palette, c.hovered, c.destructive, c.keyboardFocused),
                c.expected);
    }
  }
  EXPECT_EQ(kDestructiveHover.toArgb(), 0xFFFF5877u);
}

// An edge is 8 deep, or half the frame's side where that is less, and the corners take their
// squares out of the edges so the zones do not overlap. At 360 × 690 the north zone is 360 − 2 × 8
// = 344 wide and the west zone 690 − 2 × 8 = 674 high.
TEST(ResizeZoneTest, EightZonesEightDeepAtMostHalf) {
  auto rect = [](GdkWindowEdge edge, int w, int h) {
    const Gdk::Rectangle r = _LinuxWindowFrame::ZoneRectangle(edge, w, h);
    return std::array<int, 4>{r.get_x(), r.get_y(), r.get_width(), r.get_height()};
  };
  using A = std::array<int, 4>;
  EXPECT_EQ(rect(GDK_WINDOW_EDGE_NORTH_WEST, 360, 690), (A{0, 0, 8, 8}));
  EXPECT_EQ(rect(GDK_WINDOW_EDGE_NORTH, 360, 690), (A{8, 0, 344, 8}));
  EXPECT_EQ(rect(GDK_WINDOW_EDGE_NORTH_EAST, 360, 690), (A{352, 0, 8, 8}));
  EXPECT_EQ(rect(GDK_WINDOW_EDGE_WEST, 360, 690), (A{0, 8, 8, 674}));
  EXPECT_EQ(rect(GDK_WINDOW_EDGE_EAST, 360, 690), (A{352, 8, 8, 674}));
  EXPECT_EQ(rect(GDK_WINDOW_EDGE_SOUTH_WEST, 360, 690), (A{0, 682, 8, 8}));
  EXPECT_EQ(rect(GDK_WINDOW_EDGE_SOUTH, 360, 690), (A{8, 682, 344, 8}));
  EXPECT_EQ(rect(GDK_WINDOW_EDGE_SOUTH_EAST, 360, 690), (A{352, 682, 8, 8}));
  // A frame narrower than two edges: each side takes half, the middle none.
  EXPECT_EQ(rect(GDK_WINDOW_EDGE_WEST, 10, 6), (A{0, 3, 5, 0}));
  // Half of 10 × 6 is 5 × 3, so this corner starts at (10 − 5, 6 − 3) = (5, 3).
  EXPECT_EQ(rect(GDK_WINDOW_EDGE_SOUTH_EAST, 10, 6), (A{5, 3, 5, 3}));
  // The width left between the corners is 10 − 2 × 5 = 0: the zone becomes empty and never
  // negative.
  EXPECT_EQ(rect(GDK_WINDOW_EDGE_NORTH, 10, 6), (A{5, 0, 0, 3}));
}

// The window counts as in front when it is active and not iconified, and a resume is reported on
// the change from not in front to in front, except for the first time. Repeating the same state
// reports nothing.
TEST(ForegroundTrackerTest, OnlyAReturnCounts) {
  ForegroundTracker tracker;
  struct Step {
    bool active, iconified, resumed;
  };
  const Step steps[] = {
      {false, false, false},  // shown, not yet active
      {true, false, false},   // first activation: not a resume
      {true, false, false},   // no change
      {false, false, false},  // another window took the focus
      {true, false, true},    // back
      {true, true, false},    // iconified while still active
      {true, false, true},    // restored
      {false, true, false},   // iconified and inactive
      {false, false, false},  // restored but not active yet
      {true, false, true},    // active again
  };
  // One tracker runs through all the steps, so the rows are a sequence: reordering or dropping one
  // changes what the later ones should give.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tracker.Update(steps[i].active, steps[i].iconified), steps[i].resumed);
  }
}

TEST(ThemeTest, BuildsBothThemesFromTheirPalettes) {
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    const AppTheme theme = ThemeFor(mode);
    const BrandPalette& palette =
        mode == ThemeMode::light ? BrandPalette::light() : BrandPalette::dark();
    EXPECT_EQ(theme.brightness, mode == ThemeMode::light ? Brightness::light : Brightness::dark);
    EXPECT_EQ(theme.palette, palette);
    // The palette rides along, so BrandPalette::of finds it.
    EXPECT_EQ(BrandPalette::of(theme.data()), palette);
    EXPECT_EQ(theme.input.fill, palette.surfaceMuted);
    EXPECT_EQ(theme.input.border.borderSide().colour, palette.outline);
    EXPECT_EQ(theme.input.border.borderSide().width, 1.5);
    EXPECT_EQ(theme.input.focusedBorder.borderSide().colour, palette.accent);
    EXPECT_EQ(theme.input.focusedBorder.borderSide().width, 2.0);
    EXPECT_EQ(theme.input.paddingHorizontal, 16);
    EXPECT_EQ(theme.input.paddingVertical, 15);
    // The error colour is the same in both themes, unlike the field colours above, which come from
    // the palette.
    EXPECT_EQ(theme.toolkit.errorText.toArgb(), 0xFFFF5877u);
  }
}

// The fragments are matched as literal text, so the order of the properties, the spacing and the
// three decimals of the alpha all count. Colours appear as decimal channels: #F8F6F0 becomes
// 248,246,240.
TEST(ThemeTest, StylesheetCarriesTheStyleTable) {
  const std::string css = ThemeCss(ThemeFor(ThemeMode::light));
  // Background and plain text: #F8F6F0 and textMuted #536574.
  EXPECT_THAT(css, HasSubstr(".tarnivex-client { background-color: rgba(248,246,240,1.000); "
                             "font-family: \"Nunito\"; font-size: 14px; color: "
                             "rgba(83,101,116,1.000); }"));
  EXPECT_THAT(css, HasSubstr(".tarnivex-client .headline-medium { font-family: \"Press Start "
                             "2P\"; font-size: 24px; font-weight: 400; letter-spacing: 0px; "
                             "color: rgba(11,25,62,1.000); }"));
  EXPECT_THAT(css, HasSubstr(".tarnivex-client .title-large { font-size: 20px; font-weight: "
                             "700; letter-spacing: -0.2px;"));
  EXPECT_THAT(css,
              HasSubstr(".tarnivex-client .title-medium { font-size: 16px; font-weight: 700;"));
  EXPECT_THAT(css, HasSubstr(".tarnivex-client .body-large { font-size: 15px; color: "
                             "rgba(11,25,62,1.000); }"));
  EXPECT_THAT(css, HasSubstr(".tarnivex-client .label-large { font-size: 14px; font-weight: 700;"));
  // Filled buttons: accent #00CDE5 under onAccent, square, 54 high.
  EXPECT_THAT(css, HasSubstr("button.filled { background-image: none; background-color: "
                             "rgba(0,205,229,1.000); color: rgba(11,25,62,1.000); border: none; "
                             "border-radius: 0;"));
  EXPECT_THAT(css, HasSubstr("min-height: 54px; font-weight: 700;"));
  EXPECT_THAT(css, HasSubstr("button.outlined {"));
  EXPECT_THAT(css, HasSubstr("border: 1px solid rgba(118,88,199,1.000); border-radius: 0;"));
  EXPECT_THAT(css, HasSubstr("min-height: 48px;"));
  EXPECT_THAT(css, HasSubstr("padding: 15px 16px;"));
  EXPECT_THAT(css, HasSubstr(".environment-badge { font-size: 10px; font-weight: 800; "
                             "letter-spacing: 0.6px; color: rgba(0,205,229,1.000); }"));
  EXPECT_THAT(css, HasSubstr(".error-text { color: rgba(255,88,119,1.000); font-size: 12px; }"));
  // The dark theme swaps in the dark palette's background.
  EXPECT_THAT(ThemeCss(ThemeFor(ThemeMode::dark)),
              HasSubstr(".tarnivex-client { background-color: rgba(7,13,43,1.000);"));
}

// Colours move steadily with the fraction, but brightness has only two values and switches at
// exactly 0.5, which already counts as light. The logo switches with it, so at 0.49 it is still
// the dark one over a palette almost half-way to light.
TEST(ThemeTest, FadeInterpolatesColoursAndFlipsBrightnessHalfWay) {
  const AppTheme dark = ThemeFor(ThemeMode::dark);
  const AppTheme light = ThemeFor(ThemeMode::light);
  EXPECT_EQ(ThemeBetween(dark, light, 0.0).palette, dark.palette);
  EXPECT_EQ(ThemeBetween(dark, light, 0.0).brightness, Brightness::dark);
  const AppTheme early = ThemeBetween(dark, light, 0.49);
  EXPECT_EQ(early.brightness, Brightness::dark);
  // The comparison is exact, so the fade has to start from the dark palette and pass the fraction
  // on unchanged.
  EXPECT_EQ(early.palette, dark.palette.lerp(&light.palette, 0.49));
  EXPECT_STREQ(brandHorizontalAsset(early.data()), kBrandLogoDark);
  const AppTheme late = ThemeBetween(dark, light, 0.5);
  EXPECT_EQ(late.brightness, Brightness::light);
  EXPECT_STREQ(brandHorizontalAsset(late.data()), kBrandLogoLight);
  // Fields and toolkit colours follow the palette part-way too.
  EXPECT_EQ(late.input.fill, dark.palette.lerp(&light.palette, 0.5).surfaceMuted);
  // At the end the palette must equal the light one exactly, with no rounding left over from the
  // interpolation.
  EXPECT_EQ(ThemeBetween(dark, light, 1.0).palette, light.palette);
}

}  // namespace
}  // namespace tarnivex::client
