// The stepped outline: its points, the borders' paths, and what the borders
// paint on an image surface, pixel by pixel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "surface_probe.h"
#include "ui/pixel_step.h"

namespace tarnivex::client {
namespace {

using testing::asciiMap;
using testing::blankSurface;
using testing::pixelAt;

constexpr std::uint32_t kFill = 0xFFEDF2F5;
constexpr std::uint32_t kInk = 0xFF7658C7;

TEST(PixelStepPathTest, TwentyPointsOfAnOffsetRectangle) {
  // L = 10, T = 20, R = 110, B = 60.
  const std::vector<Point> expected = {
      {16, 20},  {104, 20}, {104, 23}, {107, 23}, {107, 26}, {110, 26}, {110, 54},
      {107, 54}, {107, 57}, {104, 57}, {104, 60}, {16, 60},  {16, 57},  {13, 57},
      {13, 54},  {10, 54},  {10, 26},  {13, 26},  {13, 23},  {16, 23},
  };
  const PixelStepPoints points = _pixelStepPath({10, 20, 100, 40});
  EXPECT_EQ(std::vector<Point>(points.begin(), points.end()), expected);
}

TEST(PixelStepPathTest, CairoPathIsTheSameClosedOutline) {
  auto cr = Cairo::Context::create(blankSurface(1, 1));
  appendPixelStepPath(cr, {10, 20, 100, 40});
  const PixelStepPoints points = _pixelStepPath({10, 20, 100, 40});
  std::vector<Point> drawn;
  int closes = 0;
  cairo_path_t* path = cairo_copy_path(cr->cobj());
  for (int i = 0; i < path->num_data; i += path->data[i].header.length) {
    const cairo_path_data_t& data = path->data[i];
    if (i == 0) {
      EXPECT_EQ(data.header.type, CAIRO_PATH_MOVE_TO);
    }
    if (data.header.type == CAIRO_PATH_CLOSE_PATH) {
      ++closes;
      continue;
    }
    // Anything cairo adds after the close (a move back to the start) is not
    // a point of the outline.
    if (closes == 0) {
      drawn.push_back({path->data[i + 1].point.x, path->data[i + 1].point.y});
    }
  }
  cairo_path_destroy(path);
  EXPECT_EQ(drawn, std::vector<Point>(points.begin(), points.end()));
  EXPECT_EQ(closes, 1);
}

TEST(PixelStepBorderTest, InnerPathFollowsStrokeAlignment) {
  const Rect rect{0, 0, 100, 40};
  struct Case {
    const char* name;
    BorderSide side;
    Point first;    // (L + 6, T) of the inset rectangle
    Point seventh;  // (R, B − 6)
  };
  const Case cases[] = {
      {"inside: the full width",
       {Rgba::fromArgb(kInk), 4, BorderStyle::solid, -1},
       {10, 4},
       {96, 30}},
      {"centred: half of it", {Rgba::fromArgb(kInk), 4, BorderStyle::solid, 0}, {8, 2}, {98, 32}},
      {"outside: nothing", {Rgba::fromArgb(kInk), 4, BorderStyle::solid, 1}, {6, 0}, {100, 34}},
      {"no side: the outline itself", BorderSide::none(), {6, 0}, {100, 34}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PixelStepBorder border(c.side);
    const PixelStepPoints inner = border.innerPath(rect);
    EXPECT_EQ(inner[0], c.first);
    EXPECT_EQ(inner[6], c.seventh);
    // Still stepped by 3 units, whatever the inset.
    EXPECT_EQ(inner[2].y - inner[1].y, 3);
    EXPECT_EQ(border.outerPath(rect), _pixelStepPath(rect));
  }
  EXPECT_EQ(PixelStepBorder().innerPath(rect), PixelStepBorder().outerPath(rect));
  EXPECT_EQ(PixelStepBorder().dimensions(), EdgeInsets::all(0));
}

TEST(PixelStepBorderTest, ScaleAndCopyWith) {
  const BorderSide side{Rgba::fromArgb(kInk), 2, BorderStyle::solid, -1};
  const PixelStepInputBorder input(side);
  EXPECT_EQ(input.scale(1.5).borderSide().width, 3);
  EXPECT_EQ(input.scale(1.5).borderSide().style, BorderStyle::solid);
  EXPECT_EQ(input.scale(0).borderSide().style, BorderStyle::none);
  EXPECT_EQ(input.scale(-1).borderSide().width, 0);
  EXPECT_EQ(input.dimensions(), EdgeInsets::all(2));
  EXPECT_EQ(input.copyWith(), input);
  EXPECT_EQ(input.copyWith(BorderSide::none()).borderSide(), BorderSide::none());
  EXPECT_EQ(PixelStepBorder(side).scale(0.5).side().width, 1);
  EXPECT_EQ(PixelStepBorder(side).copyWith(), PixelStepBorder(side));
  EXPECT_EQ(PixelStepBorder().copyWith(side).side(), side);
}

// The field of 20 × 14 filled and outlined with a 1-unit side: the fill
// takes the stepped shape, the outline is a one-pixel staircase inside it,
// nothing lies outside, and there is no pixel of any third colour.
TEST(PixelStepInputBorderTest, FillAndOutlineOnAnImageSurface) {
  auto surface = blankSurface(20, 14);
  auto cr = Cairo::Context::create(surface);
  const PixelStepInputBorder border({Rgba::fromArgb(kInk), 1, BorderStyle::solid, -1});
  border.paintInterior(cr, {0, 0, 20, 14}, Rgba::fromArgb(kFill));
  border.paint(cr, {0, 0, 20, 14});
  const std::vector<std::string> expected = {
      "......########......",  //
      "......#FFFFFF#......",  //
      "......#FFFFFF#......",  //
      "...####FFFFFF####...",  //
      "...#FFFFFFFFFFFF#...",  //
      "...#FFFFFFFFFFFF#...",  //
      "####FFFFFFFFFFFF####",  //
      "####FFFFFFFFFFFF####",  //
      "...#FFFFFFFFFFFF#...",  //
      "...#FFFFFFFFFFFF#...",  //
      "...####FFFFFF####...",  //
      "......#FFFFFF#......",  //
      "......#FFFFFF#......",  //
      "......########......",  //
  };
  EXPECT_EQ(asciiMap(surface, {{0, '.'}, {kFill, 'F'}, {kInk, '#'}}), expected);
}

TEST(PixelStepInputBorderTest, WideOutlineHasHardEdgesInsideTheShape) {
  auto surface = blankSurface(40, 24);
  auto cr = Cairo::Context::create(surface);
  // A layout puts fields at fractional positions, and scaled sides have
  // fractional widths: still no pixel may come out half-covered.
  const Rect rect{0.25, 0.25, 40, 24};
  PixelStepInputBorder({Rgba::fromArgb(kInk), 1.5, BorderStyle::solid, -1}).paint(cr, rect);

  // The stroke covers 0.25…1.75: two rows of ink along the top edge, then
  // the interior is left alone.
  EXPECT_EQ(pixelAt(surface, 20, 0), kInk);
  EXPECT_EQ(pixelAt(surface, 20, 1), kInk);
  EXPECT_EQ(pixelAt(surface, 20, 2), 0u);
  // The cut corner stays empty; the first step is inked.
  EXPECT_EQ(pixelAt(surface, 0, 0), 0u);
  EXPECT_EQ(pixelAt(surface, 4, 4), kInk);
  EXPECT_EQ(pixelAt(surface, 39, 12), kInk);

  auto outline = Cairo::Context::create(blankSurface(1, 1));
  appendPixelStepPath(outline, rect);
  int inked = 0;
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 40; ++x) {
      const std::uint32_t pixel = pixelAt(surface, x, y);
      if (pixel == 0) {
        continue;
      }
      SCOPED_TRACE(::testing::Message() << "pixel (" << x << ", " << y << ")");
      ++inked;
      EXPECT_EQ(pixel, kInk);  // no blended edge
      EXPECT_TRUE(outline->in_fill(x + 0.5, y + 0.5));
    }
  }
  EXPECT_GT(inked, 0);
}

TEST(PixelStepInputBorderTest, HiddenSidePaintsNothingButTheFillStillSteps) {
  const BorderSide hidden[] = {
      {Rgba::fromArgb(kInk), 0, BorderStyle::solid, -1},
      {Rgba::fromArgb(kInk), 2, BorderStyle::none, -1},
      BorderSide::none(),
  };
  for (const BorderSide& side : hidden) {
    SCOPED_TRACE(::testing::Message() << "width " << side.width);
    auto surface = blankSurface(20, 14);
    auto cr = Cairo::Context::create(surface);
    const PixelStepInputBorder border(side);
    border.paint(cr, {0, 0, 20, 14});
    EXPECT_THAT(asciiMap(surface, {{0, '.'}}), ::testing::Each(std::string(20, '.')));
    border.paintInterior(cr, {0, 0, 20, 14}, Rgba::fromArgb(kFill));
    EXPECT_EQ(pixelAt(surface, 0, 0), 0u);
    EXPECT_EQ(pixelAt(surface, 5, 2), 0u);
    EXPECT_EQ(pixelAt(surface, 6, 0), kFill);
    EXPECT_EQ(pixelAt(surface, 0, 6), kFill);
    EXPECT_EQ(pixelAt(surface, 3, 3), kFill);
  }
}

TEST(PixelStepBorderTest, PaintsOnlyAVisibleSideAtItsAlignment) {
  {
    auto surface = blankSurface(20, 14);
    PixelStepBorder().paint(Cairo::Context::create(surface), {0, 0, 20, 14});
    EXPECT_THAT(asciiMap(surface, {{0, '.'}}), ::testing::Each(std::string(20, '.')));
  }
  // A centred 2-unit side straddles the edge: one pixel row outside the
  // rectangle, one inside.
  auto surface = blankSurface(24, 18);
  PixelStepBorder({Rgba::fromArgb(kInk), 2, BorderStyle::solid, 0})
      .paint(Cairo::Context::create(surface), {2, 2, 20, 14});
  EXPECT_EQ(pixelAt(surface, 12, 1), kInk);
  EXPECT_EQ(pixelAt(surface, 12, 2), kInk);
  EXPECT_EQ(pixelAt(surface, 12, 0), 0u);
  EXPECT_EQ(pixelAt(surface, 12, 3), 0u);
}

}  // namespace
}  // namespace tarnivex::client
