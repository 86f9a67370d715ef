// The home page. For now it shows the mascot banner alone; the cards
// follow.
#pragma once

#include <functional>

#include "ui/brand_widgets.h"
#include "ui/screen_controller.h"
#include "ui/screen_page.h"

namespace tarnivex::client {

class CustomerHomeScreen : public ScreenPage {
 public:
  CustomerHomeScreen(ScreenController& controller, std::function<void()> onOpenSettings);

  SkerrowHero& banner() { return banner_; }

 private:
  ScreenController& controller_;
  std::function<void()> onOpenSettings_;
  SkerrowHero banner_;
};

}  // namespace tarnivex::client
