// The home page of a signed-in customer: the header, the mascot banner, a
// greeting, the tunnel card with the one connect/disconnect button, the
// controller's notice, the access, replacement and device cards, and the
// privacy note, in a list that scrolls and refreshes the account when
// pulled down at its top. Made once; update() follows the controller in
// place, and the replacement rows are rebuilt only when the candidates
// change.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>

#include "async/task_scope.h"
#include "ui/brand_widgets.h"
#include "ui/home_cards.h"
#include "ui/message_in_view.h"
#include "ui/pull_to_refresh.h"
#include "ui/screen_controller.h"
#include "ui/screen_page.h"
#include "ui/tunnel_card.h"

namespace tarnivex::client {

class CustomerHomeScreen : public ScreenPage {
 public:
  static constexpr int kMarginSide = 20;
  static constexpr int kMarginTop = 14;
  static constexpr int kMarginBottom = 32;
  static constexpr int kBannerHeight = 190;

  CustomerHomeScreen(ScreenController& controller, std::function<void()> onOpenSettings);

  void update() override;

  SkerrowHero& banner() { return banner_; }
  _Header& header() { return header_; }
  Gtk::Label& greeting() { return greeting_; }
  Gtk::Label& subtitle() { return subtitle_; }
  _TunnelCard& tunnelCard() { return tunnelCard_; }
  _Notice& notice() { return notice_; }
  _AccessCard& accessCard() { return accessCard_; }
  _ReplacementCard& replacementCard() { return replacementCard_; }
  _DeviceCard& deviceCard() { return deviceCard_; }
  _PrivacyNote& privacyNote() { return privacyNote_; }
  Gtk::ScrolledWindow& scroller() { return scroller_; }
  Gtk::Box& list() { return list_; }
  PullToRefresh& pullToRefresh() { return pull_; }

 private:
  ScreenController& controller_;
  std::function<void()> onOpenSettings_;
  // A plain overlay: the list, and the refresh spinner over it.
  Gtk::Overlay overlay_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL};
  _Header header_;
  SkerrowHero banner_;
  Gtk::Label greeting_;
  Gtk::Label subtitle_;
  _TunnelCard tunnelCard_;
  _Notice notice_;
  _AccessCard accessCard_;
  _ReplacementCard replacementCard_;
  _DeviceCard deviceCard_;
  _PrivacyNote privacyNote_;
  PullToRefresh pull_;
  // After the widgets it scrolls to, so it goes first.
  ViewRevealer revealer_{scroller_};
  // Last: its tasks go before the widgets they touch.
  TaskScope scope_;
};

}  // namespace tarnivex::client
