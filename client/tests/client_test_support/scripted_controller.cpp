/*
 * Stands in for the real controller: the test sets the state and calls Notify() itself.
 * Asynchronous operations go through Record(), which logs the call, then ends or suspends at the
 * gate Hold() stored under that operation's name. Synchronous ones log directly and cannot be
 * held.
 */
#include "client_test_support/scripted_controller.h"

namespace tarnivex::client::testing {

ScriptedController::ScriptedController()
    : environmentState(AppEnvironment::fromValues("pilot", "https://api.example.test")) {}

// Sets both halves that isSignedIn() checks but tells no listener; Set() adds the Notify().
void ScriptedController::SignIn(const std::string& username) {
  accountState = Account::fromJson(
      Json{{"id", "acc-1"}, {"username", username}, {"roles", Json::array({"CUSTOMER"})}});
  hasAccessToken = true;
}

void ScriptedController::SignOut() {
  accountState.reset();
  hasAccessToken = false;
}

// The gate stays in the map once opened, so later calls still pass through it and resume from the
// main loop. Holding the same name again replaces it, while a call already waiting keeps its old
// gate.
std::shared_ptr<Gate> ScriptedController::Hold(const std::string& operation) {
  auto gate = Gate::Closed();
  holds_[operation] = gate;
  return gate;
}

void ScriptedController::Notify() {
  // A listener may add or remove listeners while it runs, so the loop walks a copy. The lookup
  // skips any removed earlier in this round; one added now first hears the next Notify().
  auto listeners = listeners_;
  for (auto& [id, listener] : listeners) {
    if (listeners_.count(id))
      listener();
  }
}

ScreenController::ListenerId ScriptedController::addListener(Listener listener) {
  // Ids start at 1 and are not reused, so a stale id cannot remove a newer listener.
  listeners_[++lastId_] = std::move(listener);
  return lastId_;
}

void ScriptedController::removeListener(ListenerId id) {
  listeners_.erase(id);
}

// Takes its strings by value so that the coroutine frame owns them.
Task<void> ScriptedController::Record(std::string operation, std::string call) {
  calls.push_back(std::move(call));
  auto held = holds_.find(operation);
  if (held == holds_.end())
    co_return;
  std::shared_ptr<Gate> gate = held->second;
  ++running_;
  co_await Gate::Awaiter(gate);
  --running_;
}

Task<void> ScriptedController::initialize() {
  return Record("initialize", "initialize");
}

Task<void> ScriptedController::authenticate(std::string username, std::string password,
                                            std::string email) {
  return Record("authenticate", "authenticate " + username + "|" + password + "|" + email);
}

Task<void> ScriptedController::logout() {
  return Record("logout", "logout");
}

Task<void> ScriptedController::refreshAccountState() {
  return Record("refreshAccountState", "refreshAccountState");
}

void ScriptedController::toggleRegistrationMode() {
  calls.push_back("toggleRegistrationMode");
}

Task<void> ScriptedController::replaceDeviceAndConnect(std::string deviceId) {
  return Record("replaceDeviceAndConnect", "replaceDeviceAndConnect " + deviceId);
}

void ScriptedController::dismissReplacementChoice() {
  calls.push_back("dismissReplacementChoice");
}

Task<void> ScriptedController::retryRegistrationEntitlement() {
  return Record("retryRegistrationEntitlement", "retryRegistrationEntitlement");
}

Task<void> ScriptedController::revokeThisDevice() {
  return Record("revokeThisDevice", "revokeThisDevice");
}

Task<void> ScriptedController::toggleVpn() {
  return Record("toggleVpn", "toggleVpn");
}

void ScriptedController::dispose() {
  calls.push_back("dispose");
  listeners_.clear();
}

Task<bool> RecordingUrlOpener::open(std::string url) {
  opened.push_back(std::move(url));
  // Read before the wait, so changing the answer while this call is held affects only later calls.
  const Answer answer = this->answer;
  if (std::shared_ptr<Gate> gate = hold)
    co_await Gate::Awaiter(gate);
  if (answer == Answer::error)
    throw UrlOpenerError("scripted failure");
  co_return answer == Answer::opened;
}

DeviceRecord MakeDevice(const std::string& id, const std::string& name, const std::string& state,
                        const std::string& createdAt) {
  return DeviceRecord::fromJson(
      Json{{"id", id}, {"name", name}, {"state", state}, {"createdAt", createdAt}});
}

}  // namespace tarnivex::client::testing
