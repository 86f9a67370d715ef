// The client's one piece of application state: the session, the account and
// its entitlement, this computer's device, and the tunnel as the screens see
// it. It is the only code that talks to the API client, the session store
// and the host bridge; the screens read its getters, listen for changes and
// call its operations.
//
// Everything runs on the client's single main loop. Operations that the
// screens start run as tasks owned by the controller (its TaskScope), and the
// Task<void> an operation returns only waits for that work: dropping it does
// not stop the work, and dispose() ends all of it. After dispose() an
// operation still being awaited completes, without error, on the main loop's
// next turn (an idle dispatch, not a timer); nothing runs in the controller
// any more, and no timer of it fires.
//
// Changes since the header was first published: environment() was added
// (16:28), for the sign-in screen's configuration message.
//
// Implementation by concern: app_controller.cpp (session and account),
// app_controller_devices.cpp (registration, entitlement, replacement,
// revocation), app_controller_vpn.cpp (the tunnel's state machine).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_value.h"
#include "api/models.h"
#include "async/scheduler.h"
#include "async/task.h"
#include "async/task_scope.h"
#include "config/app_environment.h"
#include "security/access_token.h"
#include "vpn/vpn_platform.h"

namespace tarnivex::client {

class ApiClient;
class SessionStore;

namespace controller_detail {
class SharedOutcome;
}

// The sign-in was answered for someone who is not only a customer (staff,
// or a challenge we do not take part in). This client refuses it.
class CustomerOnlyAccountException : public std::runtime_error {
 public:
  CustomerOnlyAccountException()
      : std::runtime_error("the account is not a customer-only account") {}
};

class AppController {
 public:
  using ListenerId = std::uint64_t;
  using Listener = std::function<void()>;

  // How long a registration waits for the account's VPN access, and how
  // often it asks.
  static constexpr Duration kEntitlementWait{60000};
  static constexpr Duration kEntitlementPollPeriod{2000};
  // Reads of a device's status while waiting for a state, and the pause
  // between two of them.
  static constexpr int kDeviceStateAttempts = 60;
  static constexpr Duration kDeviceStatePause{2000};
  // Account poll periods: an ACTIVE device, and one still on its way
  // (PENDING, PROVISIONING, REVOKING).
  static constexpr Duration kActivePollPeriod{20000};
  static constexpr Duration kTransitionalPollPeriod{5000};
  // Confirmation of a VPN action: the first query, then one per period.
  static constexpr Duration kFirstConfirmationDelay{500};
  static constexpr Duration kConfirmationPeriod{1000};

  // Construction starts nothing: no request, no subscription, no timer.
  // `scheduler` must outlive the controller.
  AppController(AppEnvironment environment, std::shared_ptr<ApiClient> api,
                std::shared_ptr<SessionStore> sessions, std::shared_ptr<VpnPlatform> vpn,
                Scheduler& scheduler);
  // Disposes first. Destroy it from outside its own listeners; dispose() is
  // the call that is safe from anywhere.
  ~AppController();
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // --- What the screens show ------------------------------------------------
  // The sign-in screen shows its configurationError().
  const AppEnvironment& environment() const { return environment_; }
  bool initialized() const { return initialized_; }
  bool busy() const { return busy_; }
  bool registrationMode() const { return registrationMode_; }
  const std::optional<std::string>& notice() const { return notice_; }
  const std::optional<Account>& account() const { return account_; }
  bool hasVpnAccess() const { return hasVpnAccess_; }
  bool awaitingEntitlement() const { return awaitingEntitlement_; }
  bool entitlementCheckExpired() const { return entitlementCheckExpired_; }
  const std::optional<std::string>& deviceId() const { return deviceId_; }
  const std::optional<std::string>& deviceName() const { return deviceName_; }
  // A device_state text; NONE when this computer has no device.
  const std::string& deviceState() const { return deviceState_; }
  const std::vector<DeviceRecord>& replacementCandidates() const { return replacementCandidates_; }
  VpnConnectionState vpnState() const { return vpnState_; }
  const std::optional<VpnTransition>& pendingVpnAction() const { return pendingVpnAction_; }

  // An account and an access token.
  bool isSignedIn() const;
  // Signed in, a device id, and the device neither REVOKING nor REVOKED.
  bool canRevoke() const;
  // Signed in with VPN access, and the device NONE, FAILED or ACTIVE.
  bool canConnect() const;
  // canConnect, and the tunnel not owned by another VPN; or this
  // environment's tunnel up, which can always be stopped.
  bool canStartVpnAction() const;

  // --- Change notification ---------------------------------------------------
  // Listeners are called without arguments after every change a screen can
  // show. A listener may add or remove listeners, or dispose, while called.
  ListenerId addListener(Listener listener);
  void removeListener(ListenerId id);

  // --- Operations --------------------------------------------------------------
  // None of these fails in ordinary use (logout excepted, see there); the
  // outcome is in the fields and in notice().

  // Once: subscribes to the tunnel's states and resumes a stored session.
  // Later calls do nothing.
  Task<void> initialize();
  // Signs in, or registers and then signs in when registrationMode() is on.
  // `email` is empty when none was entered.
  Task<void> authenticate(std::string username, std::string password, std::string email);
  // Fails only when the stored refresh token cannot be read or deleted.
  Task<void> logout();
  Task<void> refreshAccountState();
  // Switches between the sign-in and the registration form. Synchronous.
  void toggleRegistrationMode();
  // Revokes the candidate with this id, waits for the node to confirm, then
  // registers this computer and connects.
  Task<void> replaceDeviceAndConnect(std::string deviceId);
  // Synchronous.
  void dismissReplacementChoice();
  Task<void> retryRegistrationEntitlement();
  Task<void> revokeThisDevice();
  Task<void> toggleVpn();
  // Stops every timer and task, the state subscription and the API client,
  // and forgets the listeners. Sends nothing anywhere. Idempotent.
  void dispose();
  bool disposed() const { return disposed_; }

 private:
  using Request = std::function<Task<std::optional<Json>>()>;

  // --- Plumbing (app_controller.cpp) ---
  // Drops a notice the state now disproves, then calls the listeners.
  void notifyListeners();
  void DropDisprovedNotices();
  // Runs `work` as the controller's own task and waits for it; see the top.
  Task<void> RunOwned(Task<void> work, const char* what);
  void Spawn(Task<void> work, const char* what);
  void StartTimer(OneShotTimer& timer, Duration delay, std::function<void()> fire);
  // The collaborators, refused once disposed so that a stretch of work still
  // running when dispose() came sends nothing more.
  VpnPlatform& host();
  SessionStore& store();
  ApiClient& api();
  // `{id}` of a device path: the id percent-encoded as one path segment.
  // Throws ApiException(502) for an id that cannot be one.
  static std::string DevicePath(std::string_view id, std::string_view rest = {});
  // Not empty and not a dot segment.
  static bool IsUsableDeviceId(std::string_view id);

  // --- Session and account (app_controller.cpp) ---
  Task<void> _withBusy(Task<void> action);
  Task<void> initializeWork();
  Task<void> authenticateWork(std::string username, std::string password, std::string email);
  Task<void> logoutWork();
  Task<void> refreshAccountStateWork();
  // A refresh or poll went through: the notice of an earlier failed one
  // goes.
  void DropRefreshFailureNotice();
  // A NO_ENTITLEMENT refusal while signed in without access: the page shows
  // that state already, so it sets no notice.
  bool RepeatsNoAccessState(std::exception_ptr failure) const;
  Task<void> _acceptSession(AuthSession session);
  Task<void> _refreshSession(std::string refreshToken);
  Task<std::optional<Json>> _authorized(Request request);
  Task<void> SharedRefresh();
  Task<void> _clearSession();
  // Forgets the access token, the account and its access, and stops the
  // account poll and any entitlement wait; the stored items are the
  // caller's.
  void SignOutInMemory();
  // Disconnects, clears the host's identity and the stored device id, and
  // resets the device fields.
  Task<void> ForgetDevice();
  // The stored note of devices left behind on this computer, account id to
  // device id; an empty object when there is none that can be read.
  Task<Json> ReadLeftDevices();
  // Notes the stored device as left behind by `accountId`, before another
  // account's sign-in forgets it here; never fails.
  Task<void> RememberLeftDevice(std::string accountId);
  // Revokes the device the signed-in account left behind on this computer,
  // if any; kept for the next sign-in when that fails. Never fails.
  Task<void> RetireLeftDevice();
  static constexpr std::size_t kLeftDevicesKept = 8;
  Task<void> _loadAccountState();
  // GET /access into hasVpnAccess(); an access withdrawn while the tunnel
  // is up closes it.
  Task<void> LoadAccess();
  // The session binding of the stored device `id` into the device fields;
  // a device the provider failed, revoked or no longer knows takes the
  // tunnel with it.
  Task<void> LoadDevice(std::string id);
  void _schedulePolling();
  Task<void> OnPollTimer();

  // --- Devices and entitlement (app_controller_devices.cpp) ---
  void _clearRegistrationEntitlementWait();
  void ExpireEntitlementWait();
  void _scheduleRegistrationEntitlementPoll();
  Task<void> OnEntitlementTimer();
  Task<void> retryRegistrationEntitlementWork();
  Task<bool> _registerAndConnect();
  Task<bool> _waitForDeviceState(std::string id, std::string target);
  Task<void> replaceDeviceAndConnectWork(std::string deviceId);
  Task<void> ReplaceSteps(DeviceRecord candidate, std::uint64_t startSequence);
  Task<void> revokeThisDeviceWork();
  Task<void> RevokeSteps(std::string id);
  Task<void> _clearRevokedLocalDevice();
  // Hands an ACTIVE device's tunnel parameters to the host once per run and
  // device.
  Task<void> SaveProfileOnce(DeviceStatus status);

  // --- The tunnel (app_controller_vpn.cpp) ---
  void BeginVpnAction(VpnTransition action);
  Task<void> toggleVpnWork();
  Task<void> ToggleSteps(VpnTransition action, std::uint64_t startSequence);
  void _onVpnState(VpnConnectionState state);
  void OnVpnStreamError(std::exception_ptr error);
  Task<void> _reconcileConflictingVpnEvent(VpnConnectionState eventState,
                                           VpnConnectionState polledState);
  Task<void> _refreshVpnState();
  void _applyAuthoritativeVpnState(VpnConnectionState state);
  static bool _isTerminalVpnState(VpnTransition transition, VpnConnectionState state);
  // This environment's tunnel is up, coming up, or a connect is awaiting it.
  bool TunnelIsUp() const;
  // The provider no longer stands behind the tunnel: takes it down when it
  // is up and tells the customer why (`why`), or why it could not be taken
  // down. `cause` says it for the log.
  Task<void> CloseTunnelBecause(const char* why, const char* cause);
  void _finishVpnTransition();
  void _awaitVpnTransitionConfirmation(VpnTransition transition, std::uint64_t startSequence);
  void _scheduleVpnConfirmationPoll(Duration delay = kFirstConfirmationDelay);
  Task<void> _pollVpnConfirmation();

  // Collaborators, fixed for the controller's life.
  const AppEnvironment environment_;
  std::shared_ptr<ApiClient> api_;
  std::shared_ptr<SessionStore> sessions_;
  std::shared_ptr<VpnPlatform> vpn_;
  Scheduler& scheduler_;

  // Observable state.
  bool initialized_ = false;
  bool busy_ = false;
  bool registrationMode_ = false;
  std::optional<std::string> notice_;
  std::optional<Account> account_;
  bool hasVpnAccess_ = false;
  bool awaitingEntitlement_ = false;
  bool entitlementCheckExpired_ = false;
  std::optional<std::string> deviceId_;
  std::optional<std::string> deviceName_;
  std::string deviceState_{device_state::kNone};
  std::vector<DeviceRecord> replacementCandidates_;
  VpnConnectionState vpnState_ = VpnConnectionState::unavailable;
  std::optional<VpnTransition> pendingVpnAction_;

  // Private state.
  AccessToken _accessToken;
  bool _profileSaved = false;
  // The account's access went while the tunnel was up: its own notice
  // stands in for every other no-access text until access returns.
  bool _accessWithdrawn = false;
  // The notice a failed refresh set, until a later one goes through.
  std::optional<std::string> _refreshFailureNotice;
  std::optional<std::string> _registeredAccountId;
  std::optional<TimePoint> _entitlementDeadline;
  OneShotTimer _pollTimer;
  OneShotTimer _entitlementTimer;
  OneShotTimer _vpnConfirmationTimer;
  std::unique_ptr<VpnStateSubscription> _vpnSubscription;
  std::uint64_t _vpnEventCount = 0;
  std::uint64_t _lastEventSequence = 0;
  std::uint64_t _transitionStartSequence = 0;
  std::optional<VpnConnectionState> _lastEventState;
  std::optional<VpnConnectionState> _polledVpnState;
  std::optional<VpnTransition> _confirmingTransition;

  // The one refresh in flight, shared by every call that got a 401 meanwhile.
  std::shared_ptr<controller_detail::SharedOutcome> refreshInFlight_;
  bool initializeStarted_ = false;
  bool disposed_ = false;
  ListenerId nextListenerId_ = 1;
  std::map<ListenerId, Listener> listeners_;
  // Last, so the tasks go before the state they use.
  std::unique_ptr<TaskScope> scope_;
};

}  // namespace tarnivex::client
