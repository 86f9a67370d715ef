// The login scene's clock: which breathing pose, which eye row and which
// puffs of breath and star opacities belong to a moment of the 16 s loop.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

#include "ui/animated_login_hero.h"

namespace tarnivex::client {
namespace {

TEST(LoginSceneTimingTest, PoseFollowsTheTwoSecondBreath) {
  struct Case {
    double t;
    int pose;
  };
  const Case cases[] = {
      {0, 0},    {0.39, 0}, {0.4, 1},  {0.63, 1},  {0.64, 2}, {0.95, 2},
      {0.96, 3}, {1.27, 3}, {1.28, 4}, {1.59, 4},  {1.6, 5},  {1.99, 5},
      {2.0, 0},  {2.43, 1}, {2.82, 2}, {11.90, 5}, {15.9, 5}, {16.5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "t = " << c.t);
    EXPECT_EQ(_pose(c.t), c.pose);
  }
}

TEST(LoginSceneTimingTest, BlinksCloseAndHalfCloseTheEyes) {
  struct Case {
    double t;
    int row;
  };
  const Case cases[] = {
      {0, 0},    {2.30, 0}, {2.36, 1},  {2.43, 2},  {2.48, 2},  {2.60, 1},  {2.70, 0},
      {7.12, 2}, {7.25, 1}, {11.76, 2}, {11.90, 1}, {12.08, 2}, {12.30, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "t = " << c.t);
    EXPECT_EQ(_blinkRow(c.t), c.row);
  }
}

TEST(LoginSceneTimingTest, VapourAtTwoPointEightTwoSeconds) {
  // The first puff is 90 % of the way through its flight.
  const VaporPuff first = _vaporPuff(2.82, 0);
  ASSERT_TRUE(first.visible);
  EXPECT_NEAR(first.progress, 0.9, 1e-9);
  EXPECT_EQ(first.growth, 3);
  EXPECT_EQ(first.dx, 24);
  EXPECT_EQ(first.rise, 14);
  const double fade = std::pow(std::sin(0.9 * std::numbers::pi), 0.8) * 0.64;
  EXPECT_NEAR(first.fade, fade, 1e-12);

  // Pose 2 lifts the head by 4, so the first puff's rows start at
  // 82 − 4 − 14 = 64; all three puffs are past 0.3 and draw four pixels.
  const auto pixels = _vaporPixels(2.82);
  ASSERT_EQ(pixels.size(), 12U);
  const ScenePixel expected[] = {
      {223, 64, 9, 5, Rgba::fromArgb(0xFFE3F7FF), fade},
      {225, 62, 6, 8, Rgba::fromArgb(0xFFD9EEF8), 0.85 * fade},
      {230, 65, 5, 2, Rgba::fromArgb(0xFFD2E9F5), 0.6 * fade},
      {232, 61, 5, 2, Rgba::fromArgb(0xFFE3F7FF), 0.45 * fade},
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pixels[i].x, expected[i].x);
    EXPECT_EQ(pixels[i].y, expected[i].y);
    EXPECT_EQ(pixels[i].width, expected[i].width);
    EXPECT_EQ(pixels[i].height, expected[i].height);
    EXPECT_EQ(pixels[i].colour, expected[i].colour);
    EXPECT_NEAR(pixels[i].opacity, expected[i].opacity, 1e-12);
  }
}

TEST(LoginSceneTimingTest, PuffsOnlyFlyInTheirPartOfTheFourSecondCycle) {
  EXPECT_TRUE(_vaporPixels(0).empty());
  EXPECT_TRUE(_vaporPixels(1.19).empty());
  // The first puff leaves at 1.2 s, invisible (sin 0) and without its
  // fourth pixel; it is gone again 1.8 s later, and the cycle repeats.
  const auto start = _vaporPixels(1.2);
  ASSERT_EQ(start.size(), 3U);
  EXPECT_EQ(start[0].opacity, 0);
  EXPECT_FALSE(_vaporPuff(3.0, 0).visible);
  EXPECT_TRUE(_vaporPuff(3.0, 1).visible);
  EXPECT_TRUE(_vaporPuff(3.6, 2).visible);
  EXPECT_FALSE(_vaporPuff(3.7, 2).visible);
  // Four seconds later the same puffs, up to rounding of the opacities.
  const auto later = _vaporPixels(6.82);
  const auto now = _vaporPixels(2.82);
  ASSERT_EQ(later.size(), now.size());
  for (std::size_t i = 0; i < now.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((std::array{later[i].x, later[i].y, later[i].width, later[i].height}),
              (std::array{now[i].x, now[i].y, now[i].width, now[i].height}));
    EXPECT_NEAR(later[i].opacity, now[i].opacity, 1e-9);
  }
}

TEST(LoginSceneTimingTest, StarsTwinkleBetweenTheirFloorAndCeiling) {
  // t = 0, star 0: sin 0 = 0, e = (1/2)^4.
  EXPECT_NEAR(_starOpacity(0, 0), 0.08 + 0.77 / 16, 1e-12);
  // Star 0 is at its brightest a quarter of its 8 s period in.
  EXPECT_NEAR(_starOpacity(2, 0), 0.85, 1e-12);
  EXPECT_NEAR(_starOpacity(6, 0), 0.08, 1e-12);

  // 13 stars and two extra cross pixels for each of stars 1, 5 and 9.
  const auto pixels = _starPixels(2.43);
  ASSERT_EQ(pixels.size(), 19U);
  const double a1 = _starOpacity(2.43, 1);
  EXPECT_EQ(pixels[1], (ScenePixel{44, 31, 1, 1, Rgba::fromArgb(0xFFE3F6FF), a1}));
  EXPECT_EQ(pixels[2], (ScenePixel{43, 31, 3, 1, Rgba::fromArgb(0xFFBCD8FF), 0.6 * a1}));
  EXPECT_EQ(pixels[3], (ScenePixel{44, 30, 1, 3, Rgba::fromArgb(0xFFBCD8FF), 0.6 * a1}));
}

TEST(LoginSceneTimingTest, TheLoopRepeatsWithoutAJump) {
  // Every periodic part divides 16 s.
  for (double t : {0.0, 2.43, 7.7, 11.9}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(_pose(t), _pose(t + 16));
    EXPECT_EQ(_vaporPixels(t).size(), _vaporPixels(t + 16).size());
    for (int i = 0; i < 13; ++i)
      EXPECT_NEAR(_starOpacity(t, i), _starOpacity(t + 16, i), 1e-9);
    for (int x : {0, 96, 172, 319})
      EXPECT_EQ(_auroraColumn(t, x), _auroraColumn(t + 16, x));
  }
  EXPECT_EQ(_scarfPixels(0).size(), 24U * 5 - 4);
}

// The digest that spares unchanged frames: the same time gives the same
// digest, and a visible change (pose, vapour) a different one.
TEST(LoginSceneFrameKeyTest, ChangesWithWhatIsShown) {
  EXPECT_EQ(_sceneFrameKey(2.43), _sceneFrameKey(2.43));
  EXPECT_NE(_sceneFrameKey(0), _sceneFrameKey(2.43));
  EXPECT_NE(_sceneFrameKey(2.60), _sceneFrameKey(2.82));
}

}  // namespace
}  // namespace tarnivex::client
