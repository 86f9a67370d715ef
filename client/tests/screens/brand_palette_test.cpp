// The palette constants, their interpolation and the choice by brightness.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>

#include "ui/brand_widgets.h"

namespace tarnivex::client {
namespace {

// Flattens a palette into nine packed #AARRGGBB numbers, so that one matcher or one equality can
// compare whole palettes and a failure prints every channel. The cases below check the two
// constant palettes, the blend between them, the choice of a palette for a theme and the logo
// picked with it. Packed values serve where eight bits per channel are enough; the midway and
// end-point checks also compare the unpacked values. The order of the array is fixed here and the
// expected lists rely on it.
std::array<std::uint32_t, 9> argbOf(const BrandPalette& p) {
  return {p.onAccent.toArgb(),    p.surface.toArgb(),   p.surfaceMuted.toArgb(),
          p.accent.toArgb(),      p.link.toArgb(),      p.outline.toArgb(),
          p.textPrimary.toArgb(), p.textMuted.toArgb(), p.background.toArgb()};
}

// A theme extension of another kind, as another part of the client could
// attach.
struct ForeignExtension : ThemeExtension {};

TEST(BrandPaletteTest, ConstantPalettesInFieldOrder) {
  // ElementsAre checks position as well as value. Light repeats 0xFF0B193E for onAccent and
  // textPrimary, so swapping those two would go unnoticed here; the dark list tells them apart.
  EXPECT_THAT(argbOf(BrandPalette::light()),
              ::testing::ElementsAre(0xFF0B193E, 0xFFFFFFFF, 0xFFEDF2F5, 0xFF00CDE5, 0xFF006A75,
                                     0xFF7658C7, 0xFF0B193E, 0xFF536574, 0xFFF8F6F0));
  // Dark repeats a value for accent and link, and another for onAccent and background; the light
  // list separates both pairs.
  EXPECT_THAT(argbOf(BrandPalette::dark()),
              ::testing::ElementsAre(0xFF070D2B, 0xFF111A3C, 0xFF182348, 0xFF00CDE5, 0xFF00CDE5,
                                     0xFF9C79FF, 0xFFF4F5FF, 0xFFBAC4E5, 0xFF070D2B));
}

TEST(BrandPaletteTest, LerpEndsAndForeignValues) {
  const BrandPalette& light = BrandPalette::light();
  const BrandPalette& dark = BrandPalette::dark();
  const ForeignExtension foreign;
  struct Case {
    const char* name;
    const ThemeExtension* other;
    double t;
    const BrandPalette& expected;
  };
  // A null or foreign target leaves the receiver as the result whatever t is, hence light even at
  // 1.0.
  const Case cases[] = {
      {"towards dark at 0", &dark, 0.0, light},   {"towards dark at 1", &dark, 1.0, dark},
      {"towards light at 0", &light, 0.0, light}, {"foreign at 0.5", &foreign, 0.5, light},
      {"foreign at 1", &foreign, 1.0, light},     {"nothing at 1", nullptr, 1.0, light},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(argbOf(light.lerp(c.other, c.t)), argbOf(c.expected));
  }
  // From the dark side, too, and exactly (the theme switch ends on the
  // constant, not on a rounding of it).
  EXPECT_EQ(dark.lerp(&light, 1.0), light);
  EXPECT_EQ(dark.lerp(&light, 0.0), dark);
}

TEST(BrandPaletteTest, LerpMidwayIsChannelByChannel) {
  const BrandPalette mid = BrandPalette::light().lerp(&BrandPalette::dark(), 0.5);
  // surface: #FFFFFF → #111A3C.
  EXPECT_NEAR(mid.surface.red, (255 + 0x11) / 2.0 / 255, 1e-12);
  // The midpoint is 140.5 / 255, which no eight-bit channel can hold, so a blend that rounded to
  // bytes on the way would miss the 1e-12 tolerance.
  EXPECT_NEAR(mid.surface.green, (255 + 0x1A) / 2.0 / 255, 1e-12);
  EXPECT_NEAR(mid.surface.blue, (255 + 0x3C) / 2.0 / 255, 1e-12);
  EXPECT_DOUBLE_EQ(mid.surface.alpha, 1.0);
  // The accent is the same in both and stays put.
  EXPECT_EQ(mid.accent.toArgb(), 0xFF00CDE5u);
  // outline: #7658C7 → #9C79FF, red (0x76 + 0x9C) / 2 = 0x89.
  EXPECT_EQ(mid.outline.toArgb() & 0x00FF0000u, 0x00890000u);
}

TEST(BrandPaletteTest, OfUsesTheAttachedPaletteElseBrightness) {
  // Nine distinct colours, none found in either constant palette, so a fallback to light or dark
  // cannot pass for this one.
  const BrandPalette custom(
      Rgba::fromArgb(0xFF010203), Rgba::fromArgb(0xFF040506), Rgba::fromArgb(0xFF070809),
      Rgba::fromArgb(0xFF0A0B0C), Rgba::fromArgb(0xFF0D0E0F), Rgba::fromArgb(0xFF101112),
      Rgba::fromArgb(0xFF131415), Rgba::fromArgb(0xFF161718), Rgba::fromArgb(0xFF191A1B));
  auto attached = std::make_shared<const BrandPalette>(custom);
  auto foreign = std::make_shared<const ForeignExtension>();
  struct Case {
    const char* name;
    BrandThemeData theme;
    const BrandPalette& expected;
  };
  const Case cases[] = {
      {"light, no extensions", {Brightness::light, {}}, BrandPalette::light()},
      {"dark, no extensions", {Brightness::dark, {}}, BrandPalette::dark()},
      {"dark, only a foreign extension", {Brightness::dark, {foreign}}, BrandPalette::dark()},
      {"light, palette attached after a foreign one",
       {Brightness::light, {foreign, attached}},
       custom},
      {"dark, palette attached", {Brightness::dark, {attached}}, custom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares values, not addresses: the attached palette is a copy of custom on the heap.
    EXPECT_EQ(BrandPalette::of(c.theme), c.expected);
  }
}

TEST(BrandPaletteTest, HorizontalLogoFollowsBrightness) {
  // EXPECT_STREQ compares the characters; equal string literals need not share an address.
  EXPECT_STREQ(brandHorizontalAsset({Brightness::light, {}}),
               "assets/brand/tarnivex-horizontal-light.png");
  EXPECT_STREQ(brandHorizontalAsset({Brightness::dark, {}}),
               "assets/brand/tarnivex-horizontal-dark.png");
  // The brightness decides, not the palette the theme carries.
  EXPECT_STREQ(brandHorizontalAsset({Brightness::light,
                                     {std::make_shared<const BrandPalette>(BrandPalette::dark())}}),
               "assets/brand/tarnivex-horizontal-light.png");
}

}  // namespace
}  // namespace tarnivex::client
