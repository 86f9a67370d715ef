// The sign-in page. For now it shows the login scene alone; the form
// follows.
#pragma once

#include "ui/animated_login_hero.h"
#include "ui/screen_controller.h"
#include "ui/screen_page.h"
#include "ui/url_opener.h"

namespace tarnivex::client {

class SignInScreen : public ScreenPage {
 public:
  // `opener` opens the password-recovery page; both must outlive the page.
  SignInScreen(ScreenController& controller, UrlOpener& opener);

  AnimatedLoginHero& hero() { return hero_; }

 private:
  ScreenController& controller_;
  UrlOpener& opener_;
  AnimatedLoginHero hero_;
};

}  // namespace tarnivex::client
