#include "ui/sign_in_screen.h"

namespace tarnivex::client {

SignInScreen::SignInScreen(ScreenController& controller, UrlOpener& opener)
    : controller_(controller), opener_(opener) {
  set_name("sign-in-screen");
  hero_.set_margin_start(16);
  hero_.set_margin_end(16);
  hero_.set_margin_top(16);
  hero_.set_valign(Gtk::ALIGN_START);
  pack_start(hero_, false, false);
  show_all();
}

}  // namespace tarnivex::client
