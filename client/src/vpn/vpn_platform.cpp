/*
 * Carries VPN operations to the host as method calls and brings its state changes back over an
 * event channel. An operation normally goes through Call, which sends it and lets TakeResult
 * unwrap the answer or throw, and then checks the answer's type if it needs one. State events go
 * through StateStream, which shares one listen among its subscribers. Events and getState answers
 * are both translated by _stateFromName, so a given name means the same state on either path.
 */
#include "vpn/vpn_platform.h"

#include <array>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/channel_awaitable.h"
#include "event_channel.h"
#include "vpn/platform_exception.h"

namespace tarnivex::client {
namespace {

constexpr char kSetWindowTitle[] = "setWindowTitle";

std::shared_ptr<const engine::StandardMethodCodec> Codec() {
  return std::make_shared<const engine::StandardMethodCodec>();
}

// The host's names, tried in this order.
constexpr std::array<std::pair<std::string_view, VpnConnectionState>, 6> kStateNames = {{
    {"NO_PROFILE", VpnConnectionState::noProfile},
    {"DISCONNECTED", VpnConnectionState::disconnected},
    {"CONNECTING", VpnConnectionState::connecting},
    {"CONNECTED", VpnConnectionState::connected},
    {"BUSY", VpnConnectionState::busy},
    {"ERROR", VpnConnectionState::error},
}};

// A text answer, or none for null; anything else is of no use.
std::optional<std::string> OptionalText(engine::Value value, std::string_view method) {
  if (value.isNull())
    return std::nullopt;
  if (std::string* text = value.as<std::string>())
    return std::move(*text);
  throw UnexpectedAnswerException("The host answered " + std::string(method) +
                                  " with a value that is not text");
}

}  // namespace

// The match is exact and case-sensitive. A missing name and one that is not in the table both
// become unavailable, so an unknown state from the host is not an error.
VpnConnectionState _stateFromName(std::optional<std::string_view> name) {
  if (name) {
    for (const auto& [text, state] : kStateNames) {
      if (*name == text)
        return state;
    }
  }
  return VpnConnectionState::unavailable;
}

// These are the client's own names, not the host's: noProfile here is NO_PROFILE there, so the
// result cannot be fed back to _stateFromName.
std::string_view NameOf(VpnConnectionState state) {
  switch (state) {
    case VpnConnectionState::unavailable:
      return "unavailable";
    case VpnConnectionState::noProfile:
      return "noProfile";
    case VpnConnectionState::disconnected:
      return "disconnected";
    case VpnConnectionState::connecting:
      return "connecting";
    case VpnConnectionState::connected:
      return "connected";
    case VpnConnectionState::busy:
      return "busy";
    case VpnConnectionState::error:
      return "error";
  }
  return "?";
}

namespace vpn_detail {

// One listen on the host's event channel shared by every subscriber: the
// first subscriber starts it, the last one gone cancels it. Owned by the
// platform; subscriptions and the channel's callbacks hold it weakly, so
// either may outlive the other.
class StateStream : public std::enable_shared_from_this<StateStream> {
 public:
  struct Listener {
    VpnStateListener onState;
    VpnStateErrorListener onError;
    // Cleared when the subscription goes, so that a Deliver already working through its copy of
    // the list skips this listener.
    bool active = true;
  };

  StateStream(engine::Messenger& messenger, engine::ValueMap arguments)
      : channel_(messenger, LinuxVpnPlatform::kStateChannel, Codec()),
        arguments_(std::move(arguments)) {}

  std::shared_ptr<Listener> Add(VpnStateListener onState, VpnStateErrorListener onError) {
    auto listener = std::make_shared<Listener>(Listener{std::move(onState), std::move(onError)});
    // Added before the listen starts, so an event arriving during Listen would already find it.
    // The check on the channel also restarts a stream that the host has ended.
    listeners_.push_back(listener);
    if (!channel_.listening())
      Listen();
    return listener;
  }

  void Remove(const std::shared_ptr<Listener>& listener) {
    listener->active = false;
    std::erase(listeners_, listener);
    if (listeners_.empty())
      channel_.Cancel();
  }

 private:
  void Listen() {
    // The channel is a member of this object, so a strong reference in its callbacks would keep
    // the stream alive through itself. weak_from_this is still empty during construction, which is
    // one reason the listen has to wait for Add.
    std::weak_ptr<StateStream> weak = weak_from_this();
    channel_.Listen(
        arguments_,
        [weak](const engine::Value& event) {
          if (auto self = weak.lock())
            self->OnEvent(event);
        },
        [weak](const engine::MethodError& error) {
          if (auto self = weak.lock()) {
            self->Deliver(std::make_exception_ptr(
                PlatformException(error.code, error.message, error.details)));
          }
        },
        // The host ended the stream; a later subscriber listens anew.
        [] {});
  }

  // Null is a valid event and means unavailable. An event of the wrong type has no caller to throw
  // to, so it goes to the error handlers as an exception_ptr.
  void OnEvent(const engine::Value& event) {
    if (event.isNull()) {
      Deliver(_stateFromName(std::nullopt));
    } else if (const std::string* name = event.as<std::string>()) {
      Deliver(_stateFromName(*name));
    } else {
      Deliver(std::make_exception_ptr(
          UnexpectedAnswerException("The host sent a VPN state event that is not text")));
    }
  }

  // A handler may drop its own or another subscription, or the platform:
  // the listeners are taken first and each is checked before its turn.
  template <typename Event>
  void Deliver(const Event& event) {
    // The copied pointers also keep each Listener, and the handler being run, alive if that
    // handler drops its own subscription. A listener added during delivery waits for the next
    // event.
    const std::vector<std::shared_ptr<Listener>> listeners = listeners_;
    for (const auto& listener : listeners) {
      if (!listener->active)
        continue;
      // Event is either a state or an exception_ptr, so the right handler is chosen at compile
      // time. A subscriber may leave either handler empty.
      if constexpr (std::is_same_v<Event, VpnConnectionState>) {
        if (listener->onState)
          listener->onState(event);
      } else {
        if (listener->onError)
          listener->onError(event);
      }
    }
  }

  engine::EventChannelClient channel_;
  const engine::Value arguments_;
  std::vector<std::shared_ptr<Listener>> listeners_;
};

}  // namespace vpn_detail

namespace {

using vpn_detail::StateStream;

class StateSubscription final : public VpnStateSubscription {
 public:
  StateSubscription(std::weak_ptr<StateStream> stream,
                    std::shared_ptr<StateStream::Listener> listener)
      : stream_(std::move(stream)), listener_(std::move(listener)) {}
  // If the platform has gone first, the lock fails and there is nothing left to remove or cancel.
  ~StateSubscription() override {
    listener_->active = false;
    if (auto stream = stream_.lock())
      stream->Remove(listener_);
  }

 private:
  std::weak_ptr<StateStream> stream_;
  std::shared_ptr<StateStream::Listener> listener_;
};

}  // namespace

// _environmentArguments reads environment_ while states_ is being initialised, so environment_ has
// to be declared ahead of states_ in the class.
LinuxVpnPlatform::LinuxVpnPlatform(engine::Messenger& messenger, std::string environment)
    : environment_(std::move(environment)),
      methods_(messenger, kMethodChannel, Codec()),
      states_(std::make_shared<StateStream>(messenger, _environmentArguments())) {}

// The stream's channel cancels an active listen as it goes.
LinuxVpnPlatform::~LinuxVpnPlatform() = default;

// Builds a new map at each call, so saveProvisionedProfile can append to its own without affecting
// other calls.
engine::ValueMap LinuxVpnPlatform::_environmentArguments() const {
  return {{"environment", environment_}};
}

Task<void> LinuxVpnPlatform::configureWindow(engine::Messenger& messenger, std::string title) {
  // This client is a local of the coroutine, so it lives in the frame until the answer arrives.
  // The messenger is only referenced and must last as long.
  engine::MethodChannelClient methods(messenger, kMethodChannel, Codec());
  TakeResult(co_await InvokeMethod(methods, kSetWindowTitle, engine::Value(std::move(title))),
             kMethodChannel, kSetWindowTitle);
}

// The method name is taken by value because it is needed again after the suspension, when a
// caller's temporary could be gone.
Task<engine::Value> LinuxVpnPlatform::Call(std::string method, engine::Value arguments) {
  engine::MethodResponse response = co_await InvokeMethod(methods_, method, std::move(arguments));
  co_return TakeResult(std::move(response), kMethodChannel, method);
}

Task<std::string> LinuxVpnPlatform::publicKey() {
  std::optional<std::string> key =
      OptionalText(co_await Call("publicKey", _environmentArguments()), "publicKey");
  // There is no usable substitute for a key, so null is an error here, unlike in deviceName.
  if (!key)
    throw NullAnswerException("publicKey");
  co_return std::move(*key);
}

Task<std::string> LinuxVpnPlatform::deviceName() {
  std::optional<std::string> name =
      OptionalText(co_await Call("deviceName", _environmentArguments()), "deviceName");
  // Only null brings in the fallback: an empty text is returned as it is, and an answer that is
  // not text has already thrown.
  co_return name ? std::move(*name) : std::string(kFallbackDeviceName);
}

Task<void> LinuxVpnPlatform::saveProvisionedProfile(TunnelParameters tunnel) {
  // The environment goes first; the host reads the rest as sent.
  engine::ValueMap arguments = _environmentArguments();
  for (auto& entry : tunnel.toNativeMap())
    arguments.push_back(std::move(entry));
  co_await Call("saveProfile", std::move(arguments));
}

Task<bool> LinuxVpnPlatform::requestPermission() {
  // No answer counts as permission not granted; only a value of another type is an error.
  const engine::Value answer = co_await Call("requestPermission", _environmentArguments());
  if (answer.isNull())
    co_return false;
  if (const bool* granted = answer.as<bool>())
    co_return *granted;
  throw UnexpectedAnswerException(
      "The host answered requestPermission with a value that is not "
      "a boolean");
}

Task<void> LinuxVpnPlatform::connect() {
  co_await Call("connect", _environmentArguments());
}

Task<void> LinuxVpnPlatform::disconnect() {
  co_await Call("disconnect", _environmentArguments());
}

Task<VpnConnectionState> LinuxVpnPlatform::refreshConnectionState() {
  const std::optional<std::string> name =
      OptionalText(co_await Call("getState", _environmentArguments()), "getState");
  co_return name ? _stateFromName(*name) : _stateFromName(std::nullopt);
}

Task<void> LinuxVpnPlatform::clearIdentity() {
  co_await Call("clearIdentity", _environmentArguments());
}

// Destroying the returned object is what unsubscribes, so the caller must keep it for as long as
// it wants events. Add hands a new listener no state by itself; refreshConnectionState asks for
// the current one.
std::unique_ptr<VpnStateSubscription> LinuxVpnPlatform::connectionStates(
    VpnStateListener onState, VpnStateErrorListener onError) {
  auto listener = states_->Add(std::move(onState), std::move(onError));
  return std::make_unique<StateSubscription>(states_, std::move(listener));
}

}  // namespace tarnivex::client
