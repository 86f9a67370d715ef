// The artwork bundle: every committed picture is in it, byte for byte, under
// the path the painters use, and the test seam hides exactly one file.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "client_resources.h"
#include "ui/brand_widgets.h"

namespace tarnivex::client {
namespace {

// Paths are kept without a leading slash, so each reader can add what it needs: a "/" for a bundle
// lookup, or the assets folder in place of the first segment for a disk read. A picture missing
// from this list is not covered by the tests below.
constexpr const char* kArtwork[] = {
    "assets/brand/arctic-skerrow.png",
    "assets/brand/tarnivex-app-icon.png",
    "assets/brand/tarnivex-horizontal-dark.png",
    "assets/brand/tarnivex-horizontal-light.png",
    "assets/login_animation/aurora-mask.png",
    "assets/login_animation/background.png",
    "assets/login_animation/edge-mask.png",
    "assets/login_animation/idle-atlas.png",
    "assets/login_animation/reflection-mask.png",
};

std::string committedBytes(const std::string& relative) {
  // sizeof counts the terminating zero, so the offset is 7 and drops the slash too:
  // "assets/brand/x.png" becomes "brand/x.png".
  std::ifstream in(std::string(TARNIVEX_ASSETS_DIR) + "/" + relative.substr(sizeof("assets")),
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string bundledBytes(const std::string& relative) {
  GBytes* bytes =
      g_resources_lookup_data(("/" + relative).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  // A path that is not in the bundle reads as an empty string, which the hiding test relies on.
  if (bytes == nullptr)
    return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The data belongs to the GBytes, so it is copied before the reference is dropped.
  std::string copy(data, size);
  g_bytes_unref(bytes);
  return copy;
}

bool pictureLoads(const std::string& relative) {
  return static_cast<bool>(loadBrandPicture("resource:///" + relative));
}

TEST(ClientResources, EveryPictureIsBundledAsCommittedAndLoads) {
  ASSERT_NE(EnsureClientResources(), nullptr);
  for (const std::string relative : kArtwork) {
    SCOPED_TRACE(relative);
    const auto committed = committedBytes(relative);
    // Both readers give an empty string for a file they cannot find, so without this check two
    // absences would compare equal.
    ASSERT_FALSE(committed.empty());
    EXPECT_EQ(bundledBytes(relative), committed);
    EXPECT_TRUE(pictureLoads(relative));
  }
  // The painters' own constants name bundled files.
  for (const char* used : {kBrandLogoLight, kBrandLogoDark, kSkerrowPicture}) {
    EXPECT_TRUE(pictureLoads(used)) << used;
  }
}

TEST(ClientResources, HiddenFileReadsAsMissingOnlyWhileHidden) {
  EnsureClientResources();
  const std::string hidden = "assets/login_animation/background.png";
  {
    // The hiding lasts as long as this object, so the checks after the inner block see the picture
    // again.
    ScopedHiddenClientResource hide("/" + hidden);
    ASSERT_TRUE(hide.ok());
    EXPECT_FALSE(pictureLoads(hidden));
    EXPECT_TRUE(bundledBytes(hidden).empty());
    for (const std::string relative : kArtwork) {
      if (relative == hidden)
        continue;
      EXPECT_TRUE(pictureLoads(relative)) << relative;
    }
  }
  EXPECT_TRUE(pictureLoads(hidden));
  EXPECT_EQ(bundledBytes(hidden), committedBytes(hidden));
}

}  // namespace
}  // namespace tarnivex::client
