#include "ui/customer_home_screen.h"

namespace tarnivex::client {

CustomerHomeScreen::CustomerHomeScreen(ScreenController& controller,
                                       std::function<void()> onOpenSettings)
    : controller_(controller), onOpenSettings_(std::move(onOpenSettings)) {
  set_name("customer-home-screen");
  pack_start(banner_, false, false);
  show_all();
}

}  // namespace tarnivex::client
