// The tunnel service's core: the state decisions behind the four bus methods,
// the tear-down routine, the rebuild after a route change and the shutdown.
// It knows nothing of D-Bus: replies are values, and signals go to a sink the
// bus layer provides.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caller_gate.h"
#include "cancellation.h"
#include "service_config.h"
#include "system_tools.h"

namespace tarnivex::vpnd {

// Short error names; the bus layer prefixes them with "<interface>.Error.".
namespace errors {
inline constexpr char kInvalidArgument[] = "InvalidArgument";
inline constexpr char kPermissionDenied[] = "PermissionDenied";
inline constexpr char kInvalidProfile[] = "InvalidProfile";
inline constexpr char kUnavailable[] = "Unavailable";
inline constexpr char kBusy[] = "Busy";
inline constexpr char kStartFailed[] = "StartFailed";
inline constexpr char kDNSFailed[] = "DNSFailed";
inline constexpr char kStopFailed[] = "StopFailed";
}  // namespace errors

namespace states {
inline constexpr char kDisconnected[] = "DISCONNECTED";
inline constexpr char kConnected[] = "CONNECTED";
inline constexpr char kBusy[] = "BUSY";
inline constexpr char kConnecting[] = "CONNECTING";
inline constexpr char kError[] = "ERROR";
}  // namespace states

// A method's answer: a state, or an error name with its Spanish message.
struct Reply {
  std::string state;
  std::string errorName;
  std::string message;

  bool ok() const { return errorName.empty(); }
  static Reply withState(std::string_view state) { return {std::string(state), {}, {}}; }
  static Reply withError(std::string_view name, std::string_view message) {
    return {{}, std::string(name), std::string(message)};
  }
};

// Receives one StateChanged signal: (environment, state).
using SignalSink = std::function<void(std::string_view environment, std::string_view state)>;

// Called with the name of each step of a start, stop or rebuild once it is
// done ("start:interface-up", …). Only test builds set one, to stop the
// service at a chosen step and kill it there.
using StepHook = std::function<void(std::string_view step)>;

class VpnService {
 public:
  explicit VpnService(ServiceConfig config);
  VpnService(const VpnService&) = delete;
  VpnService& operator=(const VpnService&) = delete;

  const ServiceConfig& config() const { return config_; }

  // Signals are emitted only while a sink is set. Set before calls arrive.
  void setSignalSink(SignalSink sink);

  void setStepHook(StepHook hook) { stepHook_ = std::move(hook); }

  // Startup's unlocked read of the marker.
  void loadActiveEnvironment();

  // Before the service owns its name: clears up after a service of this
  // environment that died. Without a marker of its own environment it
  // removes its own files when its interface is gone, and takes down an own
  // interface that a start cut short left behind (profile file present, no
  // marker at all).
  void recoverAtStartup();

  // `admission`, when given, is the call's place at the caller gate: polkit
  // is not asked once its caller has left the bus, and the place is given
  // back as soon as polkit has answered, before the tunnel work.
  bool Authorize(std::string_view sender, CallerGate::Admission* admission = nullptr);
  Reply GetState(std::string_view environment);
  Reply StartTunnel(std::string_view sender, std::string_view environment, std::string_view profile,
                    std::string_view dns, CallerGate::Admission* admission = nullptr);
  Reply StopTunnel(std::string_view sender, std::string_view environment,
                   CallerGate::Admission* admission = nullptr);

  // One rebuild attempt after the default route changed.
  void reconnectAfterRouteChange();

  // Ends pending authorizations, tears the own tunnel down when the marker
  // names it, then closes the service: a call still waiting for the locks can
  // no longer change state.
  void shutdown();

  // Closes the service as shutdown() does, but only when no tunnel of its
  // own is up (the marker does not name its environment): a process that
  // should give way to a newer program must never take a tunnel with it.
  // True when it closed; false leaves everything as it was.
  bool closeIfIdle();

  // The environment `active` held after the last locked read; for tests.
  std::string activeForTesting();

 private:
  // Other VPN interfaces that carry traffic. `certain` is false when any
  // `ip` query behind the answer failed: such a list still refuses a start,
  // but never tears a running tunnel down.
  struct OtherVPNs {
    std::vector<std::string> names;
    bool certain = true;
    bool empty() const { return names.empty(); }
  };

  // The polkit check of a call, without locks; ends the call's admission.
  bool authorize(std::string_view sender, std::string_view action,
                 CallerGate::Admission* admission) const;

  // Callers hold mu_ and the coordinator lock for all of these.
  Status stopLocked(std::string_view environment);
  void emitStates(std::string_view state);
  // Another VPN carries traffic: the own tunnel, when up, makes way for it.
  void yieldToOtherVpn(const OtherVPNs& others);
  OtherVPNs otherVPNInterfaces() const;
  std::string readMarker() const;
  // The marker, with a stale one of another environment (its interface is
  // gone) removed together with that environment's files. std::nullopt when
  // that interface's state cannot be told.
  std::optional<std::string> readMarkerDroppingStale();
  // After the own tunnel was taken down: block, files and marker.
  void removeTunnelFiles();
  // What a crash may have left of the own tunnel's files, and its block.
  void removeOwnFiles();
  // `environment`'s IPv6 block, then its profile file. A block lives only
  // while its profile file does, so a crashed service's block is found
  // wherever its files are; one that cannot be removed keeps the file, for
  // the next call that finds it to try again.
  void removeBlockAndProfile(std::string_view environment) const;
  // The same, only when the profile file exists: a service with nothing
  // left over runs no child for it.
  void removeLeftoverProfile(std::string_view environment) const;
  // Sets the block for the own interface as it now runs, replacing an
  // earlier one in the same step.
  Status blockIpv6() const;
  // Takes the own interface down after a failed start or rebuild; the
  // profile file goes only once the interface is known to be gone.
  void takeDownAfterFailure();
  // The interface's DNS settings in systemd-resolved.
  Status setDnsServers(const std::vector<std::string>& servers) const;
  Status setDnsDomain() const;
  void revertDns() const;
  // Puts the running tunnel's DNS settings back from the DNS-state file.
  void restoreDns() const;
  void reached(std::string_view step) const;

  const ServiceConfig config_;
  Cancellation stopAuthorizations_;
  const SystemTools tools_;
  std::mutex mu_;
  SignalSink conn_;
  StepHook stepHook_;
  std::string active_;
  bool closed_ = false;
};

}  // namespace tarnivex::vpnd
