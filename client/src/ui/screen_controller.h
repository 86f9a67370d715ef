// What the screens see of the controller: the state they show and the
// operations they start. Every operation is the controller's own work: a
// page may await it or drop the awaiting task (when the page goes) without
// stopping it. Outcomes arrive as change notifications and in the state.
// Tests script it; the program hands the screens the controller through
// AppControllerScreens.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/models.h"
#include "async/task.h"
#include "config/app_environment.h"
#include "vpn/vpn_platform.h"

namespace tarnivex::client {

class ScreenController {
 public:
  using Listener = std::function<void()>;
  using ListenerId = std::uint64_t;

  virtual ~ScreenController() = default;

  // --- State ---
  virtual bool initialized() const = 0;
  // An account and an access token.
  virtual bool isSignedIn() const = 0;
  virtual const AppEnvironment& environment() const = 0;
  virtual bool busy() const = 0;
  virtual bool registrationMode() const = 0;
  virtual const std::optional<std::string>& notice() const = 0;
  virtual const std::optional<Account>& account() const = 0;
  virtual bool hasVpnAccess() const = 0;
  virtual bool awaitingEntitlement() const = 0;
  virtual bool entitlementCheckExpired() const = 0;
  virtual const std::optional<std::string>& deviceId() const = 0;
  virtual const std::optional<std::string>& deviceName() const = 0;
  // A device state text; "NONE" when this computer has no device.
  virtual const std::string& deviceState() const = 0;
  virtual const std::vector<DeviceRecord>& replacementCandidates() const = 0;
  virtual VpnConnectionState vpnState() const = 0;
  virtual const std::optional<VpnTransition>& pendingVpnAction() const = 0;
  virtual bool canRevoke() const = 0;
  virtual bool canStartVpnAction() const = 0;

  // --- Change notification: listeners run after every change. ---
  virtual ListenerId addListener(Listener listener) = 0;
  virtual void removeListener(ListenerId id) = 0;

  // --- Operations ---
  virtual Task<void> initialize() = 0;
  // `email` is empty when none was entered.
  virtual Task<void> authenticate(std::string username, std::string password,
                                  std::string email) = 0;
  virtual Task<void> logout() = 0;
  virtual Task<void> refreshAccountState() = 0;
  virtual void toggleRegistrationMode() = 0;
  virtual Task<void> replaceDeviceAndConnect(std::string deviceId) = 0;
  virtual void dismissReplacementChoice() = 0;
  virtual Task<void> retryRegistrationEntitlement() = 0;
  virtual Task<void> revokeThisDevice() = 0;
  virtual Task<void> toggleVpn() = 0;
  // Synchronous; the last call the screens make.
  virtual void dispose() = 0;
};

}  // namespace tarnivex::client
