// The root page: the loading page until the controller has initialised,
// then the sign-in page or the home page. It starts the controller's
// initialisation when made, disposes of the controller when destroyed, and
// refreshes the account whenever the application comes back to the
// foreground.
#pragma once

#include <glibmm/main.h>

#include <functional>
#include <memory>
#include <vector>

#include "async/task_scope.h"
#include "ui/app_lifecycle.h"
#include "ui/screen_controller.h"
#include "ui/screen_page.h"
#include "ui/url_opener.h"

namespace tarnivex::client {

enum class RootPage { loading, signIn, home };

RootPage RootPageFor(bool initialized, bool isSignedIn);

class _RootScreen : public Gtk::Box {
 public:
  _RootScreen(ScreenController& controller, UrlOpener& opener,
              std::function<void()> onOpenSettings);
  ~_RootScreen() override;

  RootPage shownPage() const { return shown_; }
  ScreenPage& page() { return *page_; }

 private:
  // Swaps the page when the choice changes, else brings it up to date.
  void Rebuild();

  ScreenController& controller_;
  UrlOpener& opener_;
  std::function<void()> onOpenSettings_;
  RootPage shown_ = RootPage::loading;
  std::unique_ptr<ScreenPage> page_;
  std::vector<std::unique_ptr<ScreenPage>> retired_;
  sigc::connection dropRetired_;
  ScreenController::ListenerId listener_ = 0;
  std::unique_ptr<AppLifecycleObserver> lifecycle_;
  // Last, so the tasks awaiting the controller go first.
  TaskScope scope_;
};

}  // namespace tarnivex::client
