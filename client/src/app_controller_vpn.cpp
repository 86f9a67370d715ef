// The controller's view of the tunnel. Two sources report its state: events
// the host pushes, and queries the client makes. They can disagree; once a
// query has answered, its answer rules until an event reports the same
// state, and an event that contradicts it only counts after a new query (or
// when the host cannot be asked). A user's action stays pending until a
// state that ends it has been seen.

#include "app_controller.h"

#include <glib.h>

#include <exception>
#include <utility>

#include "app_controller_notices.h"
#include "failure_log.h"

namespace tarnivex::client {

namespace notices = controller_detail;

bool AppController::canConnect() const {
  return isSignedIn() && hasVpnAccess_ &&
         (deviceState_ == device_state::kNone || deviceState_ == device_state::kFailed ||
          deviceState_ == device_state::kActive);
}

bool AppController::canStartVpnAction() const {
  // A tunnel that is up can always be taken down, whatever the account or
  // the device now say: the customer must never be left unable to stop it.
  return (canConnect() && vpnState_ != VpnConnectionState::busy) || TunnelIsUp();
}

bool AppController::TunnelIsUp() const {
  return vpnState_ == VpnConnectionState::connected ||
         vpnState_ == VpnConnectionState::connecting ||
         _confirmingTransition == VpnTransition::connecting;
}

bool AppController::_isTerminalVpnState(VpnTransition transition, VpnConnectionState state) {
  using S = VpnConnectionState;
  switch (transition) {
    case VpnTransition::connecting:
      return state == S::connected || state == S::busy || state == S::error ||
             state == S::unavailable;
    case VpnTransition::disconnecting:
      return state == S::disconnected || state == S::noProfile || state == S::busy ||
             state == S::error || state == S::unavailable;
  }
  return false;
}

// --- The user's action ---------------------------------------------------------

void AppController::BeginVpnAction(VpnTransition action) {
  // A late confirmation of an earlier action must not end this one.
  _confirmingTransition.reset();
  _polledVpnState.reset();
  _vpnConfirmationTimer.Cancel();
  pendingVpnAction_ = action;
  notice_.reset();
  notifyListeners();
}

Task<void> AppController::toggleVpnWork() {
  if ((!canConnect() && !TunnelIsUp()) || busy_ || pendingVpnAction_)
    co_return;
  if (vpnState_ == VpnConnectionState::busy) {
    notice_ = notices::kOtherVpnActive;
    LogShownFailure("Connecting", "another VPN holds the tunnel");
    notifyListeners();
    co_return;
  }
  const VpnTransition action =
      (vpnState_ == VpnConnectionState::connected || vpnState_ == VpnConnectionState::connecting)
          ? VpnTransition::disconnecting
          : VpnTransition::connecting;
  // Taken before the host is called: an event that arrives during the call
  // counts as later than the start and can confirm the action.
  const std::uint64_t startSequence = _vpnEventCount;
  BeginVpnAction(action);
  auto steps = _withBusy(ToggleSteps(action, startSequence));
  co_await std::move(steps);
  if (!_confirmingTransition)
    pendingVpnAction_.reset();
  notifyListeners();
}

Task<void> AppController::ToggleSteps(VpnTransition action, std::uint64_t startSequence) {
  std::exception_ptr failure;
  try {
    notice_.reset();
    replacementCandidates_.clear();
    if (action == VpnTransition::disconnecting) {
      co_await host().disconnect();
      _awaitVpnTransitionConfirmation(VpnTransition::disconnecting, startSequence);
      co_return;
    }
    const bool allowed = co_await host().requestPermission();
    if (!allowed) {
      notice_ = notices::kVpnNotAuthorized;
      LogShownFailure("Connecting", "the system did not authorize the VPN");
      co_return;
    }
    if (deviceState_ == device_state::kActive) {
      co_await host().connect();
      _awaitVpnTransitionConfirmation(VpnTransition::connecting, startSequence);
      co_return;
    }
    const bool connecting = co_await _registerAndConnect();
    if (connecting)
      _awaitVpnTransitionConfirmation(VpnTransition::connecting, startSequence);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    notice_ = notices::NoticeFor(failure, notices::kTunnelFailed, true);
    LogShownFailure(action == VpnTransition::connecting ? "Connecting" : "Disconnecting", failure);
  }
}

Task<void> AppController::CloseTunnelBecause(const char* why, const char* cause) {
  if (!TunnelIsUp())
    co_return;
  // Shown to the customer as the notice below: said with its cause here.
  g_message("Closing the tunnel: %s", cause);
  // Shown as a disconnect under way, which also keeps the button from
  // starting another action meanwhile; a connect still awaited ends here.
  _finishVpnTransition();
  _polledVpnState.reset();
  pendingVpnAction_ = VpnTransition::disconnecting;
  notifyListeners();
  std::exception_ptr failure;
  try {
    co_await host().disconnect();
  } catch (...) {
    failure = std::current_exception();
  }
  pendingVpnAction_.reset();
  if (failure) {
    // Still up: "Desconectar" stays there for the customer to try again,
    // and the next load tries too.
    notice_ = notices::NoticeFor(failure, notices::kTunnelStopFailed, true);
    LogShownFailure(std::string("Closing the tunnel (") + cause + ")", failure);
    notifyListeners();
    co_return;
  }
  notice_ = why;
  co_await _refreshVpnState();
  notifyListeners();
}

void AppController::_awaitVpnTransitionConfirmation(VpnTransition transition,
                                                    std::uint64_t startSequence) {
  _confirmingTransition = transition;
  _transitionStartSequence = startSequence;
  if (startSequence < _lastEventSequence && _lastEventState &&
      _isTerminalVpnState(transition, *_lastEventState)) {
    // The end already arrived as an event while the host was busy with the
    // call; the surrounding exclusive operation notifies.
    vpnState_ = *_lastEventState;
    _finishVpnTransition();
    return;
  }
  _scheduleVpnConfirmationPoll(kFirstConfirmationDelay);
}

void AppController::_finishVpnTransition() {
  _vpnConfirmationTimer.Cancel();
  _confirmingTransition.reset();
  pendingVpnAction_.reset();
}

// --- Confirmation poll -----------------------------------------------------------

void AppController::_scheduleVpnConfirmationPoll(Duration delay) {
  if (!_confirmingTransition)
    return;
  StartTimer(_vpnConfirmationTimer, delay,
             [this] { Spawn(_pollVpnConfirmation(), "The VPN confirmation poll"); });
}

Task<void> AppController::_pollVpnConfirmation() {
  const std::optional<VpnTransition> transition = _confirmingTransition;
  if (!transition)
    co_return;
  std::optional<VpnConnectionState> answer;
  try {
    answer = co_await host().refreshConnectionState();
  } catch (...) {
    // Asked again a second later.
  }
  if (answer)
    _applyAuthoritativeVpnState(*answer);
  // No limit on the number of polls: the action ends only with a state
  // that ends it, or when a new action takes its place.
  if (_confirmingTransition == transition)
    _scheduleVpnConfirmationPoll(kConfirmationPeriod);
}

// --- Queries -------------------------------------------------------------------

void AppController::_applyAuthoritativeVpnState(VpnConnectionState state) {
  _polledVpnState = state;
  vpnState_ = state;
  if (_confirmingTransition && _isTerminalVpnState(*_confirmingTransition, state))
    _finishVpnTransition();
  notifyListeners();
}

Task<void> AppController::_refreshVpnState() {
  std::optional<VpnConnectionState> answer;
  try {
    answer = co_await host().refreshConnectionState();
  } catch (...) {
    // Shown as unavailable below.
  }
  if (answer) {
    _applyAuthoritativeVpnState(*answer);
    co_return;
  }
  // unavailable ends either action.
  _polledVpnState = VpnConnectionState::unavailable;
  vpnState_ = VpnConnectionState::unavailable;
  if (_confirmingTransition)
    _finishVpnTransition();
}

// --- Events --------------------------------------------------------------------

void AppController::_onVpnState(VpnConnectionState state) {
  if (disposed_)
    return;
  const std::uint64_t n = ++_vpnEventCount;
  if (_polledVpnState && *_polledVpnState != state) {
    // Not believed without a new query.
    Spawn(_reconcileConflictingVpnEvent(state, *_polledVpnState), "Checking a VPN event");
    return;
  }
  if (_polledVpnState == state)
    _polledVpnState.reset();
  _lastEventState = state;
  _lastEventSequence = n;
  vpnState_ = state;
  if (_confirmingTransition && _transitionStartSequence < n &&
      _isTerminalVpnState(*_confirmingTransition, state))
    _finishVpnTransition();
  notifyListeners();
}

void AppController::OnVpnStreamError(std::exception_ptr) {
  if (disposed_)
    return;
  // Later events are reconciled against this by queries.
  _polledVpnState = VpnConnectionState::unavailable;
  vpnState_ = VpnConnectionState::unavailable;
  _finishVpnTransition();
  notifyListeners();
}

Task<void> AppController::_reconcileConflictingVpnEvent(VpnConnectionState eventState,
                                                        VpnConnectionState polledState) {
  std::optional<VpnConnectionState> answer;
  try {
    answer = co_await host().refreshConnectionState();
  } catch (...) {
    // Decided below: the host cannot be asked, so the event is believed.
  }
  // Another query or event moved on meanwhile: this one is stale.
  if (_polledVpnState != polledState)
    co_return;
  if (answer) {
    if (*answer != polledState)
      _applyAuthoritativeVpnState(*answer);
    co_return;
  }
  _polledVpnState.reset();
  _lastEventState = eventState;
  _lastEventSequence = _vpnEventCount;
  vpnState_ = eventState;
  if (_confirmingTransition && _isTerminalVpnState(*_confirmingTransition, eventState))
    _finishVpnTransition();
  notifyListeners();
}

}  // namespace tarnivex::client
