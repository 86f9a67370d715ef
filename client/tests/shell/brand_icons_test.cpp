// The pages' shared icons and busy ring on screen: drawn in the colour
// asked for, from the desktop's icon theme or the icon font standing in,
// and the ring turning only while it can be seen with animations on.
#include <gtest/gtest.h>
#include <gtkmm/settings.h>
#include <gtkmm/window.h>

#include <memory>
#include <vector>

#include "client_test_support/page_test_support.h"
#include "surface_probe.h"
#include "ui/brand_icons.h"

namespace tarnivex::client {
namespace {

class BrandIconsTest : public testing::PageDisplayTest {
 protected:
  void TearDown() override {
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
  }

  // `widget` shown alone in a window of its own, then drawn on an image
  // surface.
  Cairo::RefPtr<Cairo::ImageSurface> Show(Gtk::Widget& widget) {
    windows_.push_back(std::make_unique<Gtk::Window>());
    window_ = windows_.back().get();
    window_->add(widget);
    window_->show_all();
    EXPECT_TRUE(testing::RunUntil([&] { return widget.get_mapped(); }));
    testing::RunPending();
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, widget.get_allocated_width(),
                                               widget.get_allocated_height());
    gtk_widget_draw(widget.gobj(), Cairo::Context::create(surface)->cobj());
    surface->flush();
    return surface;
  }

  std::vector<std::unique_ptr<Gtk::Window>> windows_;
  Gtk::Window* window_ = nullptr;
};

constexpr Rgba kColour = Rgba::fromArgb(0xFF12AB34);

TEST_F(BrandIconsTest, PixelIconDrawsItsGlyphInTheColourAsked) {
  PixelIcon icon(57780, 20, [] { return kColour; });
  auto drawn = Show(icon);
  EXPECT_EQ(drawn->get_width(), 20);
  EXPECT_GT(testing::countPixels(drawn, kColour.toArgb()), 10);
}

TEST_F(BrandIconsTest, StandardIconComesFromTheThemeElseFromTheFont) {
  StandardIcon themed("view-refresh-symbolic", 16, [] { return kColour; });
  auto drawn = Show(themed);
  EXPECT_TRUE(themed.fromTheme());
  EXPECT_GT(testing::countPixels(drawn, kColour.toArgb()), 5);

  StandardIcon missing(
      "no-such-icon-anywhere-symbolic", 16, [] { return kColour; }, 57780);
  drawn = Show(missing);
  EXPECT_FALSE(missing.fromTheme());
  EXPECT_GT(testing::countPixels(drawn, kColour.toArgb()), 5);
}

TEST_F(BrandIconsTest, ProgressRingTurnsOnlyWhileShownWithAnimationsOn) {
  ProgressRing ring(17, 2, [] { return kColour; });
  auto still = Show(ring);
  ASSERT_FALSE(Gtk::Settings::get_default()->property_gtk_enable_animations().get_value());
  EXPECT_FALSE(ring.ticking());
  // Standing still it shows a quarter of the circle.
  EXPECT_GT(testing::countPixels(still, kColour.toArgb()), 5);

  Gtk::Settings::get_default()->property_gtk_enable_animations() = true;
  EXPECT_TRUE(ring.ticking());
  window_->hide();
  ASSERT_TRUE(testing::RunUntil([&] { return !ring.get_mapped(); }));
  EXPECT_FALSE(ring.ticking());
  window_->show();
  ASSERT_TRUE(testing::RunUntil([&] { return ring.get_mapped(); }));
  EXPECT_TRUE(ring.ticking());
}

}  // namespace
}  // namespace tarnivex::client
