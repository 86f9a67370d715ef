// The controller's device work: the wait for VPN access after a
// registration, registering this computer and waiting for the node to
// provision it, replacing another device when the account is full, and
// revoking this computer's device.

#include "app_controller.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "api/api_client.h"
#include "app_controller_notices.h"
#include "async/deadline.h"
#include "failure_log.h"
#include "security/session_store.h"

namespace tarnivex::client {

namespace notices = controller_detail;

namespace {

// States of another device that may be offered for replacement.
bool IsReplaceable(const std::string& state) {
  return state == device_state::kPending || state == device_state::kProvisioning ||
         state == device_state::kActive || state == device_state::kRevoking ||
         state == device_state::kFailed;
}

}  // namespace

bool AppController::canRevoke() const {
  return isSignedIn() && deviceId_.has_value() && deviceState_ != device_state::kRevoking &&
         deviceState_ != device_state::kRevoked;
}

void AppController::dismissReplacementChoice() {
  if (disposed_)
    return;
  replacementCandidates_.clear();
  notifyListeners();
}

// --- The entitlement wait ------------------------------------------------------

void AppController::_clearRegistrationEntitlementWait() {
  _entitlementTimer.Cancel();
  _entitlementDeadline.reset();
  _registeredAccountId.reset();
  awaitingEntitlement_ = false;
  entitlementCheckExpired_ = false;
}

void AppController::ExpireEntitlementWait() {
  // The account id stays, so that the customer can ask again.
  awaitingEntitlement_ = false;
  entitlementCheckExpired_ = true;
  _entitlementDeadline.reset();
  _entitlementTimer.Cancel();
}

void AppController::_scheduleRegistrationEntitlementPoll() {
  _entitlementTimer.Cancel();
  if (!awaitingEntitlement_)
    return;
  if (isSignedIn() && _registeredAccountId == account_->id()) {
    StartTimer(_entitlementTimer, kEntitlementPollPeriod,
               [this] { Spawn(OnEntitlementTimer(), "The entitlement poll"); });
  }
}

Task<void> AppController::OnEntitlementTimer() {
  if (!awaitingEntitlement_ || !isSignedIn())
    co_return;
  if (busy_) {
    // An exclusive operation owns the API for now; look again later.
    _scheduleRegistrationEntitlementPoll();
    co_return;
  }
  if (!_entitlementDeadline || *_entitlementDeadline <= scheduler_.Now()) {
    ExpireEntitlementWait();
    notifyListeners();
    co_return;
  }

  try {
    auto limited =
        WithDeadline(scheduler_, *_entitlementDeadline,
                     _authorized([this] { return api().get("/access", _accessToken.bearer()); }));
    const std::optional<Json> access = co_await std::move(limited);
    hasVpnAccess_ = access.has_value();
  } catch (...) {
    // No answer, a refusal or the deadline: the wait goes on, or runs out
    // below.
  }

  if (!isSignedIn())
    co_return;
  // The wait may have ended while we asked (another account, access found
  // by a load): then it must not come back as expired.
  if (!awaitingEntitlement_ && !hasVpnAccess_) {
    notifyListeners();
    co_return;
  }
  if (hasVpnAccess_) {
    notice_.reset();
    _clearRegistrationEntitlementWait();
  } else if (_entitlementDeadline && scheduler_.Now() < *_entitlementDeadline) {
    _scheduleRegistrationEntitlementPoll();
  } else {
    ExpireEntitlementWait();
  }
  notifyListeners();
}

Task<void> AppController::retryRegistrationEntitlementWork() {
  if (busy_ || !isSignedIn() || _registeredAccountId != account_->id())
    co_return;
  _entitlementDeadline = scheduler_.Now() + kEntitlementWait;
  awaitingEntitlement_ = true;
  entitlementCheckExpired_ = false;
  _entitlementTimer.Cancel();

  std::exception_ptr failure;
  try {
    co_await _loadAccountState();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!RepeatsNoAccessState(failure)) {
      notice_ = notices::NoticeFor(failure, notices::kAccessCheckFailed, false);
      LogShownFailure("Checking the access again", failure);
    }
    _scheduleRegistrationEntitlementPoll();
  }
  notifyListeners();
}

// --- Registering this computer -------------------------------------------------

Task<void> AppController::SaveProfileOnce(DeviceStatus status) {
  // Once per run and device: the host rebuilds the tunnel profile from
  // these, and nothing about them changes while the device stays ACTIVE.
  if (status.state() != device_state::kActive || !status.tunnel() || _profileSaved)
    co_return;
  auto save = host().saveProvisionedProfile(*status.tunnel());
  co_await std::move(save);
  _profileSaved = true;
}

Task<bool> AppController::_registerAndConnect() {
  const std::string publicKey = co_await host().publicKey();
  const std::string name = co_await host().deviceName();

  Json body = Json::object();
  body["name"] = name;
  body["publicKey"] = publicKey;
  std::optional<Json> answer;
  std::exception_ptr limitReached;
  try {
    Request registerDevice = [this, body] {
      return api().post("/devices", body, _accessToken.bearer());
    };
    auto call = _authorized(std::move(registerDevice));
    answer = co_await std::move(call);
  } catch (const ApiException& error) {
    if (error.code() != "DEVICE_LIMIT_REACHED")
      throw;
    limitReached = std::current_exception();
  }

  if (limitReached) {
    Request listDevices = [this] { return api().get("/devices", _accessToken.bearer()); };
    auto call = _authorized(std::move(listDevices));
    const std::optional<Json> list = co_await std::move(call);
    if (!list || !list->is_array())
      throw ApiException(502);
    std::vector<DeviceRecord> candidates;
    for (const Json& element : *list) {
      if (!element.is_object())
        continue;
      DeviceRecord record = DeviceRecord::fromJson(element);
      if (IsReplaceable(record.state()))
        candidates.push_back(std::move(record));
    }
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const DeviceRecord& a, const DeviceRecord& b) { return a.createdAt() < b.createdAt(); });
    const bool anyChoosable = std::any_of(
        candidates.begin(), candidates.end(),
        [](const DeviceRecord& record) { return record.state() != device_state::kRevoking; });
    replacementCandidates_ = std::move(candidates);
    notice_ = anyChoosable ? notices::kDeviceLimit : notices::kAllSlotsRevoking;
    LogShownFailure("Registering this device", limitReached);
    co_return false;
  }

  if (!answer || !answer->is_object())
    throw ApiException(502);
  const DeviceRecord record = DeviceRecord::fromJson(*answer);
  // Stored before it is used: an id that can never name a device path
  // would leave this computer stuck with it.
  if (!IsUsableDeviceId(record.id()))
    throw ApiException(502);

  deviceId_ = record.id();
  deviceName_ = record.name();
  deviceState_ = record.state().empty() ? std::string(device_state::kPending) : record.state();
  auto remember = store().writeDeviceId(record.id());
  co_await std::move(remember);
  _profileSaved = false;
  notifyListeners();

  auto wait = _waitForDeviceState(record.id(), std::string(device_state::kActive));
  const bool active = co_await std::move(wait);
  if (active) {
    co_await host().connect();
    co_return true;
  }
  // FAILED lets the customer try again at once, and a device the node
  // revoked meanwhile is already forgotten: only a device still on its way
  // is worth the "still preparing" text.
  if (deviceState_ != device_state::kFailed && deviceId_ == record.id()) {
    notice_ = notices::kStillProvisioning;
    LogShownFailure("Registering this device",
                    "the device is still " + deviceState_ + " after the wait for ACTIVE");
  }
  co_return false;
}

Task<bool> AppController::_waitForDeviceState(std::string id, std::string target) {
  const std::string path = DevicePath(id);
  for (int attempt = 1; attempt <= kDeviceStateAttempts; ++attempt) {
    Request readStatus = [this, path] { return api().get(path, _accessToken.bearer()); };
    auto call = _authorized(std::move(readStatus));
    const std::optional<Json> answer = co_await std::move(call);
    if (!answer || !answer->is_object())
      throw ApiException(502);
    const DeviceStatus status = DeviceStatus::fromJson(*answer);

    if (deviceId_ == id) {
      // The screens follow the provisioning as it happens.
      deviceName_ = status.name();
      deviceState_ = status.state();
      auto save = SaveProfileOnce(status);
      co_await std::move(save);
      if (status.state() == device_state::kRevoked)
        co_await _clearRevokedLocalDevice();
      notifyListeners();
    }

    if (status.state() == target)
      co_return true;
    if (status.state() == device_state::kFailed || status.state() == device_state::kRevoked)
      co_return false;
    if (attempt < kDeviceStateAttempts)
      co_await Sleep(scheduler_, kDeviceStatePause);
  }
  co_return false;
}

// --- Replacing a device --------------------------------------------------------

Task<void> AppController::replaceDeviceAndConnectWork(std::string deviceId) {
  const auto found = std::find_if(
      replacementCandidates_.begin(), replacementCandidates_.end(),
      [&deviceId](const DeviceRecord& candidate) { return candidate.id() == deviceId; });
  if (found == replacementCandidates_.end() || found->state() == device_state::kRevoking)
    co_return;
  // A copy: the list is emptied while we work.
  const DeviceRecord candidate = *found;
  if (!canConnect())
    co_return;
  if (vpnState_ == VpnConnectionState::busy) {
    notice_ = notices::kOtherVpnActive;
    LogShownFailure("Replacing a device", "another VPN holds the tunnel");
    notifyListeners();
    co_return;
  }
  if (busy_ || pendingVpnAction_)
    co_return;

  const std::uint64_t startSequence = _vpnEventCount;
  BeginVpnAction(VpnTransition::connecting);
  auto steps = _withBusy(ReplaceSteps(candidate, startSequence));
  co_await std::move(steps);
  if (!_confirmingTransition)
    pendingVpnAction_.reset();
  notifyListeners();
}

Task<void> AppController::ReplaceSteps(DeviceRecord candidate, std::uint64_t startSequence) {
  bool revocationConfirmed = false;
  std::exception_ptr failure;
  try {
    notice_.reset();
    const bool allowed = co_await host().requestPermission();
    if (!allowed) {
      notice_ = notices::kReplacementNotAuthorized;
      LogShownFailure("Replacing a device", "the system did not authorize the VPN");
      co_return;
    }
    const std::string path = DevicePath(candidate.id());
    Request revoke = [this, path] { return api().del(path, _accessToken.bearer()); };
    auto revokeCall = _authorized(std::move(revoke));
    co_await std::move(revokeCall);
    auto wait = _waitForDeviceState(candidate.id(), std::string(device_state::kRevoked));
    const bool revoked = co_await std::move(wait);
    if (!revoked) {
      notice_ = "El nodo aún no confirmó la retirada de " + notices::Quoted(candidate.name()) +
                ". No se registró el dispositivo nuevo. Inténtalo de nuevo cuando el nodo esté "
                "disponible.";
      LogShownFailure("Replacing a device",
                      "the provider did not report the old device REVOKED: it failed, or the "
                      "wait ran out");
      co_return;
    }
    revocationConfirmed = true;
    if (deviceId_ == candidate.id())
      co_await _clearRevokedLocalDevice();
    replacementCandidates_.clear();
    const bool connecting = co_await _registerAndConnect();
    if (connecting)
      _awaitVpnTransitionConfirmation(VpnTransition::connecting, startSequence);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure)
    co_return;

  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& error) {
    const int status = error.statusCode();
    if (!revocationConfirmed && (status == 0 || status >= 500)) {
      notice_ = "No se pudo confirmar la retirada de " + notices::Quoted(candidate.name()) +
                ". No se registró el dispositivo nuevo. Comprueba la conexión e inténtalo de "
                "nuevo más tarde.";
    } else if (revocationConfirmed) {
      notice_ = "Se confirmó la retirada de " + notices::Quoted(candidate.name()) +
                ", pero no se pudo completar la nueva conexión. " + error.safeMessage();
    } else {
      notice_ = error.safeMessage();
    }
  } catch (const PlatformException& error) {
    notice_ = error.hasMessage() ? error.message() : notices::kReplacementHostFailed;
  } catch (...) {
    notice_ = notices::kReplacementFailed;
  }
  LogShownFailure("Replacing a device", failure);
}

// --- Revoking this computer's device -------------------------------------------

Task<void> AppController::revokeThisDeviceWork() {
  const std::optional<std::string> id = deviceId_;
  if (!canRevoke() || !id)
    co_return;
  auto steps = _withBusy(RevokeSteps(*id));
  co_await std::move(steps);
}

Task<void> AppController::RevokeSteps(std::string id) {
  std::exception_ptr failure;
  try {
    notice_.reset();
    co_await host().disconnect();
    const std::string path = DevicePath(id);
    Request revoke = [this, path] { return api().del(path, _accessToken.bearer()); };
    auto call = _authorized(std::move(revoke));
    co_await std::move(call);
    // The node confirms the removal later; the poll follows it every five
    // seconds until the API reports REVOKED and the device is forgotten.
    deviceState_ = std::string(device_state::kRevoking);
    _schedulePolling();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    notice_ = notices::NoticeFor(failure, notices::kRevokeFailed, false);
    LogShownFailure("Revoking this device", failure);
  }
}

Task<void> AppController::_clearRevokedLocalDevice() {
  // The next registration makes a new key pair on the host, so a revoked
  // device is never used again.
  co_await ForgetDevice();
}

}  // namespace tarnivex::client
