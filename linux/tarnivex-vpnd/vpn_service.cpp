#include "vpn_service.h"

#include <optional>

#include "environment.h"
#include "log.h"
#include "profile.h"
#include "runtime_files.h"
#include "vpn_conflicts.h"

namespace tarnivex::vpnd {
namespace {

namespace msg {
constexpr char kInvalidEnvironment[] = "El entorno de Tarnivex no es válido.";
constexpr char kWrongEnvironment[] = "La app no corresponde a este entorno VPN.";
constexpr char kStartNotAuthorized[] = "El sistema no autorizó iniciar la VPN.";
constexpr char kStopNotAuthorized[] = "El sistema no autorizó detener la VPN.";
constexpr char kInvalidProfile[] = "El perfil VPN local no es válido.";
constexpr char kStateUnavailable[] = "No se pudo consultar el estado VPN.";
constexpr char kLockUnavailable[] = "No se pudo bloquear el estado VPN.";
constexpr char kPrepareFailed[] = "No se pudo preparar el túnel VPN.";
constexpr char kCompleteFailed[] = "No se pudo completar el inicio de la VPN.";
constexpr char kOtherVpn[] = "Desconecta la otra VPN antes de iniciar Tarnivex.";
constexpr char kOtherVpnActive[] = "Hay otra VPN activa en este equipo.";
constexpr char kStartFailed[] = "No se pudo iniciar el túnel VPN.";
constexpr char kDNSFailed[] = "No se pudo configurar el DNS del túnel VPN.";
constexpr char kStopFailed[] = "No se pudo detener el túnel VPN.";
}  // namespace msg

void logStartStep(std::string_view step, const Status& status) {
  logError("VPN start step failed", {{"step", step}, {"error", status.error}});
}

std::optional<CoordinatorLock> acquireCoordinatorLock(const ServiceConfig& config) {
  std::string error;  // the callers' replies say all a caller needs to know
  return CoordinatorLock::acquire(config.runtimeDir, config.lockFile, &error);
}

// Holds the process mutex and then the coordinator lock, released in the
// opposite order when it goes out of scope.
class StateLocks {
 public:
  StateLocks(std::mutex& mu, const ServiceConfig& config)
      : guard_(mu), lock_(acquireCoordinatorLock(config)) {}
  bool held() const { return lock_.has_value(); }

 private:
  std::unique_lock<std::mutex> guard_;
  std::optional<CoordinatorLock> lock_;  // destroyed first
};

}  // namespace

VpnService::VpnService(ServiceConfig config) : config_(std::move(config)), tools_(config_) {}

void VpnService::setSignalSink(SignalSink sink) {
  std::lock_guard guard(mu_);
  conn_ = std::move(sink);
}

void VpnService::loadActiveEnvironment() {
  active_ = readMarker();
}

std::string VpnService::activeForTesting() {
  std::lock_guard guard(mu_);
  return active_;
}

std::string VpnService::readMarker() const {
  return tarnivex::vpnd::readMarker(config_.marker);
}

std::vector<std::string> VpnService::otherVPNInterfaces() const {
  return tarnivex::vpnd::otherVPNInterfaces(
      config_.iface, [this](const std::vector<std::string>& args) { return tools_.ipQuery(args); });
}

void VpnService::removeTunnelFiles() {
  removeFile(config_.profile);
  removeFile(config_.dns);
  removeFile(config_.marker);
}

void VpnService::emitStates(std::string_view state) {
  if (!conn_) {
    return;
  }
  for (std::string_view environment : kEnvironments) {
    const bool otherIsActive = !active_.empty() && active_ != environment;
    conn_(environment, otherIsActive ? std::string_view(states::kBusy) : state);
  }
}

Status VpnService::stopLocked(std::string_view environment) {
  if (!active_.empty() && active_ != environment) {
    return Status::failure("environment mismatch");
  }
  revertDns();
  if (tools_.interfaceUp()) {
    if (Status down = tools_.runAWGQuick("down"); !down.ok()) {
      // The files and the marker stay, so the tunnel still reads as up.
      return down;
    }
  }
  removeTunnelFiles();
  active_.clear();
  return Status::success();
}

Status VpnService::setDnsServers(const std::vector<std::string>& servers) const {
  std::vector<std::string> args = {"dns", config_.iface};
  args.insert(args.end(), servers.begin(), servers.end());
  return tools_.runCommand(config_.resolvectl, args);
}

Status VpnService::setDnsDomain() const {
  // "~." routes every name to the tunnel's servers.
  return tools_.runCommand(config_.resolvectl, {"domain", config_.iface, "~."});
}

void VpnService::revertDns() const {
  (void)tools_.runCommand(config_.resolvectl, {"revert", config_.iface});
}

void VpnService::yieldToOtherVpn() {
  if (active_ == config_.env && tools_.interfaceUp()) {
    (void)stopLocked(active_);
    emitStates(states::kBusy);
  }
}

bool VpnService::Authorize(std::string_view sender) {
  return tools_.authorized(sender, config_.startAction);
}

Reply VpnService::GetState(std::string_view environment) {
  if (!isValidEnvironment(environment)) {
    return Reply::withError(errors::kInvalidArgument, msg::kInvalidEnvironment);
  }
  StateLocks locks(mu_, config_);
  if (!locks.held() || closed_) {
    return Reply::withError(errors::kUnavailable, msg::kStateUnavailable);
  }
  active_ = readMarker();
  if (!active_.empty() && active_ != environment) {
    return Reply::withState(states::kBusy);
  }
  if (!otherVPNInterfaces().empty()) {
    yieldToOtherVpn();
    return Reply::withState(states::kBusy);
  }
  if (tools_.interfaceUp()) {
    return Reply::withState(environment == active_ ? states::kConnected : states::kBusy);
  }
  if (active_ == config_.env) {
    // The marker outlived its interface (a crash, or someone removed it).
    active_.clear();
    removeFile(config_.marker);
    removeFile(config_.profile);
    removeFile(config_.dns);
  }
  return Reply::withState(otherVPNInterfaces().empty() ? states::kDisconnected : states::kBusy);
}

Reply VpnService::StartTunnel(std::string_view sender, std::string_view environment,
                              std::string_view profile, std::string_view dns) {
  if (!isValidEnvironment(environment)) {
    return Reply::withError(errors::kInvalidArgument, msg::kInvalidEnvironment);
  }
  if (environment != config_.env) {
    return Reply::withError(errors::kInvalidArgument, msg::kWrongEnvironment);
  }
  if (!tools_.authorized(sender, config_.startAction)) {
    return Reply::withError(errors::kPermissionDenied, msg::kStartNotAuthorized);
  }
  const auto servers = validateProfile(profile, dns);
  if (!servers) {
    return Reply::withError(errors::kInvalidProfile, msg::kInvalidProfile);
  }

  StateLocks locks(mu_, config_);
  if (!locks.held() || closed_) {
    return Reply::withError(errors::kUnavailable, msg::kLockUnavailable);
  }
  active_ = readMarker();

  if (!otherVPNInterfaces().empty()) {
    yieldToOtherVpn();
    return Reply::withError(errors::kBusy, msg::kOtherVpn);
  }
  if (tools_.interfaceUp()) {
    // Already up: the running profile is kept even when the new one differs.
    if (active_ == environment) {
      return Reply::withState(states::kConnected);
    }
    return Reply::withError(errors::kBusy, msg::kOtherVpnActive);
  }
  if (!otherVPNInterfaces().empty()) {
    return Reply::withError(errors::kBusy, msg::kOtherVpn);
  }

  std::string error;
  if (!ensureDirectory(config_.runtimeDir, &error) ||
      !writeNewFileSynced(config_.profile, profile, &error)) {
    return Reply::withError(errors::kUnavailable, msg::kPrepareFailed);
  }

  if (Status up = tools_.runAWGQuick("up"); !up.ok()) {
    logStartStep("awg-quick-up", up);
    (void)tools_.runAWGQuick("down");
    removeFile(config_.profile);
    return Reply::withError(errors::kStartFailed, msg::kStartFailed);
  }

  if (Status set = setDnsServers(*servers); !set.ok()) {
    logStartStep("dns-servers", set);
    (void)tools_.runAWGQuick("down");
    removeFile(config_.profile);
    return Reply::withError(errors::kDNSFailed, msg::kDNSFailed);
  }
  if (Status set = setDnsDomain(); !set.ok()) {
    logStartStep("dns-domain", set);
    revertDns();
    (void)tools_.runAWGQuick("down");
    removeFile(config_.profile);
    return Reply::withError(errors::kDNSFailed, msg::kDNSFailed);
  }

  if (!writeFileTruncating(config_.dns, dns, &error)) {
    revertDns();
    (void)tools_.runAWGQuick("down");
    removeFile(config_.profile);
    return Reply::withError(errors::kUnavailable, msg::kCompleteFailed);
  }

  active_ = environment;
  if (!writeFileTruncating(config_.marker, std::string(environment) + "\n", &error)) {
    revertDns();
    (void)tools_.runAWGQuick("down");
    active_.clear();
    removeFile(config_.profile);
    removeFile(config_.dns);
    return Reply::withError(errors::kUnavailable, msg::kCompleteFailed);
  }

  emitStates(states::kConnected);
  return Reply::withState(states::kConnected);
}

Reply VpnService::StopTunnel(std::string_view sender, std::string_view environment) {
  if (!isValidEnvironment(environment)) {
    return Reply::withError(errors::kInvalidArgument, msg::kInvalidEnvironment);
  }
  if (!tools_.authorized(sender, config_.stopAction)) {
    return Reply::withError(errors::kPermissionDenied, msg::kStopNotAuthorized);
  }
  StateLocks locks(mu_, config_);
  if (!locks.held() || closed_) {
    return Reply::withError(errors::kUnavailable, msg::kLockUnavailable);
  }
  active_ = readMarker();

  // A marker naming another environment belongs to that environment's
  // service: its tunnel is not ours to stop and its marker not ours to delete.
  const bool somethingToStop =
      active_.empty() ? tools_.interfaceUp() : (active_ == environment && active_ == config_.env);
  if (!somethingToStop) {
    return Reply::withState(states::kDisconnected);
  }
  if (!stopLocked(environment).ok()) {
    return Reply::withError(errors::kStopFailed, msg::kStopFailed);
  }
  emitStates(states::kDisconnected);
  return Reply::withState(states::kDisconnected);
}

void VpnService::reconnectAfterRouteChange() {
  StateLocks locks(mu_, config_);
  if (!locks.held() || closed_) {
    return;
  }
  active_ = readMarker();
  if (active_ != config_.env || !tools_.interfaceUp()) {
    return;
  }
  if (!otherVPNInterfaces().empty()) {
    if (stopLocked(active_).ok()) {
      emitStates(states::kBusy);
    }
    return;
  }

  const std::string remembered = active_;
  emitStates(states::kConnecting);

  const auto rebuild = [this]() -> bool {
    revertDns();
    if (!tools_.runAWGQuick("down").ok() || !tools_.runAWGQuick("up").ok()) {
      return false;
    }
    const auto dns = readSmallFile(config_.dns);
    if (!dns) {
      return false;
    }
    std::string profile = readSmallFile(config_.profile).value_or(std::string());
    const auto servers = validateProfile(profile, *dns);
    wipe(profile);
    if (!servers) {
      return false;
    }
    return setDnsServers(*servers).ok() && setDnsDomain().ok();
  };

  if (rebuild()) {
    active_ = remembered;
    emitStates(states::kConnected);
    return;
  }
  revertDns();
  (void)tools_.runAWGQuick("down");
  removeTunnelFiles();
  active_.clear();
  emitStates(states::kError);
}

void VpnService::shutdown() {
  StateLocks locks(mu_, config_);
  if (locks.held()) {
    active_ = readMarker();
    if (active_ == config_.env) {
      (void)stopLocked(active_);
    }
  }
  closed_ = true;
}

}  // namespace tarnivex::vpnd
