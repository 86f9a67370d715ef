// Screenshots of the home page in both themes, written to the build tree's
// test artifacts for a person to look at: three tunnel states, the
// replacement card, and both dialogs open. Probed for the colours the
// design fixes, so that a blank or unthemed page fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "home_test_support.h"

namespace tarnivex::client {
namespace {

class HomeScreenshotTest : public testing::HomeTest,
                           public ::testing::WithParamInterface<ThemeMode> {
 protected:
  static constexpr int kHeight = 1000;

  const BrandPalette& palette() const {
    return GetParam() == ThemeMode::light ? BrandPalette::light() : BrandPalette::dark();
  }

  // The whole window's content, written as `<name>-<mode>.png`.
  Cairo::RefPtr<Cairo::ImageSurface> Shoot(const std::string& name) {
    testing::RunPending();
    auto surface = Render(*host_);
    std::filesystem::create_directories(TARNIVEX_TEST_ARTIFACTS_DIR);
    surface->write_to_png(std::string(TARNIVEX_TEST_ARTIFACTS_DIR) + "/" + name + "-" +
                          (GetParam() == ThemeMode::light ? "light" : "dark") + ".png");
    return surface;
  }

  void Device(const std::string& state) {
    controller_.deviceIdState = "d-1";
    controller_.deviceNameState = "Portátil de Ana";
    controller_.deviceStateState = state;
    controller_.hasVpnAccessState = true;
    controller_.canRevokeState = state == "ACTIVE";
    controller_.canStartVpnActionState = true;
  }
};

TEST_P(HomeScreenshotTest, TunnelStates) {
  Device("ACTIVE");
  CustomerHomeScreen& page = Show(GetParam(), kHeight);
  ASSERT_TRUE(testing::RunUntil([&] { return page.banner().hasPicture(); }));

  Shoot("disconnected");
  // The cards' borders are the outline colour: 2 wide on the tunnel card,
  // 1.5 on the others (its first pixel fully covered).
  auto tunnel = Render(page.tunnelCard());
  const int middle = tunnel->get_height() / 2;
  EXPECT_EQ(testing::pixelAt(tunnel, 0, middle), palette().outline.toArgb());
  EXPECT_EQ(testing::pixelAt(tunnel, 1, middle), palette().outline.toArgb());
  EXPECT_EQ(testing::pixelAt(tunnel, 2, middle), palette().surface.toArgb());
  // Its shadow lies below it, over the page.
  int cardX = 0;
  int cardY = 0;
  page.tunnelCard().translate_coordinates(*host_, 0, 0, cardX, cardY);
  auto whole = Render(*host_);
  const int below = cardY + page.tunnelCard().get_allocated_height() + 8;
  EXPECT_NE(testing::pixelAt(whole, cardX + tunnel->get_width() / 2, below),
            palette().background.toArgb());
  auto access = Render(page.accessCard());
  EXPECT_EQ(testing::pixelAt(access, 0, access->get_height() / 2), palette().outline.toArgb());
  EXPECT_EQ(testing::pixelAt(access, access->get_width() - 1, 5), palette().outline.toArgb());
  // The enabled main button in the accent.
  auto enabled = Render(page.tunnelCard().mainButton());
  EXPECT_EQ(testing::pixelAt(enabled, 6, 3), palette().accent.toArgb());

  controller_.vpnStateState = VpnConnectionState::connecting;
  Notify();
  Shoot("connecting");
  // Disabled while moving: #354064 behind a label in textMuted.
  auto disabled = Render(page.tunnelCard().mainButton());
  EXPECT_EQ(testing::pixelAt(disabled, 6, 3), home_ui::ActionButton::kDisabledFill.toArgb());
  EXPECT_GT(testing::countPixels(disabled, palette().textMuted.toArgb()), 5);
  EXPECT_EQ(testing::countPixels(disabled, palette().onAccent.toArgb()), 0);

  controller_.vpnStateState = VpnConnectionState::connected;
  Notify();
  Shoot("connected");
}

TEST_P(HomeScreenshotTest, ReplacementCardAndDialogs) {
  Device("ACTIVE");
  controller_.noticeState =
      "Esta cuenta ya tiene el máximo de dispositivos. Elige uno para retirarlo.";
  controller_.candidates = {
      testing::MakeDevice("d-7", "Móvil antiguo", "REVOKING", "2024-11-02T10:00:00Z"),
      testing::MakeDevice("d-8", "Tableta del salón", "ACTIVE", "2025-01-15T10:00:00Z"),
      testing::MakeDevice("d-9", "Portátil del trabajo", "ACTIVE", "2025-03-03T08:05:00Z")};
  CustomerHomeScreen& page = Show(GetParam(), kHeight);
  ASSERT_TRUE(testing::RunUntil([&] { return page.banner().hasPicture(); }));
  // The replacement card in view.
  auto adjustment = page.scroller().get_vadjustment();
  int x = 0;
  int y = 0;
  page.replacementCard().translate_coordinates(page.list(), 0, 0, x, y);
  adjustment->set_value(
      std::min<double>(y - 300, adjustment->get_upper() - adjustment->get_page_size()));
  Shoot("replacement");

  Click(*page.replacementCard().rows().at(1)->chooseButton());
  ASSERT_NE(host_->dialog(), nullptr);
  auto withDialog = Shoot("dialog-replacement");
  // The scrim darkens the page around the dialog.
  EXPECT_NE(testing::pixelAt(withDialog, 4, 4), palette().background.toArgb());
  Click(host_->dialog()->noButton());

  page.deviceCard().translate_coordinates(page.list(), 0, 0, x, y);
  adjustment->set_value(std::min<double>(y, adjustment->get_upper() - adjustment->get_page_size()));
  Click(page.deviceCard().revokeButton());
  ASSERT_NE(host_->dialog(), nullptr);
  Shoot("dialog-revoke");
  Click(host_->dialog()->noButton());
  EXPECT_TRUE(controller_.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Themes, HomeScreenshotTest,
                         ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) {
                           return std::string(info.param == ThemeMode::light ? "light" : "dark");
                         });

}  // namespace
}  // namespace tarnivex::client
