/*
 * Picks one page from two controller flags and checks that choice again whenever the controller
 * announces a change. The constructor shows a page before it registers the listener and starts the
 * initialisation, so an announcement finds a page to update or swap. A replaced page stays in a
 * retired list until the main loop is idle.
 */
#include "app/root_screen.h"

#include "app/loading_screen.h"
#include "ui/customer_home_screen.h"
#include "ui/sign_in_screen.h"

namespace tarnivex::client {

RootPage RootPageFor(bool initialized, bool isSignedIn) {
  // Checked first, so (false, true) still gives loading and the sign-in flag counts only after
  // initialisation.
  if (!initialized)
    return RootPage::loading;
  return isSignedIn ? RootPage::home : RootPage::signIn;
}

_RootScreen::_RootScreen(ScreenController& controller, UrlOpener& opener,
                         std::function<void()> onOpenSettings)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      controller_(controller),
      opener_(opener),
      onOpenSettings_(std::move(onOpenSettings)) {
  set_name("root-screen");
  shown_ = RootPageFor(controller_.initialized(), controller_.isSignedIn());
  Rebuild();
  listener_ = controller_.addListener([this] { Rebuild(); });
  lifecycle_ = std::make_unique<AppLifecycleObserver>(*this, [this] {
    scope_.Spawn(controller_.refreshAccountState(), "Refreshing the account on return");
  });
  scope_.Spawn(controller_.initialize(), "Starting the controller");
}

_RootScreen::~_RootScreen() {
  // The idle callback captures this object, so it must not run once destruction has begun.
  dropRetired_.disconnect();
  lifecycle_.reset();
  controller_.removeListener(listener_);
  controller_.dispose();
}

void _RootScreen::Rebuild() {
  const RootPage choice = RootPageFor(controller_.initialized(), controller_.isSignedIn());
  if (page_ && choice == shown_) {
    page_->update();
    return;
  }
  if (page_) {
    remove(*page_);
    // A change can be announced from inside one of the old page's own
    // handlers, so the page is destroyed only once they have returned.
    retired_.push_back(std::move(page_));
    // One pending callback clears the whole list, so a second swap before it runs needs no other;
    // returning false removes it.
    if (!dropRetired_.connected())
      dropRetired_ = Glib::signal_idle().connect([this] {
        retired_.clear();
        return false;
      });
  }
  switch (choice) {
    case RootPage::loading:
      page_ = std::make_unique<_LoadingScreen>();
      break;
    case RootPage::signIn:
      page_ = std::make_unique<SignInScreen>(controller_, opener_);
      break;
    case RootPage::home:
      page_ = std::make_unique<CustomerHomeScreen>(controller_, onOpenSettings_);
      break;
  }
  shown_ = choice;
  pack_start(*page_, true, true);
  page_->show();
}

}  // namespace tarnivex::client
