// The controller's session and account: the exclusive-operation guard,
// start-up, sign-in and registration, the session machinery, sign-out, and
// the loading and polling of account and device state. Also the plumbing the
// other two parts share (listeners, owned work, timers, device paths).

#include "app_controller.h"

#include <glib.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "api/api_client.h"
#include "api/json_wipe.h"
#include "app_controller_notices.h"
#include "app_controller_outcome.h"
#include "failure_log.h"
#include "secret_memory.h"
#include "security/session_store.h"

namespace tarnivex::client {

using controller_detail::SharedOutcome;

namespace {

// A stretch of work that was already running when dispose() came reaches
// for a collaborator: it gets this instead, and sends nothing.
class ControllerDisposed : public std::runtime_error {
 public:
  ControllerDisposed() : std::runtime_error("the controller was disposed") {}
};

// The shared refresh found no refresh token: each waiter then fails with
// its own 401.
class NoRefreshToken : public std::runtime_error {
 public:
  NoRefreshToken() : std::runtime_error("no refresh token is stored") {}
};

std::string Trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

bool IsUsable(const std::optional<std::string>& value) {
  return value.has_value() && !value->empty();
}

// The status of an ApiException, or nothing for every other failure.
std::optional<int> ApiStatusOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& error) {
    return error.statusCode();
  } catch (...) {
    return std::nullopt;
  }
}

bool IsCustomerOnlyRefusal(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CustomerOnlyAccountException&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool IsOneOf(const std::string& state, std::initializer_list<std::string_view> states) {
  for (std::string_view candidate : states) {
    if (state == candidate)
      return true;
  }
  return false;
}

}  // namespace

AppController::AppController(AppEnvironment environment, std::shared_ptr<ApiClient> api,
                             std::shared_ptr<SessionStore> sessions,
                             std::shared_ptr<VpnPlatform> vpn, Scheduler& scheduler)
    : environment_(std::move(environment)),
      api_(std::move(api)),
      sessions_(std::move(sessions)),
      vpn_(std::move(vpn)),
      scheduler_(scheduler),
      _pollTimer(scheduler),
      _entitlementTimer(scheduler),
      _vpnConfirmationTimer(scheduler),
      scope_(std::make_unique<TaskScope>()) {}

AppController::~AppController() {
  dispose();
}

// --- Derived tests -------------------------------------------------------------

bool AppController::isSignedIn() const {
  return account_.has_value() && _accessToken.has_value();
}

// --- Listeners -------------------------------------------------------------------

AppController::ListenerId AppController::addListener(Listener listener) {
  if (disposed_ || !listener)
    return 0;
  const ListenerId id = nextListenerId_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void AppController::removeListener(ListenerId id) {
  listeners_.erase(id);
}

void AppController::DropDisprovedNotices() {
  // Texts that stand only while their state does: the other VPN has gone,
  // or the device the node was still preparing is ready (or gone).
  if (notice_ == controller_detail::kOtherVpnActive && vpnState_ != VpnConnectionState::busy)
    notice_.reset();
  else if (notice_ == controller_detail::kStillProvisioning &&
           (deviceState_ == device_state::kActive || deviceState_ == device_state::kNone))
    notice_.reset();
}

void AppController::notifyListeners() {
  if (disposed_)
    return;
  DropDisprovedNotices();
  // Listeners may add or remove listeners, or dispose, while we call them:
  // walk a list of ids and look each one up again.
  std::vector<ListenerId> ids;
  ids.reserve(listeners_.size());
  for (const auto& entry : listeners_)
    ids.push_back(entry.first);
  for (ListenerId id : ids) {
    auto it = listeners_.find(id);
    if (it == listeners_.end())
      continue;
    Listener listener = it->second;
    listener();
    if (disposed_)
      return;
  }
}

// --- Owned work, timers, collaborators -----------------------------------------

Task<void> AppController::RunOwned(Task<void> work, const char* what) {
  if (disposed_)
    co_return;
  auto outcome = std::make_shared<SharedOutcome>();
  scope_->Spawn(controller_detail::SettleWhenDone(std::move(work), outcome), what);
  auto waiting = outcome->Wait();
  // From here on only the outcome is ours: the controller may be gone.
  co_await waiting;
}

void AppController::Spawn(Task<void> work, const char* what) {
  if (disposed_ || !scope_)
    return;
  scope_->Spawn(std::move(work), what);
}

void AppController::StartTimer(OneShotTimer& timer, Duration delay, std::function<void()> fire) {
  // No timer outlives dispose(), not even one a late stretch of work asks for.
  if (disposed_)
    return;
  timer.Start(delay, std::move(fire));
}

VpnPlatform& AppController::host() {
  if (disposed_)
    throw ControllerDisposed();
  return *vpn_;
}

SessionStore& AppController::store() {
  if (disposed_)
    throw ControllerDisposed();
  return *sessions_;
}

ApiClient& AppController::api() {
  if (disposed_)
    throw ControllerDisposed();
  return *api_;
}

bool AppController::IsUsableDeviceId(std::string_view id) {
  return !id.empty() && id != "." && id != "..";
}

std::string AppController::DevicePath(std::string_view id, std::string_view rest) {
  // A device id comes from the API's answers or from the store, and it is
  // put into a path: it goes in as exactly one percent-encoded segment, so
  // no id ("../access", "a/b?c") can ever turn a call into one on another
  // endpoint. Encoding leaves the empty id and the dot segments as they are,
  // and a URI parser folds those into a different path: such an id is an
  // answer we cannot use.
  if (!IsUsableDeviceId(id))
    throw ApiException(502);
  const std::string text(id);
  std::unique_ptr<char, decltype(&g_free)> segment(
      g_uri_escape_string(text.c_str(), nullptr, FALSE), &g_free);
  std::string path = "/devices/";
  path.append(segment.get());
  path.append(rest);
  return path;
}

// --- Operations ---------------------------------------------------------------

Task<void> AppController::initialize() {
  if (disposed_ || initializeStarted_)
    co_return;
  initializeStarted_ = true;
  auto owned = RunOwned(initializeWork(), "Starting the controller");
  co_await std::move(owned);
}

Task<void> AppController::authenticate(std::string username, std::string password,
                                       std::string email) {
  // Moved on below, which leaves a short password's bytes behind in it.
  const WipeOnExit wipePassword(password);
  auto owned = RunOwned(
      _withBusy(authenticateWork(std::move(username), std::move(password), std::move(email))),
      "Signing in");
  co_await std::move(owned);
}

Task<void> AppController::logout() {
  auto owned = RunOwned(_withBusy(logoutWork()), "Signing out");
  co_await std::move(owned);
}

Task<void> AppController::refreshAccountState() {
  auto owned = RunOwned(refreshAccountStateWork(), "Refreshing the account");
  co_await std::move(owned);
}

Task<void> AppController::retryRegistrationEntitlement() {
  auto owned = RunOwned(retryRegistrationEntitlementWork(), "Checking the access again");
  co_await std::move(owned);
}

Task<void> AppController::replaceDeviceAndConnect(std::string deviceId) {
  auto owned = RunOwned(replaceDeviceAndConnectWork(std::move(deviceId)), "Replacing a device");
  co_await std::move(owned);
}

Task<void> AppController::revokeThisDevice() {
  auto owned = RunOwned(revokeThisDeviceWork(), "Revoking this device");
  co_await std::move(owned);
}

Task<void> AppController::toggleVpn() {
  auto owned = RunOwned(toggleVpnWork(), "Switching the VPN");
  co_await std::move(owned);
}

void AppController::toggleRegistrationMode() {
  if (disposed_)
    return;
  registrationMode_ = !registrationMode_;
  notice_.reset();
  notifyListeners();
}

void AppController::dispose() {
  if (disposed_)
    return;
  disposed_ = true;
  _pollTimer.Cancel();
  _entitlementTimer.Cancel();
  _vpnConfirmationTimer.Cancel();
  _vpnSubscription.reset();
  listeners_.clear();
  refreshInFlight_.reset();
  // Every task still suspended goes now, and with it whatever it waits for;
  // operations a screen still awaits complete at the scheduler's next turn.
  // A task that called us (a listener disposing) runs on to its next
  // suspension and is then destroyed without resuming.
  std::unique_ptr<TaskScope> scope = std::move(scope_);
  scope.reset();
  api_->close();
}

// --- Exclusive operations --------------------------------------------------------

Task<void> AppController::_withBusy(Task<void> action) {
  if (busy_)
    co_return;
  busy_ = true;
  notifyListeners();
  std::exception_ptr failure;
  try {
    co_await std::move(action);
  } catch (...) {
    failure = std::current_exception();
  }
  busy_ = false;
  _schedulePolling();
  notifyListeners();
  if (failure)
    std::rethrow_exception(failure);
}

// --- Start-up --------------------------------------------------------------------

Task<void> AppController::initializeWork() {
  if (!environment_.isConfigured()) {
    initialized_ = true;
    notifyListeners();
    co_return;
  }

  try {
    _vpnSubscription = host().connectionStates(
        [this](VpnConnectionState state) { _onVpnState(state); },
        [this](std::exception_ptr error) { OnVpnStreamError(std::move(error)); });
  } catch (...) {
    // Without the host's events the tunnel shows as unavailable, and the
    // queries still work: no reason to keep the customer out.
  }

  std::exception_ptr failure;
  try {
    std::optional<std::string> token = co_await store().readRefreshToken();
    const WipeOnExit wipeToken(token);
    if (IsUsable(token)) {
      auto refresh = _refreshSession(*token);
      co_await std::move(refresh);
      co_await _loadAccountState();
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure) {
    const std::optional<int> status = ApiStatusOf(failure);
    if (status == 0) {
      // No answer at all: the token may still be good, so it stays for the
      // next start and the customer sees why nothing loaded.
      notice_ = controller_detail::NoticeFor(failure, "", false);
      LogShownFailure("Resuming the session", failure);
    } else {
      // The customer finds the sign-in form instead of the home page.
      LogShownFailure("Resuming the session (signing out)", failure);
      try {
        co_await _clearSession();
      } catch (...) {
        // The store could not even delete the token: the loading page must
        // still give way, to a client signed out in memory.
      }
    }
  }

  initialized_ = true;
  _schedulePolling();
  notifyListeners();
}

// --- Sign-in and registration --------------------------------------------------

Task<void> AppController::authenticateWork(std::string username, std::string password,
                                           std::string email) {
  const WipeOnExit wipePassword(password);
  std::exception_ptr failure;
  try {
    notice_.reset();
    const std::string user = Trimmed(username);

    if (registrationMode_) {
      Json body = Json::object();
      body["username"] = user;
      body["password"] = password;
      const std::string mail = Trimmed(email);
      if (!mail.empty())
        body["email"] = mail;
      auto call = api().post("/auth/register", std::move(body), std::nullopt);
      const std::optional<Json> answer = co_await std::move(call);
      if (answer && answer->is_object()) {
        const auto account = answer->find("account");
        if (account != answer->end() && account->is_object()) {
          const auto id = account->find("id");
          if (id != account->end() && id->is_string())
            _registeredAccountId = id->get<std::string>();
          else
            _registeredAccountId.reset();
        }
      }
      if (_registeredAccountId) {
        _entitlementDeadline = scheduler_.Now() + kEntitlementWait;
        awaitingEntitlement_ = true;
        entitlementCheckExpired_ = false;
      }
      registrationMode_ = false;
      notice_ = controller_detail::kAccountCreated;
      notifyListeners();
    }

    Json body = Json::object();
    body["username"] = user;
    body["password"] = password;
    auto call = api().post("/auth/login", std::move(body), std::nullopt);
    std::optional<Json> answer = co_await std::move(call);
    const WipeStringsOnExit wipeAnswer(answer);
    if (!answer || !answer->is_object())
      throw ApiException(502);
    // Staff sign in with a second factor or as another kind of user; this
    // client is for customers only, whatever those members say.
    if (answer->contains("kind") || answer->contains("challengeToken"))
      throw CustomerOnlyAccountException();

    auto accept = _acceptSession(AuthSession::fromJson(*answer));
    co_await std::move(accept);
    co_await RetireLeftDevice();
    co_await _loadAccountState();
    notice_.reset();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure)
    co_return;

  try {
    std::rethrow_exception(failure);
  } catch (const CustomerOnlyAccountException&) {
    notice_ = controller_detail::kStaffRefused;
  } catch (const ApiException& error) {
    if (isSignedIn() && _registeredAccountId == account_->id()) {
      // The account just registered is signed in and only a later step
      // failed (typically: no access yet): the entitlement wait takes over.
      notice_.reset();
      _scheduleRegistrationEntitlementPoll();
    } else if (RepeatsNoAccessState(failure)) {
      notice_.reset();
    } else {
      notice_ = error.safeMessage();
    }
  } catch (const PlatformException&) {
    notice_ = controller_detail::kSecureStoreFailed;
  } catch (...) {
    notice_ = controller_detail::kSignInFailed;
  }
  if (notice_)
    LogShownFailure("Signing in", failure);
}

// --- The session ---------------------------------------------------------------

Task<void> AppController::_acceptSession(AuthSession session) {
  if (session.accessToken().empty() || session.refreshToken().empty())
    throw ApiException(502);

  _accessToken.replace(session.accessToken());
  auto write = store().writeRefreshToken(session.refreshToken());
  co_await std::move(write);

  auto call = api().get("/auth/me", session.accessToken());
  const std::optional<Json> me = co_await std::move(call);
  if (!me || !me->is_object())
    throw ApiException(502);
  Account account = Account::fromJson(*me);

  if (account.isCustomerOnly()) {
    const std::optional<std::string> bound = co_await store().readAccountId();
    if (IsUsable(bound) && *bound != account.id()) {
      // Another customer used this computer before: its device identity
      // and tunnel must not carry over to this account.
      co_await RememberLeftDevice(*bound);
      co_await ForgetDevice();
    }
    auto bind = store().writeAccountId(account.id());
    co_await std::move(bind);
    account_ = std::move(account);
    co_return;
  }

  co_await _clearSession();
  try {
    Json body = Json::object();
    body["refreshToken"] = session.refreshToken();
    auto call = api().post("/auth/logout", std::move(body), std::nullopt);
    co_await std::move(call);
  } catch (...) {
    // The session is gone here either way; the API forgets it in time.
  }
  throw CustomerOnlyAccountException();
}

Task<void> AppController::_refreshSession(std::string refreshToken) {
  // The old refresh token. The body, and then the API client, wipe the
  // copies they take; what the move leaves behind in this string goes too.
  const WipeOnExit wipeRefreshToken(refreshToken);
  Json body = Json::object();
  body["refreshToken"] = std::move(refreshToken);
  auto call = api().post("/auth/refresh", std::move(body), std::nullopt);
  std::optional<Json> answer = co_await std::move(call);
  const WipeStringsOnExit wipeAnswer(answer);
  if (!answer || !answer->is_object())
    throw ApiException(502);
  auto accept = _acceptSession(AuthSession::fromJson(*answer));
  co_await std::move(accept);
}

Task<std::optional<Json>> AppController::_authorized(Request request) {
  const std::uint64_t tokenGeneration = _accessToken.generation();
  std::exception_ptr first;
  try {
    std::optional<Json> answer = co_await request();
    co_return answer;
  } catch (const ApiException& error) {
    if (error.statusCode() != 401)
      throw;
    first = std::current_exception();
  }

  // Another call refreshed the session while this one was under way: its
  // token is new, so repeat with it rather than refresh again.
  const bool alreadyRefreshed =
      _accessToken.has_value() && _accessToken.generation() != tokenGeneration;
  if (!alreadyRefreshed) {
    // Every call that meets a 401 while a refresh is in flight waits for
    // that one refresh: refresh tokens rotate, so a second refresh with the
    // same token would be refused and end a good session.
    std::shared_ptr<SharedOutcome> outcome = refreshInFlight_;
    if (!outcome) {
      outcome = std::make_shared<SharedOutcome>();
      refreshInFlight_ = outcome;
      Spawn(controller_detail::SettleWhenDone(SharedRefresh(), outcome), "Refreshing the session");
    }
    std::exception_ptr refreshFailure;
    {
      auto waiting = outcome->Wait();
      try {
        co_await waiting;
      } catch (const NoRefreshToken&) {
        refreshFailure = first;
      } catch (...) {
        refreshFailure = std::current_exception();
      }
    }
    if (refreshFailure)
      std::rethrow_exception(refreshFailure);
  }

  std::optional<Json> answer = co_await request();
  co_return answer;
}

Task<void> AppController::SharedRefresh() {
  std::exception_ptr failure;
  bool refreshed = false;
  try {
    std::optional<std::string> token = co_await store().readRefreshToken();
    const WipeOnExit wipeToken(token);
    if (IsUsable(token)) {
      refreshed = true;
      auto refresh = _refreshSession(*token);
      co_await std::move(refresh);
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (!failure && !refreshed) {
    // Nothing to refresh with: the session is over, and each waiter fails
    // with its own 401.
    try {
      co_await _clearSession();
    } catch (...) {
    }
    failure = std::make_exception_ptr(NoRefreshToken());
  } else if (failure && refreshed) {
    // A refresh that got no answer says nothing about the token: signing
    // the customer out of a good session because the network dropped for a
    // moment would be wrong, and the next call that meets a 401 tries again.
    // Every answered failure ends the session (a refused non-customer
    // account was cleared by _acceptSession already).
    if (ApiStatusOf(failure) != 0 && !IsCustomerOnlyRefusal(failure)) {
      try {
        co_await _clearSession();
      } catch (...) {
        // Signed out in memory all the same; the refresh's own failure is
        // the one the caller hears about.
      }
    }
  }
  refreshInFlight_.reset();
  if (failure)
    std::rethrow_exception(failure);
}

Task<void> AppController::_clearSession() {
  try {
    co_await host().disconnect();
  } catch (...) {
    // The session ends whether the tunnel could be stopped or not.
  }
  std::exception_ptr deleteFailure;
  try {
    co_await store().clearRefreshToken();
  } catch (...) {
    deleteFailure = std::current_exception();
  }
  // Signed out in memory even when the store failed: a session the client
  // meant to end must not stay usable in this run.
  SignOutInMemory();
  if (deleteFailure)
    std::rethrow_exception(deleteFailure);
}

void AppController::SignOutInMemory() {
  _accessToken.reset();
  account_.reset();
  hasVpnAccess_ = false;
  _accessWithdrawn = false;
  _refreshFailureNotice.reset();
  _clearRegistrationEntitlementWait();
  _pollTimer.Cancel();
}

Task<Json> AppController::ReadLeftDevices() {
  const std::optional<std::string> text = co_await store().readLeftDevices();
  Json left = IsUsable(text) ? Json::parse(*text, nullptr, false) : Json::object();
  if (!left.is_object())
    left = Json::object();
  co_return left;
}

Task<void> AppController::RememberLeftDevice(std::string accountId) {
  // The device goes with its key, which the next account must not use; the
  // provider still counts it for `accountId` and keeps its peer. Noted, so
  // that it is retired when that account signs in here again.
  try {
    const std::optional<std::string> id = co_await store().readDeviceId();
    if (!IsUsable(id) || !IsUsableDeviceId(*id))
      co_return;
    Json left = co_await ReadLeftDevices();
    // A handful of accounts is all one computer sees; an old note goes
    // rather than let the item grow.
    while (left.size() >= kLeftDevicesKept && !left.contains(accountId))
      left.erase(left.begin());
    left[accountId] = *id;
    co_await store().writeLeftDevices(left.dump());
  } catch (const std::exception& error) {
    g_warning("This computer's device of the previous account was not noted for retirement: %s",
              error.what());
  }
}

Task<void> AppController::RetireLeftDevice() {
  // This account's device on this computer was forgotten when another
  // account signed in here: its key is gone, so it can never carry a tunnel
  // again, yet it would hold a slot and its peer on the node.
  try {
    Json left = co_await ReadLeftDevices();
    if (!isSignedIn())
      co_return;
    const auto found = left.find(account_->id());
    if (found == left.end())
      co_return;
    if (found->is_string() && IsUsableDeviceId(found->get<std::string>())) {
      const std::string path = DevicePath(found->get<std::string>());
      try {
        Request revoke = [this, path] { return api().del(path, _accessToken.bearer()); };
        auto call = _authorized(std::move(revoke));
        co_await std::move(call);
      } catch (const ApiException& error) {
        if (error.statusCode() != 404)
          throw;  // kept for the next sign-in
      }
    }
    left.erase(found);
    co_await store().writeLeftDevices(left.dump());
  } catch (const std::exception& error) {
    g_warning("A device this computer left behind was not retired yet: %s", error.what());
  }
}

Task<void> AppController::ForgetDevice() {
  co_await host().disconnect();
  co_await host().clearIdentity();
  co_await store().clearDeviceId();
  deviceId_.reset();
  deviceName_.reset();
  deviceState_ = std::string(device_state::kNone);
  _profileSaved = false;
}

// --- Sign-out ------------------------------------------------------------------

Task<void> AppController::logoutWork() {
  std::optional<std::string> token = co_await store().readRefreshToken();
  const WipeOnExit wipeToken(token);
  try {
    co_await host().disconnect();
  } catch (...) {
    // Signing out does not depend on the tunnel stopping.
  }
  if (IsUsable(token)) {
    try {
      Json body = Json::object();
      body["refreshToken"] = *token;
      auto call = api().post("/auth/logout", std::move(body), std::nullopt);
      co_await std::move(call);
    } catch (...) {
      // Offline sign-out still signs out here.
    }
  }
  std::exception_ptr deleteFailure;
  try {
    co_await store().clearRefreshToken();
  } catch (...) {
    deleteFailure = std::current_exception();
  }
  // The device id and the bound account stay stored, so the same customer
  // keeps this computer's device at the next sign-in.
  SignOutInMemory();
  notice_.reset();
  if (deleteFailure)
    std::rethrow_exception(deleteFailure);
}

// --- Account and device state ----------------------------------------------------

Task<void> AppController::_loadAccountState() {
  if (!isSignedIn())
    co_return;

  co_await LoadAccess();
  // The session may have ended while we waited (a sign-out, a refused
  // refresh): then there is nothing left to load into.
  if (!isSignedIn())
    co_return;

  if (_registeredAccountId && *_registeredAccountId != account_->id())
    _clearRegistrationEntitlementWait();
  else if (hasVpnAccess_)
    _clearRegistrationEntitlementWait();
  else if (_registeredAccountId == account_->id() && awaitingEntitlement_)
    _scheduleRegistrationEntitlementPoll();

  const std::optional<std::string> storedId = co_await store().readDeviceId();
  if (!isSignedIn())
    co_return;
  // An id that cannot name a device path counts as none: the next
  // registration replaces it, instead of every load failing on it for good.
  if (!IsUsable(storedId) || !IsUsableDeviceId(*storedId)) {
    deviceId_.reset();
    deviceName_.reset();
    deviceState_ = std::string(device_state::kNone);
    _profileSaved = false;
    co_return;
  }
  co_await LoadDevice(*storedId);
  _schedulePolling();
}

Task<void> AppController::LoadAccess() {
  std::optional<Json> access;
  try {
    Request askAccess = [this] { return api().get("/access", _accessToken.bearer()); };
    auto accessCall = _authorized(std::move(askAccess));
    access = co_await std::move(accessCall);
  } catch (const ApiException& error) {
    // A refusal that names the missing entitlement says as plainly as an
    // empty answer that the access is gone; with a tunnel up (or closed for
    // that reason already) it is acted on like one. Otherwise the load
    // ends with it and the access stays as it was.
    if (error.code() != "NO_ENTITLEMENT" || !(TunnelIsUp() || _accessWithdrawn))
      throw;
  }
  if (!isSignedIn())
    co_return;
  hasVpnAccess_ = access.has_value();
  if (hasVpnAccess_) {
    // Every "no access" text is disproved now.
    if (notice_ == controller_detail::kAccessWithdrawnClosed ||
        notice_ == controller_detail::kAccessCheckFailed ||
        notice_ == ApiException::kNoEntitlementMessage)
      notice_.reset();
    _accessWithdrawn = false;
    co_return;
  }
  if (!TunnelIsUp() && !_accessWithdrawn)
    co_return;
  _accessWithdrawn = true;
  if (TunnelIsUp())
    co_await CloseTunnelBecause(controller_detail::kAccessWithdrawnClosed,
                                "the provider withdrew the account's VPN access");
  else
    notice_ = controller_detail::kAccessWithdrawnClosed;
}

Task<void> AppController::LoadDevice(std::string id) {
  deviceId_ = id;
  const std::string path = DevicePath(id, "/session-binding");
  std::optional<Json> answer;
  bool unknown = false;
  try {
    Request bind = [this, path] { return api().post(path, Json::object(), _accessToken.bearer()); };
    auto bindCall = _authorized(std::move(bind));
    answer = co_await std::move(bindCall);
  } catch (const ApiException& error) {
    if (error.statusCode() != 404 || error.code() != "DEVICE_NOT_FOUND")
      throw;
    unknown = true;
  }
  if (!isSignedIn())
    co_return;
  if (unknown) {
    // The provider no longer knows this device: it is as good as revoked,
    // and only a new registration can bring the customer back.
    co_await CloseTunnelBecause(controller_detail::kDeviceGoneClosed,
                                "the provider no longer knows this device");
    co_await _clearRevokedLocalDevice();
    co_return;
  }
  if (!answer || !answer->is_object())
    throw ApiException(502);
  const DeviceStatus status = DeviceStatus::fromJson(*answer);
  deviceName_ = status.name();
  deviceState_ = status.state();

  if (deviceState_ == device_state::kFailed) {
    co_await CloseTunnelBecause(controller_detail::kDeviceFailedClosed,
                                "the provider marked this device FAILED");
    co_return;
  }
  auto save = SaveProfileOnce(status);
  co_await std::move(save);
  if (deviceState_ == device_state::kRevoked) {
    co_await CloseTunnelBecause(controller_detail::kDeviceGoneClosed,
                                "the provider revoked this device");
    co_await _clearRevokedLocalDevice();
  }
}

Task<void> AppController::refreshAccountStateWork() {
  if (!isSignedIn() || busy_)
    co_return;
  std::exception_ptr failure;
  try {
    co_await _refreshVpnState();
    co_await _loadAccountState();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !RepeatsNoAccessState(failure)) {
    notice_ = controller_detail::NoticeFor(failure, controller_detail::kRefreshFailed, false);
    _refreshFailureNotice = notice_;
    LogShownFailure("Refreshing the account", failure);
  } else if (!failure) {
    DropRefreshFailureNotice();
  }
  notifyListeners();
}

bool AppController::RepeatsNoAccessState(std::exception_ptr failure) const {
  // Signed in without access, the home page's access card already says so;
  // the refusal's own text would only repeat it.
  if (!isSignedIn() || hasVpnAccess_)
    return false;
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& error) {
    return error.code() == "NO_ENTITLEMENT";
  } catch (...) {
    return false;
  }
}

void AppController::DropRefreshFailureNotice() {
  // The load that failed is disproved by one that went through.
  if (_refreshFailureNotice && notice_ == _refreshFailureNotice)
    notice_.reset();
  _refreshFailureNotice.reset();
}

void AppController::_schedulePolling() {
  _pollTimer.Cancel();
  if (!isSignedIn())
    return;
  Duration period{};
  if (deviceState_ == device_state::kActive)
    period = kActivePollPeriod;
  else if (IsOneOf(deviceState_,
                   {device_state::kPending, device_state::kProvisioning, device_state::kRevoking}))
    period = kTransitionalPollPeriod;
  else
    return;
  StartTimer(_pollTimer, period, [this] { Spawn(OnPollTimer(), "The account poll"); });
}

Task<void> AppController::OnPollTimer() {
  // An exclusive operation in progress skips this period; it restarts the
  // poll when it ends.
  if (isSignedIn() && !busy_) {
    try {
      co_await _refreshVpnState();
      co_await _loadAccountState();
      DropRefreshFailureNotice();
    } catch (...) {
      // The next period tries again; the screens keep what they show.
    }
    notifyListeners();
  }
  _schedulePolling();
}

}  // namespace tarnivex::client
