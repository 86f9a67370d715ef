// Pull-to-refresh on the home page's list, with synthesized scroll events
// as a wheel and a touchpad send them, and the overshoot a touch drag
// reports: one refresh per pull, the spinner until it returns, none while
// one runs, and nothing for scrolling that is not a pull.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "home_test_support.h"

namespace tarnivex::client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PullToRefreshTest : public testing::HomeTest {
 public:
  Gtk::ScrolledWindow& scroller() { return page_->scroller(); }

  void WheelUp() { Scroll(scroller(), GDK_SCROLL_UP); }
  void WheelDown() { Scroll(scroller(), GDK_SCROLL_DOWN); }
  void Swipe(double deltaY) { Scroll(scroller(), GDK_SCROLL_SMOOTH, deltaY); }
  // The fingers leave the touchpad: the motion ends.
  void Lift() { Scroll(scroller(), GDK_SCROLL_SMOOTH, 0, true); }
  void Overshoot(GtkPositionType edge) {
    g_signal_emit_by_name(scroller().gobj(), "edge-overshot", edge);
    testing::RunPending();
  }

  bool spinnerShown() { return page_->pullToRefresh().indicator().get_visible(); }
};

struct Pull {
  const char* name;
  std::function<void(PullToRefreshTest&)> pull;
};

TEST_F(PullToRefreshTest, APullRefreshesOnceWithTheSpinnerUntilItReturns) {
  const Pull pulls[] = {
      {"wheel step", [](PullToRefreshTest& t) { t.WheelUp(); }},
      {"touchpad", [](PullToRefreshTest& t) { t.Swipe(-4); }},
      {"touch drag", [](PullToRefreshTest& t) { t.Overshoot(GTK_POS_TOP); }},
  };
  for (const Pull& p : pulls) {
    SCOPED_TRACE(p.name);
    controller_.calls.clear();
    auto gate = controller_.Hold("refreshAccountState");
    Show();
    EXPECT_FALSE(spinnerShown());
    p.pull(*this);
    EXPECT_THAT(controller_.calls, ElementsAre("refreshAccountState"));
    ASSERT_TRUE(spinnerShown());
    // The spinner's disc sits 40 below the top of the list.
    _RefreshIndicator& indicator = page_->pullToRefresh().indicator();
    int x = 0;
    int y = 0;
    indicator.ring().translate_coordinates(scroller(), 0, 0, x, y);
    EXPECT_EQ(y + indicator.ring().get_allocated_height() / 2,
              PullToRefresh::kDisplacement + _RefreshIndicator::kSize / 2);

    // Pulls while it runs, in the same motion and in new ones, are ignored.
    p.pull(*this);
    Lift();
    Swipe(-4);
    Lift();
    WheelUp();
    Overshoot(GTK_POS_TOP);
    EXPECT_THAT(controller_.calls, ElementsAre("refreshAccountState"));
    EXPECT_TRUE(spinnerShown());

    gate->Open();
    ASSERT_TRUE(testing::RunUntil([&] { return !page_->pullToRefresh().refreshing(); }));
    EXPECT_FALSE(spinnerShown());
    EXPECT_THAT(controller_.calls, ElementsAre("refreshAccountState"));
  }
}

TEST_F(PullToRefreshTest, OneMotionIsOnePullAndANewMotionPullsAgain) {
  // Refreshes end at once here: only the motion rule keeps a long swipe
  // from refreshing over and over.
  Show();
  Swipe(-4);
  Swipe(-4);
  Swipe(-10);
  EXPECT_EQ(controller_.Count("refreshAccountState"), 1u);
  Lift();
  Swipe(-4);
  EXPECT_EQ(controller_.Count("refreshAccountState"), 2u);
  Lift();
  WheelUp();
  EXPECT_EQ(controller_.Count("refreshAccountState"), 3u);
}

TEST_F(PullToRefreshTest, ScrollingThatIsNotAPullRefreshesNothing) {
  // Short enough that the list scrolls.
  Show(ThemeMode::dark, 400);
  auto adjustment = scroller().get_vadjustment();
  ASSERT_GT(adjustment->get_upper(), adjustment->get_page_size() + 100);
  WheelDown();
  Lift();
  Swipe(4);
  Lift();
  Overshoot(GTK_POS_BOTTOM);
  // A motion that starts lower down and reaches the top is not a pull.
  adjustment->set_value(30);
  Swipe(-10);
  Swipe(-100);
  Swipe(-100);
  EXPECT_EQ(adjustment->get_value(), adjustment->get_lower());
  EXPECT_THAT(controller_.calls, IsEmpty());
  EXPECT_FALSE(spinnerShown());
  // A new one, from the top, is.
  Lift();
  Swipe(-4);
  EXPECT_THAT(controller_.calls, ElementsAre("refreshAccountState"));
}

}  // namespace
}  // namespace tarnivex::client
