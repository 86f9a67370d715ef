// The client's side of the host's VPN channels. The controller sees the
// host only through VpnPlatform; LinuxVpnPlatform speaks the channels'
// protocol, naming this build's environment in every call.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/models.h"
#include "async/task.h"
#include "messenger.h"
#include "method_channel.h"
#include "value.h"

namespace tarnivex::client {

namespace vpn_detail {
class StateStream;
}

// The tunnel as the client sees it. Compared by identity only; nothing
// depends on the order.
enum class VpnConnectionState {
  unavailable,
  noProfile,
  disconnected,
  connecting,
  connected,
  busy,
  error,
};

// A VPN action in progress.
enum class VpnTransition { connecting, disconnecting };

// The host's state name mapped exactly (case matters); anything else, and
// no name at all, is `unavailable`.
VpnConnectionState _stateFromName(std::optional<std::string_view> name);

// The member's name, for logs and test output.
std::string_view NameOf(VpnConnectionState state);

// A listener's hold on the state stream; destroying it stops the listener,
// and the last one gone cancels the host's stream.
class VpnStateSubscription {
 public:
  virtual ~VpnStateSubscription() = default;
};

using VpnStateListener = std::function<void(VpnConnectionState)>;
// Error events: a PlatformException for the host's errors (also a failed
// listen), an UnexpectedAnswerException for an event that is not text.
using VpnStateErrorListener = std::function<void(std::exception_ptr)>;

// Each operation is one call to the host and completes with its answer.
// Failures are thrown: PlatformException (the host's code and message),
// MissingPluginException (the host does not offer the method),
// UnexpectedAnswerException / NullAnswerException (an answer of no use).
class VpnPlatform {
 public:
  virtual ~VpnPlatform() = default;

  virtual Task<std::string> publicKey() = 0;
  virtual Task<std::string> deviceName() = 0;
  virtual Task<void> saveProvisionedProfile(TunnelParameters tunnel) = 0;
  virtual Task<bool> requestPermission() = 0;
  virtual Task<void> connect() = 0;
  virtual Task<void> disconnect() = 0;
  virtual Task<VpnConnectionState> refreshConnectionState() = 0;
  virtual Task<void> clearIdentity() = 0;

  // A broadcast stream: every subscriber gets every state and every error
  // event from its subscription on. The handlers run on the main context.
  virtual std::unique_ptr<VpnStateSubscription> connectionStates(VpnStateListener onState,
                                                                 VpnStateErrorListener onError) = 0;
};

class LinuxVpnPlatform final : public VpnPlatform {
 public:
  static constexpr char kMethodChannel[] = "com.tarnivex.client/vpn";
  static constexpr char kStateChannel[] = "com.tarnivex.client/vpn/state";
  // What deviceName() gives when the host answers nothing.
  static constexpr char kFallbackDeviceName[] = "Este equipo Linux";

  // `messenger` must outlive this object; so must this object every task
  // it returns.
  LinuxVpnPlatform(engine::Messenger& messenger, std::string environment);
  ~LinuxVpnPlatform() override;
  LinuxVpnPlatform(const LinuxVpnPlatform&) = delete;
  LinuxVpnPlatform& operator=(const LinuxVpnPlatform&) = delete;

  const std::string& environment() const { return environment_; }

  // Asks the host to title the window: `setWindowTitle` with the bare
  // title as its argument, not the environment map.
  static Task<void> configureWindow(engine::Messenger& messenger, std::string title);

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

  // {environment: <name>}, the argument of every call but setWindowTitle.
  engine::ValueMap _environmentArguments() const;

 private:
  Task<engine::Value> Call(std::string method, engine::Value arguments);

  std::string environment_;
  engine::MethodChannelClient methods_;
  std::shared_ptr<vpn_detail::StateStream> states_;
};

}  // namespace tarnivex::client
