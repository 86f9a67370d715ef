// The login scene painted on image surfaces from small colour-coded
// pictures: which atlas cell shows, where breath, stars and aurora land,
// the edge mask's cut, the sharp enlargement and the empty box left by a
// missing picture.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <numbers>

#include "support/temp_dir.h"
#include "surface_probe.h"
#include "ui/animated_login_hero.h"

namespace tarnivex::client {
namespace {

using tarnivex::testing::TempDir;
using testing::blankSurface;
using testing::pixelAt;

constexpr std::uint32_t kBackground = 0xFF102030;

// Atlas cell (column, row) in one flat colour that names it.
std::uint32_t cellColour(int column, int row) {
  return 0xFF000000U | (static_cast<std::uint32_t>(column * 40 + 20) << 16) |
         (static_cast<std::uint32_t>(row * 100 + 10) << 8) | 0x55U;
}

void writePicture(const std::filesystem::path& path, int width, int height,
                  const std::function<std::uint32_t(int, int)>& colour) {
  auto picture = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  picture->flush();
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<std::uint32_t*>(picture->get_data() + y * picture->get_stride());
    for (int x = 0; x < width; ++x)
      line[x] = colour(x, y);
  }
  picture->mark_dirty();
  picture->write_to_png(path.string());
}

// The five fixtures: a flat background; an atlas of flat cells; an aurora
// mask opaque in rows 180–189; a half-opaque reflection mask in rows
// 190–194; an edge mask that cuts away the top 5 rows and the last 20
// columns.
void writeFixtures(const std::filesystem::path& dir) {
  writePicture(dir / "background.png", 320, 200, [](int, int) { return kBackground; });
  writePicture(dir / "idle-atlas.png", 600, 315,
               [](int x, int y) { return cellColour(x / 100, y / 105); });
  writePicture(dir / "aurora-mask.png", 320, 200,
               [](int, int y) { return y >= 180 && y < 190 ? 0xFF000000U : 0U; });
  // Premultiplied black at half opacity.
  writePicture(dir / "reflection-mask.png", 320, 200,
               [](int, int y) { return y >= 190 && y < 195 ? 0x80000000U : 0U; });
  writePicture(dir / "edge-mask.png", 320, 200,
               [](int x, int y) { return x < 300 && y >= 5 ? 0xFF000000U : 0U; });
}

// `colour` at opacity a over the opaque fixture background, as #AARRGGBB.
std::uint32_t over(std::uint32_t colour, double a, std::uint32_t under = kBackground) {
  std::uint32_t result = 0xFF000000U;
  for (int shift : {16, 8, 0}) {
    const double top = (colour >> shift) & 0xFF;
    const double bottom = (under >> shift) & 0xFF;
    result |= static_cast<std::uint32_t>(std::lround(bottom * (1 - a) + top * a)) << shift;
  }
  return result;
}

// Cairo rounds its blending on the way; one step per channel is its due.
::testing::AssertionResult near(std::uint32_t actual, std::uint32_t expected) {
  for (int shift : {24, 16, 8, 0}) {
    const int a = static_cast<int>((actual >> shift) & 0xFF);
    const int e = static_cast<int>((expected >> shift) & 0xFF);
    if (std::abs(a - e) > 1) {
      return ::testing::AssertionFailure()
             << std::hex << "pixel 0x" << actual << ", expected 0x" << expected;
    }
  }
  return ::testing::AssertionSuccess();
}

class LoginScenePainterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFixtures(dir_.path());
    images_ = LoginSceneImages::load(dir_.path() + "/");
    ASSERT_TRUE(images_.complete());
  }

  Cairo::RefPtr<Cairo::ImageSurface> paintAt(double t, int width = 320, int height = 200) {
    auto surface = blankSurface(width, height);
    _LoginScenePainter(images_, t).paint(Cairo::Context::create(surface), width, height);
    surface->flush();
    return surface;
  }

  TempDir dir_;
  LoginSceneImages images_;
};

TEST_F(LoginScenePainterTest, ProbesTellCellVapourStarsAndAurora) {
  const double fadeAt282 = std::pow(std::sin(0.9 * std::numbers::pi), 0.8) * 0.64;
  struct Case {
    double t;
    int column;  // breathing pose
    int row;     // eye state
    std::uint32_t vapour;
  };
  const Case cases[] = {
      {0, 0, 0, kBackground},
      {2.43, 1, 2, kBackground},
      {2.60, 1, 1, kBackground},
      {2.82, 2, 0, over(0xFFE3F7FF, 0.45 * fadeAt282)},  // the first puff's fourth pixel
      {11.90, 5, 1, kBackground},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "t = " << c.t);
    const auto frame = paintAt(c.t);
    // The sprite fills (122, 50)–(222, 155) with exactly one cell.
    const std::uint32_t cell = cellColour(c.column, c.row);
    EXPECT_EQ(pixelAt(frame, 122, 140), cell);
    EXPECT_EQ(pixelAt(frame, 221, 154), cell);
    EXPECT_EQ(pixelAt(frame, 130, 50), cell);
    EXPECT_EQ(pixelAt(frame, 121, 140), kBackground);
    EXPECT_EQ(pixelAt(frame, 222, 140), kBackground);
    EXPECT_EQ(pixelAt(frame, 130, 155), kBackground);

    EXPECT_TRUE(near(pixelAt(frame, 234, 61), c.vapour));

    // Star 0 alone, and the left arm of star 1's cross.
    const double a0 = 0.08 + 0.77 * std::pow((std::sin(2 * std::numbers::pi * c.t / 8) + 1) / 2, 4);
    EXPECT_TRUE(near(pixelAt(frame, 20, 15), over(0xFFE3F6FF, a0)));
    const double a1 =
        0.08 + 0.77 * std::pow((std::sin(2 * std::numbers::pi * (c.t * 2 / 8 + 0.173)) + 1) / 2, 4);
    EXPECT_TRUE(near(pixelAt(frame, 43, 31), over(0xFFBCD8FF, 0.6 * a1)));
    EXPECT_EQ(pixelAt(frame, 21, 15), kBackground);
  }
}

TEST_F(LoginScenePainterTest, AuroraColumnsWorkedByHand) {
  // t = 0, column 96: band 0 (cyan, weight 1) and band 1 (blend 0.87 of
  // the way from cyan towards green: 57.1, 221.9, 171.6; weight 0.169)
  // dominate.
  EXPECT_EQ(_auroraColumn(0, 96), (std::array<int, 3>{60, 219, 223}));
  // t = 2.82, column 172: band 2 at its centre, flanked by bands 1 and 3.
  EXPECT_EQ(_auroraColumn(2.82, 172), (std::array<int, 3>{63, 216, 221}));

  EXPECT_EQ(pixelAt(paintAt(0), 96, 185), 0xFF3CDBDFU);
  const auto frame = paintAt(2.82);
  // The same colour from the top of the mask to its bottom.
  EXPECT_EQ(pixelAt(frame, 172, 180), 0xFF3FD8DDU);
  EXPECT_EQ(pixelAt(frame, 172, 189), 0xFF3FD8DDU);
  // The reflection mask lets half of it through.
  EXPECT_TRUE(near(pixelAt(frame, 172, 192), over(0xFF3FD8DD, 128.0 / 255)));
  // Outside both masks the background stays as it was.
  EXPECT_EQ(pixelAt(frame, 172, 170), kBackground);
  EXPECT_EQ(pixelAt(frame, 172, 197), kBackground);
}

TEST_F(LoginScenePainterTest, NothingOutsideTheEdgeMask) {
  for (double t : {0.0, 2.82, 11.90}) {
    SCOPED_TRACE(t);
    const auto frame = paintAt(t);
    int outside = 0;
    for (int y = 0; y < 200; ++y) {
      for (int x = 0; x < 320; ++x) {
        if ((x >= 300 || y < 5) && pixelAt(frame, x, y) != 0)
          ++outside;
      }
    }
    EXPECT_EQ(outside, 0);
    // Star 10 at (304, 17) is cut away; star 9's cross at (292, 43) stays.
    EXPECT_EQ(pixelAt(frame, 304, 17), 0U);
    EXPECT_NE(pixelAt(frame, 292, 43), kBackground);
    EXPECT_EQ(pixelAt(frame, 299, 5), kBackground);
  }
}

TEST_F(LoginScenePainterTest, DoubleSizeShowsTwoByTwoBlocks) {
  const double t = 2.82;
  const auto scene = paintAt(t);
  const auto big = paintAt(t, 640, 400);
  int mismatches = 0;
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 320; ++x) {
      const std::uint32_t expected = pixelAt(scene, x, y);
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          if (pixelAt(big, 2 * x + dx, 2 * y + dy) != expected)
            ++mismatches;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(pixelAt(big, 2 * 122, 2 * 140), cellColour(2, 0));
  EXPECT_EQ(pixelAt(big, 2 * 122 - 1, 2 * 140), kBackground);
}

TEST_F(LoginScenePainterTest, MissingPictureLeavesAnEmptyBox) {
  std::filesystem::remove(dir_ / "reflection-mask.png");
  const auto partial = LoginSceneImages::load(dir_.path() + "/");
  EXPECT_FALSE(partial.complete());
  EXPECT_TRUE(partial.background);
  EXPECT_FALSE(partial.reflectionMask);

  for (const LoginSceneImages& images : {partial, LoginSceneImages{}}) {
    auto surface = blankSurface(64, 40);
    _LoginScenePainter painter(images, 2.82);
    EXPECT_FALSE(painter.renderScene());
    painter.paint(Cairo::Context::create(surface), 64, 40);
    int painted = 0;
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 64; ++x)
        painted += pixelAt(surface, x, y) != 0 ? 1 : 0;
    }
    EXPECT_EQ(painted, 0);
  }
}

// The widget keeps one canvas and draws every frame over the last. Through
// a background that is half transparent in every other column, anything
// the frame before left (a puff, a star's brightness, another sprite cell)
// would show; each frame must come out as a fresh canvas draws it, and
// asking again for the frame just drawn gives the same pixels.
TEST_F(LoginScenePainterTest, AReusedCanvasShowsNothingOfTheFrameBefore) {
  writePicture(dir_ / "background.png", 320, 200,
               [](int x, int) { return x % 2 == 0 ? kBackground : 0x80081018U; });
  const auto images = LoginSceneImages::load(dir_.path() + "/");
  ASSERT_TRUE(images.complete());
  _LoginSceneCanvas canvas;
  for (double t : {2.82, 0.0, 2.43, 11.90, 11.90, 2.82}) {
    SCOPED_TRACE(::testing::Message() << "t = " << t);
    const _SceneFrame frame = _SceneFrame::at(t);
    const auto reused = canvas.render(images, frame);
    const auto fresh = _LoginSceneCanvas().render(images, frame);
    ASSERT_TRUE(reused && fresh);
    int mismatches = 0;
    for (int y = 0; y < kLoginSceneHeight; ++y) {
      for (int x = 0; x < kLoginSceneWidth; ++x)
        mismatches += pixelAt(reused, x, y) != pixelAt(fresh, x, y) ? 1 : 0;
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST_F(LoginScenePainterTest, RepaintOnlyWhenTimeOrPicturesChange) {
  const _LoginScenePainter first(images_, 1.0);
  EXPECT_FALSE(_LoginScenePainter(images_, 1.0).shouldRepaint(first));
  EXPECT_FALSE(_LoginScenePainter(images_, 17.0).shouldRepaint(first));
  EXPECT_TRUE(_LoginScenePainter(images_, 1.5).shouldRepaint(first));
  EXPECT_TRUE(_LoginScenePainter(LoginSceneImages{}, 1.0).shouldRepaint(first));
}

}  // namespace
}  // namespace tarnivex::client
