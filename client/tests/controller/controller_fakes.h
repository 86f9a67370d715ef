// Scripted stand-ins for the controller's three collaborators: the API, the
// secure store and the host bridge. Each records every call it gets, in its
// own typed list and in one journal shared by all three (so a test can see
// that the host was told before the store was written), and answers from a
// script. Every answer arrives on a later turn of the main loop, as the real
// ones do; an answer can also be held back until the test opens its gate, to
// model a slow request or two calls in flight at once.
#pragma once

#include "client_test_support/gate.h"

#include <glib.h>

#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/api_client.h"
#include "api/api_exception.h"
#include "api/json_value.h"
#include "api/models.h"
#include "async/task.h"
#include "security/secure_storage.h"
#include "vpn/platform_exception.h"
#include "vpn/vpn_platform.h"

namespace tarnivex::client::ctltest {

// Every call of every fake, as one line each, in the order they came.
class Journal {
 public:
  void Add(std::string entry) { entries_.push_back(std::move(entry)); }
  const std::vector<std::string>& entries() const { return entries_; }
  std::size_t Count(std::string_view entry) const;
  // Position of the first entry equal to `entry`, or npos.
  std::size_t IndexOf(std::string_view entry) const;
  void Clear() { entries_.clear(); }

 private:
  std::vector<std::string> entries_;
};

using testing::Gate;

// --- API ---------------------------------------------------------------------

// A call no script foresaw: the fake reports it as a test failure and ends
// the call with this, which the controller treats as an unexpected failure.
class UnscriptedCall : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ApiAnswer {
  std::optional<Json> value;  // nothing: an empty body
  std::exception_ptr error;
  std::shared_ptr<Gate> gate;  // none: answers on the next turn

  // Holds this answer until the test opens `by`.
  ApiAnswer HeldBy(std::shared_ptr<Gate> by) && {
    gate = std::move(by);
    return std::move(*this);
  }
};

ApiAnswer Ok(Json value);
ApiAnswer Empty();
ApiAnswer Fail(int status, std::optional<std::string> code = std::nullopt);
// No answer at all: the transport failed.
ApiAnswer Offline();

struct ApiCall {
  std::string method;
  std::string path;
  std::optional<Json> body;
  std::optional<std::string> bearer;
};

class FakeApi final : public ApiClient {
 public:
  explicit FakeApi(std::shared_ptr<Journal> journal);

  // The next answer for one method and path (answers queue up in order).
  void Next(const std::string& method, const std::string& path, ApiAnswer answer);
  // The answer once the queue for that method and path is empty.
  void Always(const std::string& method, const std::string& path, ApiAnswer answer);
  // Queues `answer` behind a closed gate and returns the gate.
  std::shared_ptr<Gate> Hold(const std::string& method, const std::string& path, ApiAnswer answer);

  const std::vector<ApiCall>& calls() const { return calls_; }
  std::vector<ApiCall> CallsTo(const std::string& method, const std::string& path) const;
  std::size_t Count(const std::string& method, const std::string& path) const;
  int closes() const { return closes_; }
  void ClearCalls() { calls_.clear(); }

  Task<std::optional<Json>> get(std::string path, std::optional<std::string> bearer) override;
  Task<std::optional<Json>> post(std::string path, Json body,
                                 std::optional<std::string> bearer) override;
  Task<std::optional<Json>> del(std::string path, std::optional<std::string> bearer) override;
  // Like the real client: every request still waiting ends with
  // ApiRequestCancelled, and so does every later one.
  void close() override;

 private:
  struct InFlight {
    ApiAnswer answer;
    bool cancelled = false;
  };
  Task<std::optional<Json>> Request(std::string method, std::string path, std::optional<Json> body,
                                    std::optional<std::string> bearer);

  std::shared_ptr<Journal> journal_;
  std::map<std::string, std::deque<ApiAnswer>> next_;
  std::map<std::string, ApiAnswer> always_;
  std::vector<ApiCall> calls_;
  std::vector<std::weak_ptr<InFlight>> inFlight_;
  int closes_ = 0;
  bool closed_ = false;
};

// --- Secure store --------------------------------------------------------------

struct StoreCall {
  std::string op;  // read, write, remove
  std::string key;
  std::optional<std::string> value;
};

class FakeSecureStorage final : public SecureStorage {
 public:
  explicit FakeSecureStorage(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  // The items by full key.
  std::map<std::string, std::string> items;

  // The next `op` ("read", "write", "remove") on `key` fails with a
  // PlatformException, as a locked keyring would.
  void FailNext(const std::string& op, const std::string& key);
  // The next `op` on `key` waits for the returned gate.
  std::shared_ptr<Gate> HoldNext(const std::string& op, const std::string& key);

  const std::vector<StoreCall>& calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;

 private:
  struct Plan {
    bool fail = false;
    std::shared_ptr<Gate> gate;
  };
  Plan Take(const std::string& op, const std::string& key, std::optional<std::string> value);

  std::shared_ptr<Journal> journal_;
  std::vector<StoreCall> calls_;
  std::map<std::string, std::deque<Plan>> plans_;  // by "op key"
};

// The journal's short name of a session-store key: "refresh-token",
// "device-id", "bound-account"; other keys as they are.
std::string ShortKey(std::string_view key);

// --- Host bridge ---------------------------------------------------------------

using HostValue = std::variant<std::monostate, std::string, bool, VpnConnectionState>;

struct HostAnswer {
  HostValue value;
  std::exception_ptr error;
  std::shared_ptr<Gate> gate;

  HostAnswer HeldBy(std::shared_ptr<Gate> by) && {
    gate = std::move(by);
    return std::move(*this);
  }
};

HostAnswer HostOk(HostValue value = {});
// The host's error answer with its code and message.
HostAnswer HostError(std::string code, std::string message);

class FakeVpnPlatform final : public VpnPlatform {
 public:
  explicit FakeVpnPlatform(std::shared_ptr<Journal> journal);
  ~FakeVpnPlatform() override;

  // The next answer of one operation, by its host method name: publicKey,
  // deviceName, saveProfile, requestPermission, connect, disconnect,
  // getState, clearIdentity. Without one: the public key "pk-this", the
  // name "Equipo de prueba", permission granted, getState answers
  // `tunnel`, the rest succeed.
  void Next(const std::string& method, HostAnswer answer);
  std::shared_ptr<Gate> Hold(const std::string& method, HostAnswer answer = {});

  // What getState answers when nothing else is scripted.
  VpnConnectionState tunnel = VpnConnectionState::disconnected;
  // When on, a disconnect that succeeds leaves `tunnel` disconnected, as
  // the service does; the event is the test's to send.
  bool disconnectStopsTunnel = false;

  // Pushes an event (or an error event) to every current subscriber, now.
  void emit(VpnConnectionState state);
  void emitError(std::exception_ptr error);

  std::size_t Count(const std::string& method) const;
  const std::vector<std::string>& calls() const { return calls_; }
  const std::vector<TunnelParameters>& savedProfiles() const { return savedProfiles_; }
  int subscriptions() const { return subscriptions_; }
  int cancels() const;
  std::size_t listeners() const;
  void ClearCalls() { calls_.clear(); }

  Task<std::string> publicKey() override;
  Task<std::string> deviceName() override;
  Task<void> saveProvisionedProfile(TunnelParameters tunnel) override;
  Task<bool> requestPermission() override;
  Task<void> connect() override;
  Task<void> disconnect() override;
  Task<VpnConnectionState> refreshConnectionState() override;
  Task<void> clearIdentity() override;
  std::unique_ptr<VpnStateSubscription> connectionStates(VpnStateListener onState,
                                                         VpnStateErrorListener onError) override;

 private:
  struct Listeners;
  Task<HostValue> Call(std::string method, HostValue fallback);

  std::shared_ptr<Journal> journal_;
  std::map<std::string, std::deque<HostAnswer>> next_;
  std::vector<std::string> calls_;
  std::vector<TunnelParameters> savedProfiles_;
  std::shared_ptr<Listeners> listeners_;
  int subscriptions_ = 0;
};

}  // namespace tarnivex::client::ctltest
