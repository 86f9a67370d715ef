// A controller whose state a test sets field by field and whose operations
// it records, for the pages: every operation notes itself in `calls` and
// ends at once, or waits at the gate the test put up for it.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_test_support/gate.h"
#include "ui/screen_controller.h"
#include "ui/url_opener.h"

namespace tarnivex::client::testing {

class ScriptedController : public ScreenController {
 public:
  ScriptedController();

  // --- The state, set by the test ---
  bool initializedState = false;
  std::optional<Account> accountState;
  bool hasAccessToken = false;
  AppEnvironment environmentState;
  bool busyState = false;
  bool registrationModeState = false;
  std::optional<std::string> noticeState;
  bool hasVpnAccessState = false;
  bool awaitingEntitlementState = false;
  bool entitlementCheckExpiredState = false;
  std::optional<std::string> deviceIdState;
  std::optional<std::string> deviceNameState;
  std::string deviceStateState = "NONE";
  std::vector<DeviceRecord> candidates;
  VpnConnectionState vpnStateState = VpnConnectionState::disconnected;
  std::optional<VpnTransition> pendingVpnActionState;
  bool canRevokeState = false;
  bool canStartVpnActionState = false;

  // Signed in as `username` (an account and an access token), or not.
  void SignIn(const std::string& username = "ana");
  void SignOut();
  // What the root page looks at, then Notify().
  void Set(bool initialized, bool signedIn) {
    initializedState = initialized;
    if (signedIn)
      SignIn();
    else
      SignOut();
    Notify();
  }

  // Every operation called, in order: "authenticate ana|pw|", "toggleVpn",
  // "replaceDeviceAndConnect d-1", ...
  std::vector<std::string> calls;
  std::size_t Count(const std::string& call) const {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
  // The next calls of `operation` (its name alone) wait at a closed gate,
  // returned, until the test opens it.
  std::shared_ptr<Gate> Hold(const std::string& operation);
  // Operations that have started and not ended.
  int running() const { return running_; }

  // Tells the listeners, as the controller does after a change.
  void Notify();
  std::size_t listenerCount() const { return listeners_.size(); }

  // --- ScreenController ---
  bool initialized() const override { return initializedState; }
  bool isSignedIn() const override { return accountState.has_value() && hasAccessToken; }
  const AppEnvironment& environment() const override { return environmentState; }
  bool busy() const override { return busyState; }
  bool registrationMode() const override { return registrationModeState; }
  const std::optional<std::string>& notice() const override { return noticeState; }
  const std::optional<Account>& account() const override { return accountState; }
  bool hasVpnAccess() const override { return hasVpnAccessState; }
  bool awaitingEntitlement() const override { return awaitingEntitlementState; }
  bool entitlementCheckExpired() const override { return entitlementCheckExpiredState; }
  const std::optional<std::string>& deviceId() const override { return deviceIdState; }
  const std::optional<std::string>& deviceName() const override { return deviceNameState; }
  const std::string& deviceState() const override { return deviceStateState; }
  const std::vector<DeviceRecord>& replacementCandidates() const override { return candidates; }
  VpnConnectionState vpnState() const override { return vpnStateState; }
  const std::optional<VpnTransition>& pendingVpnAction() const override {
    return pendingVpnActionState;
  }
  bool canRevoke() const override { return canRevokeState; }
  bool canStartVpnAction() const override { return canStartVpnActionState; }

  ListenerId addListener(Listener listener) override;
  void removeListener(ListenerId id) override;

  Task<void> initialize() override;
  Task<void> authenticate(std::string username, std::string password, std::string email) override;
  Task<void> logout() override;
  Task<void> refreshAccountState() override;
  void toggleRegistrationMode() override;
  Task<void> replaceDeviceAndConnect(std::string deviceId) override;
  void dismissReplacementChoice() override;
  Task<void> retryRegistrationEntitlement() override;
  Task<void> revokeThisDevice() override;
  Task<void> toggleVpn() override;
  void dispose() override;

 private:
  Task<void> Record(std::string operation, std::string call);

  std::map<ListenerId, Listener> listeners_;
  ListenerId lastId_ = 0;
  std::map<std::string, std::shared_ptr<Gate>> holds_;
  int running_ = 0;
};

// A URL opener that notes each address and answers as scripted: opened,
// not opened, or an error; or later, when a gate is put up.
class RecordingUrlOpener : public UrlOpener {
 public:
  enum class Answer { opened, notOpened, error };
  Answer answer = Answer::opened;
  std::shared_ptr<Gate> hold;
  std::vector<std::string> opened;

  Task<bool> open(std::string url) override;
};

// A device record as the API would send it.
DeviceRecord MakeDevice(const std::string& id, const std::string& name, const std::string& state,
                        const std::string& createdAt = "2025-03-03T08:05:00Z");

}  // namespace tarnivex::client::testing
