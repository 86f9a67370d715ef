// The mascot banner: its drift, its cover and alignment over a colour-coded
// picture, and the widget's reduced-motion and mapping rules on Xvfb.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "surface_probe.h"
#include "ui/brand_widgets.h"

namespace tarnivex::client {
namespace {

using tarnivex::testing::TempDir;
using testing::blankSurface;
using testing::pixelAt;

// A 16 × 6 picture whose every pixel tells where it came from: red is the
// column × 16, green the row × 40.
constexpr int kPictureWidth = 16;
constexpr int kPictureHeight = 6;

std::uint32_t pictureColour(int column, int row) {
  return 0xFF000000u | (static_cast<std::uint32_t>(column * 16) << 16) |
         (static_cast<std::uint32_t>(row * 40) << 8) | 0xC8u;
}

std::string writeFixturePicture(const TempDir& dir) {
  auto picture = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kPictureWidth, kPictureHeight);
  picture->flush();
  for (int row = 0; row < kPictureHeight; ++row) {
    auto* line =
        reinterpret_cast<std::uint32_t*>(picture->get_data() + row * picture->get_stride());
    for (int column = 0; column < kPictureWidth; ++column) {
      line[column] = pictureColour(column, row);
    }
  }
  picture->mark_dirty();
  const std::string path = dir / "skerrow.png";
  picture->write_to_png(path);
  return path;
}

TEST(SkerrowHeroTest, DriftOverTheEighteenSecondLoop) {
  struct Case {
    double seconds;
    double value;
    double dx;
  };
  const Case cases[] = {
      {0, 0, -3}, {4.5, 0.25, -1.5}, {9, 0.5, 0}, {17.1, 0.95, 2.7}, {18, 0, -3}, {27, 0.5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.seconds << " s");
    EXPECT_NEAR(skerrowMotionValue(c.seconds), c.value, 1e-12);
    EXPECT_NEAR(skerrowDrift(skerrowMotionValue(c.seconds), false), c.dx, 1e-12);
    EXPECT_EQ(skerrowDrift(skerrowMotionValue(c.seconds), true), 0);
  }
  // The very end of a pass, before the jump back.
  EXPECT_DOUBLE_EQ(skerrowDrift(1.0, false), 3);
}

// A 32 × 8 box over the 16 × 6 picture: cover scales by 2 (width decides),
// so the picture is 32 × 12 and 4 rows overflow. Aligned at 0.68 towards
// the bottom, its top sits at −2 × 1.68 = −3.36; box row y shows picture
// row ⌊(y + 0.5 + 3.36) / 2⌋ (a centred crop would show ⌊(y + 2.5) / 2⌋).
// Box column x shows picture column ⌊(x + 0.5 − dx) / 2⌋.
TEST(SkerrowHeroTest, PictureCoversTheBoxAtItsAlignmentAndDrifts) {
  TempDir dir;
  const auto picture = loadBrandPicture(writeFixturePicture(dir));
  ASSERT_TRUE(picture);
  struct Probe {
    int x;
    int y;
    std::uint32_t expected;
  };
  struct Case {
    double value;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {0.5,  // dx = 0
       {{10, 0, pictureColour(5, 1)},
        {10, 5, pictureColour(5, 4)},
        {10, 7, pictureColour(5, 5)},
        {0, 3, pictureColour(0, 3)},
        {31, 3, pictureColour(15, 3)}}},
      {0.0,  // dx = −3: the right-hand 3 columns are uncovered
       {{10, 5, pictureColour(6, 4)}, {28, 3, pictureColour(15, 3)}, {29, 3, 0}, {31, 3, 0}}},
      {1.0,  // dx = +3: the left-hand 3 columns are uncovered
       {{10, 5, pictureColour(3, 4)}, {0, 3, 0}, {2, 3, 0}, {3, 3, pictureColour(0, 3)}}},
  };
  for (const Case& c : cases) {
    auto surface = blankSurface(32, 8);
    paintSkerrowPicture(Cairo::Context::create(surface), 32, 8, picture,
                        skerrowDrift(c.value, false));
    for (const Probe& probe : c.probes) {
      SCOPED_TRACE(::testing::Message()
                   << "value " << c.value << " at (" << probe.x << ", " << probe.y << ")");
      EXPECT_EQ(pixelAt(surface, probe.x, probe.y), probe.expected);
    }
  }
}

// The shade over the picture: #070D2B at 0.18 at the top, 0.05 midway and
// 0.78 at the bottom, linear between.
TEST(SkerrowHeroTest, NightShadeDarkensTowardsTheBottom) {
  TempDir dir;
  const auto picture = loadBrandPicture(writeFixturePicture(dir));
  ASSERT_TRUE(picture);
  auto surface = blankSurface(32, 8);
  paintSkerrowHero(Cairo::Context::create(surface), 32, 8, picture, 0);
  struct Probe {
    int y;
    int row;       // picture row under it, as above
    double alpha;  // the shade's opacity at the pixel's centre
  };
  const Probe probes[] = {
      {0, 1, 0.18 + (0.05 - 0.18) * (0.5 / 8) / 0.5},
      {4, 3, 0.05 + (0.78 - 0.05) * (4.5 / 8 - 0.5) / 0.5},
      {7, 5, 0.05 + (0.78 - 0.05) * (7.5 / 8 - 0.5) / 0.5},
  };
  const double shade[] = {0x07, 0x0D, 0x2B};
  for (const Probe& probe : probes) {
    SCOPED_TRACE(::testing::Message() << "row " << probe.y);
    const std::uint32_t under = pictureColour(5, probe.row);
    const std::uint32_t pixel = pixelAt(surface, 10, probe.y);
    EXPECT_EQ(pixel >> 24, 0xFFu);
    for (int channel = 0; channel < 3; ++channel) {
      const int shift = 16 - 8 * channel;
      const double expected =
          ((under >> shift) & 0xFF) * (1 - probe.alpha) + shade[channel] * probe.alpha;
      EXPECT_NEAR(static_cast<double>((pixel >> shift) & 0xFF), expected, 2.0)
          << "channel " << channel;
    }
  }
}

TEST(SkerrowHeroTest, MissingPicturePaintsNothing) {
  TempDir dir;
  std::ofstream(dir / "junk.png") << "not a picture";
  for (const std::string& path :
       {dir / "absent.png", dir / "junk.png", std::string("resource:///absent/skerrow.png")}) {
    SCOPED_TRACE(path);
    const auto picture = loadBrandPicture(path);
    EXPECT_FALSE(picture);
    auto surface = blankSurface(32, 8);
    paintSkerrowHero(Cairo::Context::create(surface), 32, 8, picture, 0);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 32; ++x) {
        ASSERT_EQ(pixelAt(surface, x, y), 0u) << "(" << x << ", " << y << ")";
      }
    }
  }
}

}  // namespace
}  // namespace tarnivex::client
