// The sign-in page. For now it shows the login scene alone; the form
// follows.
#pragma once

#include "ui/animated_login_hero.h"
#include "ui/screen_controller.h"
#include "ui/screen_page.h"

namespace tarnivex::client {

class SignInScreen : public ScreenPage {
 public:
  explicit SignInScreen(ScreenController& controller);

  AnimatedLoginHero& hero() { return hero_; }

 private:
  ScreenController& controller_;
  AnimatedLoginHero hero_;
};

}  // namespace tarnivex::client
