/*
 * Answers the controller's calls from queues that a test fills beforehand. A call is first
 * recorded in the fake's own list and in the shared journal, then takes the front of its queue or
 * a default, waits at a gate, and only then throws or returns. An answer without a gate gets an
 * opened one, so both kinds go through the same wait. Effects on the fakes' state, such as a
 * stored item or a stopped tunnel, come after the gate and only on success, which lets a test look
 * at the moment between call and result.
 */
#include "controller_fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tarnivex::client::ctltest {

// Compares whole entries, so "GET /access" does not count a longer path that starts the same way.
std::size_t Journal::Count(std::string_view entry) const {
  return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
}

// A missing entry gives npos, the largest std::size_t, and so compares as later than every real
// position. A test of order should also check that both entries exist.
std::size_t Journal::IndexOf(std::string_view entry) const {
  const auto found = std::find(entries_.begin(), entries_.end(), entry);
  return found == entries_.end() ? std::string::npos
                                 : static_cast<std::size_t>(found - entries_.begin());
}

// --- API -----------------------------------------------------------------------

namespace {

// Scripts, lookups and journal entries share this form, as in "GET /access". The path has to match
// exactly, with any query string it carries.
std::string KeyOf(const std::string& method, const std::string& path) {
  return method + " " + path;
}

// The base class wants an address, but get, post and del are overridden and never use it. The
// .invalid domain is reserved and does not resolve.
BaseUri NeverContacted() {
  return BaseUri{"https", "api.tarnivex.invalid", std::nullopt, ""};
}

}  // namespace

ApiAnswer Ok(Json value) {
  return ApiAnswer{std::move(value), nullptr, nullptr};
}

// No value and no error: the request succeeded without a body, which differs from a body holding
// JSON null.
ApiAnswer Empty() {
  return ApiAnswer{};
}

// The exception is built now but thrown only when the request resumes, inside the coroutine that
// awaits it.
ApiAnswer Fail(int status, std::optional<std::string> code) {
  return ApiAnswer{std::nullopt, std::make_exception_ptr(ApiException(status, std::move(code))),
                   nullptr};
}

ApiAnswer Offline() {
  return Fail(0, ApiException::kNetworkError);
}

FakeApi::FakeApi(std::shared_ptr<Journal> journal)
    : ApiClient(NeverContacted(), "linux"), journal_(std::move(journal)) {}

void FakeApi::Next(const std::string& method, const std::string& path, ApiAnswer answer) {
  next_[KeyOf(method, path)].push_back(std::move(answer));
}

// Replaces an earlier standing answer for the same key. It is copied for each call and never used
// up.
void FakeApi::Always(const std::string& method, const std::string& path, ApiAnswer answer) {
  always_[KeyOf(method, path)] = std::move(answer);
}

// The gate belongs to this one answer. If others are queued before it, the calls that take those
// are not held.
std::shared_ptr<Gate> FakeApi::Hold(const std::string& method, const std::string& path,
                                    ApiAnswer answer) {
  auto gate = Gate::Closed();
  Next(method, path, std::move(answer).HeldBy(gate));
  return gate;
}

std::vector<ApiCall> FakeApi::CallsTo(const std::string& method, const std::string& path) const {
  std::vector<ApiCall> found;
  for (const auto& call : calls_) {
    if (call.method == method && call.path == path)
      found.push_back(call);
  }
  return found;
}

std::size_t FakeApi::Count(const std::string& method, const std::string& path) const {
  return CallsTo(method, path).size();
}

Task<std::optional<Json>> FakeApi::get(std::string path, std::optional<std::string> bearer) {
  return Request("GET", std::move(path), std::nullopt, std::move(bearer));
}

Task<std::optional<Json>> FakeApi::post(std::string path, Json body,
                                        std::optional<std::string> bearer) {
  return Request("POST", std::move(path), std::move(body), std::move(bearer));
}

Task<std::optional<Json>> FakeApi::del(std::string path, std::optional<std::string> bearer) {
  return Request("DELETE", std::move(path), std::nullopt, std::move(bearer));
}

// `closed_` is set before the gates open, so a request started by a caller that wakes up here is
// cancelled as well.
void FakeApi::close() {
  ++closes_;
  journal_->Add("api.close");
  closed_ = true;
  for (const auto& weak : inFlight_) {
    if (auto call = weak.lock()) {
      // Marked before the gate opens, so the request finds the flag when it resumes. The gate is
      // never null here: Request fills it in before it lists the call.
      call->cancelled = true;
      call->answer.gate->Open();
    }
  }
  inFlight_.clear();
}

// The parameters are taken by value because the coroutine outlives the call that started it;
// references could dangle after the wait.
Task<std::optional<Json>> FakeApi::Request(std::string method, std::string path,
                                           std::optional<Json> body,
                                           std::optional<std::string> bearer) {
  // Recorded before the check for `closed_`, so a test also sees requests made after close().
  calls_.push_back(ApiCall{method, path, body, bearer});
  const std::string key = KeyOf(method, path);
  journal_->Add(key);
  if (closed_)
    throw ApiRequestCancelled();

  // The waiting coroutine owns the record and the list holds only a weak reference, so a request
  // destroyed while it waits leaves nothing for close() to wake.
  auto call = std::make_shared<InFlight>();
  // A used-up queue stays in the map, so the check for empty() is what lets a call go on to the
  // standing answer.
  if (auto queued = next_.find(key); queued != next_.end() && !queued->second.empty()) {
    call->answer = std::move(queued->second.front());
    queued->second.pop_front();
  } else if (auto always = always_.find(key); always != always_.end()) {
    call->answer = always->second;
    // A standing answer is never held: one gate shared by all its calls could not hold them back
    // one by one.
    call->answer.gate = nullptr;
  } else {
    // Fails the test by itself, because the controller may catch the exception thrown below and
    // carry on.
    ADD_FAILURE() << "unscripted API call " << key;
    call->answer.error = std::make_exception_ptr(UnscriptedCall(key));
  }
  if (!call->answer.gate)
    call->answer.gate = Gate::Opened();
  inFlight_.push_back(call);

  co_await Gate::Awaiter(call->answer.gate);

  // Done before anything can throw, so the request leaves the list however it ends.
  std::erase_if(inFlight_, [&](const auto& weak) { return weak.lock() == call; });
  // Cancellation comes before the scripted result: after close() even a ready value is not
  // delivered.
  if (call->cancelled)
    throw ApiRequestCancelled();
  if (call->answer.error)
    std::rethrow_exception(call->answer.error);
  co_return call->answer.value;
}

// --- Secure store --------------------------------------------------------------

std::string ShortKey(std::string_view key) {
  // Looks for the name anywhere in the key, so a prefix or suffix does not matter: a key
  // containing "tarnivex.device-id.v1" becomes "device-id".
  for (std::string_view name : {"refresh-token", "device-id", "bound-account"}) {
    if (key.find("tarnivex." + std::string(name) + ".v1") != std::string_view::npos)
      return std::string(name);
  }
  return std::string(key);
}

// Plans are looked up by the full key, not by the short name in the journal. Several plans for one
// operation apply to successive calls, one each.
void FakeSecureStorage::FailNext(const std::string& op, const std::string& key) {
  plans_[op + " " + key].push_back(Plan{true, nullptr});
}

std::shared_ptr<Gate> FakeSecureStorage::HoldNext(const std::string& op, const std::string& key) {
  auto gate = Gate::Closed();
  plans_[op + " " + key].push_back(Plan{false, gate});
  return gate;
}

// Runs before the caller waits, so the journal shows when an operation was asked for, not when it
// finished. A write appears as "store.write refresh-token=rt-1", a read or remove without the
// value.
FakeSecureStorage::Plan FakeSecureStorage::Take(const std::string& op, const std::string& key,
                                                std::optional<std::string> value) {
  calls_.push_back(StoreCall{op, key, value});
  journal_->Add("store." + op + " " + ShortKey(key) + (value ? "=" + *value : ""));
  Plan plan;
  if (auto queued = plans_.find(op + " " + key);
      queued != plans_.end() && !queued->second.empty()) {
    plan = queued->second.front();
    queued->second.pop_front();
  }
  if (!plan.gate)
    plan.gate = Gate::Opened();
  return plan;
}

Task<std::optional<std::string>> FakeSecureStorage::read(std::string key) {
  Plan plan = Take("read", key, std::nullopt);
  co_await Gate::Awaiter(plan.gate);
  if (plan.fail)
    throw PlatformException("secure_storage_error", "keyring locked");
  // Looked up after the wait, so a held read sees what was written in the meantime.
  const auto found = items.find(key);
  co_return found == items.end() ? std::nullopt : std::optional<std::string>(found->second);
}

Task<void> FakeSecureStorage::write(std::string key, std::string value) {
  Plan plan = Take("write", key, value);
  co_await Gate::Awaiter(plan.gate);
  if (plan.fail)
    throw PlatformException("secure_storage_error", "keyring locked");
  // A held write is not yet visible in `items`, and a failed one leaves the old value in place.
  items[key] = value;
}

Task<void> FakeSecureStorage::remove(std::string key) {
  Plan plan = Take("remove", key, std::nullopt);
  co_await Gate::Awaiter(plan.gate);
  if (plan.fail)
    throw PlatformException("secure_storage_error", "keyring locked");
  items.erase(key);
}

// --- Host bridge ---------------------------------------------------------------

HostAnswer HostOk(HostValue value) {
  return HostAnswer{std::move(value), nullptr, nullptr};
}

HostAnswer HostError(std::string code, std::string message) {
  return HostAnswer{{}, std::make_exception_ptr(PlatformException(code, message)), nullptr};
}

// Kept apart from the fake and shared, so that a subscription's cancel can work with this alone.
// It carries the journal for the same reason.
struct FakeVpnPlatform::Listeners {
  struct Entry {
    int id;
    VpnStateListener onState;
    VpnStateErrorListener onError;
  };
  std::vector<Entry> entries;
  // Ids are not reused, so a cancel removes its own entry even after others have come and gone.
  int nextId = 0;
  int cancels = 0;
  std::shared_ptr<Journal> journal;
};

namespace {

// Destroying the object is the cancel; there is no separate call for it.
class FakeSubscription final : public VpnStateSubscription {
 public:
  FakeSubscription(std::weak_ptr<void> owner, std::function<void()> cancel)
      : owner_(std::move(owner)), cancel_(std::move(cancel)) {}
  ~FakeSubscription() override {
    // The subscription may outlive the fake.
    if (!owner_.expired())
      cancel_();
  }

 private:
  // Typed as void because Listeners is private to the fake; only its lifetime matters here.
  std::weak_ptr<void> owner_;
  std::function<void()> cancel_;
};

}  // namespace

FakeVpnPlatform::FakeVpnPlatform(std::shared_ptr<Journal> journal)
    : journal_(std::move(journal)), listeners_(std::make_shared<Listeners>()) {
  listeners_->journal = journal_;
}

FakeVpnPlatform::~FakeVpnPlatform() = default;

void FakeVpnPlatform::Next(const std::string& method, HostAnswer answer) {
  next_[method].push_back(std::move(answer));
}

std::shared_ptr<Gate> FakeVpnPlatform::Hold(const std::string& method, HostAnswer answer) {
  auto gate = Gate::Closed();
  Next(method, std::move(answer).HeldBy(gate));
  return gate;
}

// Calls the handlers directly, before emit returns. Because of the copy, a listener cancelled by
// an earlier handler still receives this event.
void FakeVpnPlatform::emit(VpnConnectionState state) {
  // A copy: a handler may subscribe or cancel.
  const auto entries = listeners_->entries;
  for (const auto& entry : entries)
    entry.onState(state);
}

void FakeVpnPlatform::emitError(std::exception_ptr error) {
  const auto entries = listeners_->entries;
  for (const auto& entry : entries)
    entry.onError(error);
}

std::size_t FakeVpnPlatform::Count(const std::string& method) const {
  return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), method));
}

int FakeVpnPlatform::cancels() const {
  return listeners_->cancels;
}

std::size_t FakeVpnPlatform::listeners() const {
  return listeners_->entries.size();
}

// A scripted answer replaces the fallback as a whole. For publicKey, deviceName and
// requestPermission it therefore needs a value of the right type, or std::get throws
// std::bad_variant_access; an error answer needs none, as it is thrown first.
Task<HostValue> FakeVpnPlatform::Call(std::string method, HostValue fallback) {
  calls_.push_back(method);
  journal_->Add("host." + method);
  HostAnswer answer{std::move(fallback), nullptr, nullptr};
  if (auto queued = next_.find(method); queued != next_.end() && !queued->second.empty()) {
    answer = std::move(queued->second.front());
    queued->second.pop_front();
  }
  if (!answer.gate)
    answer.gate = Gate::Opened();
  co_await Gate::Awaiter(answer.gate);
  if (answer.error)
    std::rethrow_exception(answer.error);
  co_return answer.value;
}

Task<std::string> FakeVpnPlatform::publicKey() {
  HostValue value = co_await Call("publicKey", std::string("pk-this"));
  co_return std::get<std::string>(value);
}

Task<std::string> FakeVpnPlatform::deviceName() {
  HostValue value = co_await Call("deviceName", std::string("Equipo de prueba"));
  co_return std::get<std::string>(value);
}

Task<void> FakeVpnPlatform::saveProvisionedProfile(TunnelParameters tunnel) {
  // Noted before the host answers, so a refused save is listed too. Scripts use the host's name
  // for it, "saveProfile".
  savedProfiles_.push_back(tunnel);
  co_await Call("saveProfile", {});
}

Task<bool> FakeVpnPlatform::requestPermission() {
  HostValue value = co_await Call("requestPermission", true);
  co_return std::get<bool>(value);
}

Task<void> FakeVpnPlatform::connect() {
  co_await Call("connect", {});
}

Task<void> FakeVpnPlatform::disconnect() {
  co_await Call("disconnect", {});
  // An error from Call skips this, so a failed disconnect leaves the tunnel as it was.
  if (disconnectStopsTunnel)
    tunnel = VpnConnectionState::disconnected;
}

Task<VpnConnectionState> FakeVpnPlatform::refreshConnectionState() {
  // The tunnel's state at the moment the host answers, not when asked.
  HostValue value = co_await Call("getState", {});
  // An empty value stands for "read `tunnel` now". If a test holds getState, changes `tunnel` and
  // opens the gate, the new state is the answer; a scripted state stays as scripted.
  if (std::holds_alternative<VpnConnectionState>(value))
    co_return std::get<VpnConnectionState>(value);
  co_return tunnel;
}

Task<void> FakeVpnPlatform::clearIdentity() {
  co_await Call("clearIdentity", {});
}

std::unique_ptr<VpnStateSubscription> FakeVpnPlatform::connectionStates(
    VpnStateListener onState, VpnStateErrorListener onError) {
  ++subscriptions_;
  journal_->Add("host.listen");
  const int id = listeners_->nextId++;
  listeners_->entries.push_back(Listeners::Entry{id, std::move(onState), std::move(onError)});
  // A weak reference, so a subscription does not keep the listeners alive, and cancelling after
  // the fake is gone does nothing.
  std::weak_ptr<Listeners> weak = listeners_;
  return std::make_unique<FakeSubscription>(weak, [weak, id] {
    if (auto listeners = weak.lock()) {
      ++listeners->cancels;
      listeners->journal->Add("host.cancel");
      std::erase_if(listeners->entries, [id](const auto& entry) { return entry.id == id; });
    }
  });
}

}  // namespace tarnivex::client::ctltest
