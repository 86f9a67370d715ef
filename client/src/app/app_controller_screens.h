// The controller as the screens see it: state read through, operations
// started as tasks this object owns, so none outlives it.
#pragma once

#include "app_controller.h"
#include "async/task_scope.h"
#include "ui/screen_controller.h"

namespace tarnivex::client {

class AppControllerScreens final : public ScreenController {
 public:
  // `controller` must outlive this object.
  explicit AppControllerScreens(AppController& controller) : controller_(controller) {}

  bool initialized() const override { return controller_.initialized(); }
  bool isSignedIn() const override { return controller_.isSignedIn(); }
  std::string environmentName() const override { return controller_.environment().name(); }

  ListenerId addListener(Listener listener) override {
    return controller_.addListener(std::move(listener));
  }
  void removeListener(ListenerId id) override { controller_.removeListener(id); }

  void initialize() override { scope_.Spawn(controller_.initialize(), "Initialisation"); }
  void refreshAccountState() override {
    scope_.Spawn(controller_.refreshAccountState(), "Account refresh");
  }
  void dispose() override { controller_.dispose(); }

 private:
  AppController& controller_;
  // Last, so its tasks go before anything they use.
  TaskScope scope_;
};

}  // namespace tarnivex::client
