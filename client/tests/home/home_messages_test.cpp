// Messages the customer did not go looking for: a notice and the
// device-limit chooser scroll into sight when they appear or change, and
// screen readers are told so that they read them out.
#include <atk/atk.h>
#include <gtest/gtest.h>

#include <string>

#include "home_test_support.h"

namespace tarnivex::client::testing {
namespace {

class HomeMessagesTest : public HomeTest {
 protected:
  // A short window, so that what comes below the tunnel card starts out of
  // sight, and a page tall enough to scroll.
  CustomerHomeScreen& ShowScrolledToTop() {
    controller_.hasVpnAccessState = true;
    controller_.deviceIdState = "d-1";
    controller_.deviceStateState = "ACTIVE";
    CustomerHomeScreen& page = Show(ThemeMode::dark, 560);
    Settle();
    page.scroller().get_vadjustment()->set_value(0);
    return page;
  }

  // Whether all of `widget` lies inside the part of the page in sight.
  static bool InSight(CustomerHomeScreen& page, Gtk::Widget& widget) {
    if (!widget.get_visible() || widget.get_allocated_height() <= 1)
      return false;
    int x = 0;
    int top = 0;
    if (!widget.translate_coordinates(*page.scroller().get_child(), 0, 0, x, top))
      return false;
    return top >= 0 && top + widget.get_allocated_height() <=
                           page.scroller().get_vadjustment()->get_page_size();
  }

  // Counts the times screen readers are told `widget` shows.
  static void CountShowing(Gtk::Widget& widget, int* count) {
    g_signal_connect(gtk_widget_get_accessible(widget.gobj()), "state-change::showing",
                     G_CALLBACK(+[](AtkObject*, gchar*, gboolean on, gpointer counter) {
                       if (on)
                         ++*static_cast<int*>(counter);
                     }),
                     count);
  }
};

TEST_F(HomeMessagesTest, NoticeIsBroughtIntoSightAndReadOutWhenItAppearsOrChanges) {
  CustomerHomeScreen& page = ShowScrolledToTop();
  ASSERT_FALSE(InSight(page, page.deviceCard())) << "the page must start scrolled to the top";
  int announced = 0;
  CountShowing(page.notice(), &announced);
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(page.notice().gobj()));
  EXPECT_EQ(atk_object_get_role(accessible), ATK_ROLE_ALERT);

  controller_.noticeState = "No se pudo iniciar el túnel VPN.";
  Notify();
  EXPECT_TRUE(RunUntil([&] { return InSight(page, page.notice()); }));
  EXPECT_EQ(std::string(atk_object_get_name(accessible)), "No se pudo iniciar el túnel VPN.");
  EXPECT_GE(announced, 1);

  // The same notice again is neither scrolled to nor read out again.
  const int before = announced;
  page.scroller().get_vadjustment()->set_value(0);
  Settle();
  ASSERT_FALSE(InSight(page, page.notice())) << "the notice must lie below the fold";
  Notify();
  Settle();
  EXPECT_EQ(announced, before);
  EXPECT_EQ(page.scroller().get_vadjustment()->get_value(), 0);

  // A changed one is.
  controller_.noticeState = "El sistema no autorizó la operación.";
  Notify();
  EXPECT_TRUE(RunUntil([&] { return InSight(page, page.notice()); }));
  EXPECT_GT(announced, before);
  EXPECT_EQ(std::string(atk_object_get_name(accessible)), "El sistema no autorizó la operación.");
}

TEST_F(HomeMessagesTest, ChooserComesIntoSightWithItsNotice) {
  CustomerHomeScreen& page = ShowScrolledToTop();
  int announced = 0;
  CountShowing(page.replacementCard(), &announced);
  controller_.noticeState =
      "La cuenta alcanzó el límite de dispositivos. Revisa la antigüedad y elige cuál retirar.";
  controller_.candidates = {MakeDevice("d-2", "Móvil", "ACTIVE")};
  Notify();
  EXPECT_TRUE(RunUntil([&] {
    return InSight(page, page.notice()) && page.replacementCard().rows().front()->chooseButton() &&
           InSight(page, *page.replacementCard().rows().front()->chooseButton());
  }));
  EXPECT_GE(announced, 1);
  EXPECT_EQ(
      atk_object_get_role(gtk_widget_get_accessible(GTK_WIDGET(page.replacementCard().gobj()))),
      ATK_ROLE_ALERT);
}

}  // namespace
}  // namespace tarnivex::client::testing
