// The controller as the screens see it: every call goes straight through.
#pragma once

#include "app_controller.h"
#include "ui/screen_controller.h"

namespace tarnivex::client {

// Hands each call of the screens' interface to one AppController, which it holds by reference and
// does not own. It keeps no state of its own, so a getter shows what the controller holds at that
// moment, and the getters that return references pass on the controller's own reference, not a
// copy. Operations return the controller's task unchanged, so its checks for disposal and for
// overlapping work apply here without being repeated.
class AppControllerScreens final : public ScreenController {
 public:
  // `controller` must outlive this object.
  explicit AppControllerScreens(AppController& controller) : c_(controller) {}

  bool initialized() const override { return c_.initialized(); }
  bool isSignedIn() const override { return c_.isSignedIn(); }
  const AppEnvironment& environment() const override { return c_.environment(); }
  bool busy() const override { return c_.busy(); }
  bool registrationMode() const override { return c_.registrationMode(); }
  const std::optional<std::string>& notice() const override { return c_.notice(); }
  const std::optional<Account>& account() const override { return c_.account(); }
  bool hasVpnAccess() const override { return c_.hasVpnAccess(); }
  bool awaitingEntitlement() const override { return c_.awaitingEntitlement(); }
  bool entitlementCheckExpired() const override { return c_.entitlementCheckExpired(); }
  const std::optional<std::string>& deviceId() const override { return c_.deviceId(); }
  const std::optional<std::string>& deviceName() const override { return c_.deviceName(); }
  const std::string& deviceState() const override { return c_.deviceState(); }
  const std::vector<DeviceRecord>& replacementCandidates() const override {
    return c_.replacementCandidates();
  }
  VpnConnectionState vpnState() const override { return c_.vpnState(); }
  const std::optional<VpnTransition>& pendingVpnAction() const override {
    return c_.pendingVpnAction();
  }
  bool canRevoke() const override { return c_.canRevoke(); }
  bool canStartVpnAction() const override { return c_.canStartVpnAction(); }

  // The controller returns 0 and registers nothing once it is disposed or when the listener is
  // empty.
  ListenerId addListener(Listener listener) override { return c_.addListener(std::move(listener)); }
  void removeListener(ListenerId id) override { c_.removeListener(id); }

  // The first call does the work; a later one completes at once, even while the first is still
  // running.
  Task<void> initialize() override { return c_.initialize(); }
  // If another exclusive operation is running, the task completes without signing in and without
  // reporting it.
  Task<void> authenticate(std::string username, std::string password, std::string email) override {
    return c_.authenticate(std::move(username), std::move(password), std::move(email));
  }
  Task<void> logout() override { return c_.logout(); }
  // Does nothing when signed out or busy; a failed load is caught there and shows at most as a
  // notice.
  Task<void> refreshAccountState() override { return c_.refreshAccountState(); }
  // Also clears the notice, and the listeners run before this call returns.
  void toggleRegistrationMode() override { c_.toggleRegistrationMode(); }
  Task<void> replaceDeviceAndConnect(std::string deviceId) override {
    return c_.replaceDeviceAndConnect(std::move(deviceId));
  }
  void dismissReplacementChoice() override { c_.dismissReplacementChoice(); }
  Task<void> retryRegistrationEntitlement() override { return c_.retryRegistrationEntitlement(); }
  Task<void> revokeThisDevice() override { return c_.revokeThisDevice(); }
  Task<void> toggleVpn() override { return c_.toggleVpn(); }
  void dispose() override { c_.dispose(); }

 private:
  AppController& c_;
};

}  // namespace tarnivex::client
