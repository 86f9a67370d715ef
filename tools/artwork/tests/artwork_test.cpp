// The committed pictures are what the pixel maps draw, at the sizes the
// client's painters assume, in the brand palette only.
#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "artwork.h"

namespace fs = std::filesystem;
using tarnivex::artwork::Picture;

namespace {

// Pixels of a PNG as 0xAARRGGBB (premultiplied, which equals straight for
// opaque and clear pixels, the only kinds allowed), or no pixels when the
// file does not load.
struct Loaded {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;
};

// Repaints the decoded picture onto an ARGB32 surface of the same size before reading it, so each
// file yields pixels in one layout whatever format cairo chose when decoding. A file that fails to
// load gives 0 × 0, which the callers' size and emptiness checks rely on.
Loaded load(const fs::path& file) {
  Loaded out;
  cairo_surface_t* surface = cairo_image_surface_create_from_png(file.c_str());
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_t* argb =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(surface),
                                   cairo_image_surface_get_height(surface));
    cairo_t* cr = cairo_create(argb);
    cairo_set_source_surface(cr, surface, 0, 0);
    // SOURCE copies colour and alpha as they are instead of blending them with what the target
    // holds.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    // cairo requires a flush before the pixel memory is read directly, or pending drawing may be
    // absent from it.
    cairo_surface_flush(argb);
    out.width = cairo_image_surface_get_width(argb);
    out.height = cairo_image_surface_get_height(argb);
    // The stride counts bytes, not pixels, so it is added to the byte pointer before the cast;
    // copying `width` values then leaves out any padding at the row's end.
    const int stride = cairo_image_surface_get_stride(argb);
    const unsigned char* data = cairo_image_surface_get_data(argb);
    for (int y = 0; y < out.height; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      out.argb.insert(out.argb.end(), row, row + out.width);
    }
    cairo_surface_destroy(argb);
  }
  // cairo returns an error surface rather than null on failure, so it is destroyed on both paths.
  cairo_surface_destroy(surface);
  return out;
}

// Each test draws the whole set afresh into a temporary folder of its own, so `dir_` holds new
// pictures while TARNIVEX_ASSETS_DIR holds the committed ones.
class ArtworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/tarnivex-artwork-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const Picture& picture : tarnivex::artwork::drawAll()) {
      std::string error;
      ASSERT_TRUE(tarnivex::artwork::writePng(picture, dir_, &error)) << error;
      paths_.push_back(picture.path);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::vector<std::string> paths_;
};

// The sizes the painters draw with: the scene's 320 × 200 layers, the
// atlas of 6 × 3 cells of 100 × 105, the logos at twice their art size.
const std::map<std::string, std::pair<int, int>> kSizes = {
    {"login_animation/background.png", {320, 200}},
    {"login_animation/aurora-mask.png", {320, 200}},
    {"login_animation/reflection-mask.png", {320, 200}},
    {"login_animation/edge-mask.png", {320, 200}},
    {"login_animation/idle-atlas.png", {600, 315}},
    {"brand/tarnivex-horizontal-light.png", {172, 48}},
    {"brand/tarnivex-horizontal-dark.png", {172, 48}},
    {"brand/arctic-skerrow.png", {640, 240}},
    {"brand/tarnivex-app-icon.png", {32, 32}},
};

TEST_F(ArtworkTest, RegeneratedFilesMatchTheCommittedOnesAtTheirSizes) {
  std::vector<std::string> expected;
  for (const auto& [path, size] : kSizes) {
    expected.push_back(path);
  }
  // The map already iterates in key order, so sorting the drawn paths is enough to compare the
  // lists; a missing, extra or twice-drawn picture makes them differ.
  std::vector<std::string> drawn = paths_;
  std::sort(drawn.begin(), drawn.end());
  EXPECT_EQ(drawn, expected);

  for (const auto& [path, size] : kSizes) {
    SCOPED_TRACE(path);
    const Loaded fresh = load(dir_ / path);
    const Loaded committed = load(fs::path(TARNIVEX_ASSETS_DIR) / path);
    EXPECT_EQ(fresh.width, size.first);
    EXPECT_EQ(fresh.height, size.second);
    ASSERT_EQ(committed.width, fresh.width) << "run `ninja artwork` and commit assets/";
    ASSERT_EQ(committed.height, fresh.height);
    // Compared inside EXPECT_TRUE so that a mismatch prints the hint and not both pixel lists,
    // 64,000 values each for a 320 × 200 layer.
    EXPECT_TRUE(committed.argb == fresh.argb) << "run `ninja artwork` and commit assets/";
  }
}

TEST_F(ArtworkTest, CommittedFilesUseOnlyThePaletteOrFullTransparency) {
  const std::vector<std::uint32_t>& palette = tarnivex::artwork::palette();
  for (const auto& [path, size] : kSizes) {
    SCOPED_TRACE(path);
    const Loaded committed = load(fs::path(TARNIVEX_ASSETS_DIR) / path);
    // Without this, a file that does not load would pass, as the loop below would have no pixels
    // to check.
    ASSERT_FALSE(committed.argb.empty());
    const bool mask = path.find("-mask") != std::string::npos;
    for (std::uint32_t px : committed.argb) {
      const bool ok = px == 0 || std::find(palette.begin(), palette.end(), px) != palette.end();
      ASSERT_TRUE(ok) << std::hex << px;
      // Masks are held to a stricter rule than palette membership: the top byte, alpha, must be
      // 0xFF unless the whole pixel is zero.
      if (mask) {
        ASSERT_TRUE(px == 0 || px >> 24 == 0xFF) << std::hex << px;
      }
    }
  }
}

TEST_F(ArtworkTest, MasksHaveOpaqueAndClearPartsAndOpaquePicturesHaveNoHoles) {
  // True demands more than the name says: at least one clear pixel and at least one that is not.
  // False allows no clear pixel.
  const std::map<std::string, bool> kMayBeClear = {
      {"login_animation/aurora-mask.png", true}, {"login_animation/reflection-mask.png", true},
      {"login_animation/edge-mask.png", true},   {"login_animation/background.png", false},
      {"brand/arctic-skerrow.png", false},
  };
  for (const auto& [path, mayBeClear] : kMayBeClear) {
    SCOPED_TRACE(path);
    const Loaded picture = load(dir_ / path);
    const auto clear = std::count(picture.argb.begin(), picture.argb.end(), 0u);
    if (mayBeClear) {
      EXPECT_GT(clear, 0);
      EXPECT_LT(clear, static_cast<long>(picture.argb.size()));
    } else {
      EXPECT_EQ(clear, 0);
    }
  }
  // The edge mask keeps the middle and cuts the corners in steps.
  const Loaded edge = load(dir_ / "login_animation/edge-mask.png");
  // Row-major index for a 320-wide picture: (319, 199) gives 199 × 320 + 319 = 63999, the last
  // pixel.
  auto at = [&](int x, int y) { return edge.argb[static_cast<std::size_t>(y) * 320 + x]; };
  EXPECT_EQ(at(0, 0), 0u);
  EXPECT_EQ(at(319, 199), 0u);
  EXPECT_NE(at(160, 0), 0u);
  EXPECT_NE(at(0, 100), 0u);
  EXPECT_NE(at(160, 100), 0u);
}

TEST_F(ArtworkTest, EveryAtlasCellHoldsSkerrowStandingOnItsBottomRow) {
  const Loaded atlas = load(dir_ / "login_animation/idle-atlas.png");
  // The index arithmetic below takes 600 pixels per row, so another width must end the test here.
  ASSERT_EQ(atlas.width, 600);
  for (int row = 0; row < 3; ++row) {
    for (int pose = 0; pose < 6; ++pose) {
      SCOPED_TRACE(testing::Message() << "cell " << pose << "," << row);
      int opaque = 0;
      int bottom = 0;
      for (int y = 0; y < 105; ++y) {
        for (int x = 0; x < 100; ++x) {
          // Skips whole cells, then moves inside one: row 1, pose 2, y 4, x 5 gives (105 + 4) ×
          // 600 + 200 + 5 = 65605.
          if (atlas.argb[static_cast<std::size_t>(row * 105 + y) * 600 + pose * 100 + x] != 0) {
            ++opaque;
            bottom += y == 104 ? 1 : 0;
          }
        }
      }
      // A cell has 100 × 105 = 10,500 pixels, so this asks for a little under a tenth of it to be
      // drawn.
      EXPECT_GT(opaque, 1000);
      EXPECT_GT(bottom, 0);
    }
  }
  // Eye rows differ (blinks) and lifted poses differ from the rest pose.
  auto cell = [&](int pose, int row) {
    // Gathers the cell's 105 separate runs of 100 pixels into one list, so that two cells can be
    // compared as a whole.
    std::vector<std::uint32_t> out;
    for (int y = 0; y < 105; ++y) {
      const auto* start = &atlas.argb[static_cast<std::size_t>(row * 105 + y) * 600 + pose * 100];
      out.insert(out.end(), start, start + 100);
    }
    return out;
  };
  EXPECT_NE(cell(0, 0), cell(0, 1));
  EXPECT_NE(cell(0, 1), cell(0, 2));
  EXPECT_NE(cell(0, 0), cell(2, 0));
}

}  // namespace
