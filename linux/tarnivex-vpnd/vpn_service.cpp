#include "vpn_service.h"

#include <optional>

#include "environment.h"
#include "ipv6_block.h"
#include "log.h"
#include "profile.h"
#include "runtime_files.h"
#include "secret_memory.h"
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

VpnService::VpnService(ServiceConfig config)
    : config_(std::move(config)), tools_(config_, &stopAuthorizations_) {}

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

void VpnService::reached(std::string_view step) const {
  if (stepHook_) {
    stepHook_(step);
  }
}

std::string VpnService::readMarker() const {
  return tarnivex::vpnd::readMarker(config_.marker);
}

std::optional<std::string> VpnService::readMarkerDroppingStale() {
  const std::string marker = readMarker();
  if (marker.empty() || marker == config_.env) {
    return marker;
  }
  // A service of that environment died with its tunnel gone; left alone, its
  // marker would keep every environment busy until the next reboot.
  switch (tools_.interfaceExists(interfaceNameFor(marker))) {
    case Presence::kPresent:
      return marker;
    case Presence::kUnknown:
      return std::nullopt;
    case Presence::kAbsent:
      break;
  }
  removeFile(config_.marker);
  // Its IPv6 block too: no service of that environment would ever find it
  // again once its profile file is gone.
  removeLeftoverProfile(marker);
  removeFile(tunnelFilesFor(marker, config_.runtimeDir).dns);
  return std::string();
}

VpnService::OtherVPNs VpnService::otherVPNInterfaces() const {
  OtherVPNs result;
  result.names = tarnivex::vpnd::otherVPNInterfaces(
      config_.iface, [this, &result](const std::vector<std::string>& args) {
        auto output = tools_.ipQuery(args);
        result.certain = result.certain && output.has_value();
        return output;
      });
  return result;
}

void VpnService::removeOwnFiles() {
  removeLeftoverProfile(config_.env);
  removeFile(config_.dns);
}

void VpnService::removeLeftoverProfile(std::string_view environment) const {
  if (pathExists(tunnelFilesFor(environment, config_.runtimeDir).profile)) {
    removeBlockAndProfile(environment);
  }
}

void VpnService::removeBlockAndProfile(std::string_view environment) const {
  const std::string table = ipv6BlockTableFor(environment);
  if (Status removed = tools_.runCommand(config_.nft, {ipv6UnblockScript(table)}); !removed.ok()) {
    logError("failed to remove IPv6 block", {{"table", table}, {"error", removed.error}});
    return;
  }
  removeFile(tunnelFilesFor(environment, config_.runtimeDir).profile);
}

Status VpnService::blockIpv6() const {
  // Read anew each time: awg-quick picks the mark when it brings the
  // interface up, and a rebuild may get another one.
  std::uint32_t mark = 0;
  if (Status read = tools_.firewallMark(&mark); !read.ok()) {
    return read;
  }
  return tools_.runCommand(config_.nft,
                           {ipv6BlockScript(config_.ipv6BlockTable, config_.iface, mark)});
}

void VpnService::removeTunnelFiles() {
  removeBlockAndProfile(config_.env);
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
  reached("stop:dns-reverted");
  const Presence presence = tools_.interfaceUp();
  if (presence != Presence::kAbsent) {
    Status down = presence == Presence::kPresent ? tools_.runAWGQuick("down")
                                                 : Status::failure("interface state unknown");
    if (!down.ok()) {
      // The tunnel may still carry traffic: it keeps its files and marker, so
      // it still reads as up, and its names go through it again.
      restoreDns();
      return down;
    }
  }
  reached("stop:interface-down");
  removeTunnelFiles();
  active_.clear();
  return Status::success();
}

void VpnService::takeDownAfterFailure() {
  // Without its profile file awg-quick could never take the interface down.
  if (tools_.runAWGQuick("down").ok() || tools_.interfaceUp() == Presence::kAbsent) {
    removeBlockAndProfile(config_.env);
  }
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

void VpnService::restoreDns() const {
  const auto dns = readSmallFile(config_.dns);
  const auto servers = dns ? validateDnsList(*dns) : std::nullopt;
  if (servers && setDnsServers(*servers).ok()) {
    (void)setDnsDomain();
  }
}

void VpnService::yieldToOtherVpn(const OtherVPNs& others) {
  if (!others.certain) {
    return;
  }
  if (active_ == config_.env && tools_.interfaceUp() == Presence::kPresent) {
    (void)stopLocked(active_);
    emitStates(states::kBusy);
  }
}

bool VpnService::authorize(std::string_view sender, std::string_view action,
                           CallerGate::Admission* admission) const {
  if (admission == nullptr) {
    return tools_.authorized(sender, action);
  }
  const bool allowed = tools_.authorized(sender, action, &admission->callerLeft());
  admission->release();
  return allowed;
}

bool VpnService::Authorize(std::string_view sender, CallerGate::Admission* admission) {
  return authorize(sender, config_.startAction, admission);
}

Reply VpnService::GetState(std::string_view environment) {
  if (!isValidEnvironment(environment)) {
    return Reply::withError(errors::kInvalidArgument, msg::kInvalidEnvironment);
  }
  const Reply unavailable = Reply::withError(errors::kUnavailable, msg::kStateUnavailable);
  StateLocks locks(mu_, config_);
  if (!locks.held() || closed_) {
    return unavailable;
  }
  const auto marker = readMarkerDroppingStale();
  if (!marker) {
    return unavailable;
  }
  active_ = *marker;
  if (!active_.empty() && active_ != environment) {
    return Reply::withState(states::kBusy);
  }
  if (const OtherVPNs others = otherVPNInterfaces(); !others.empty()) {
    yieldToOtherVpn(others);
    return Reply::withState(states::kBusy);
  }
  switch (tools_.interfaceUp()) {
    case Presence::kUnknown:
      return unavailable;
    case Presence::kPresent:
      return Reply::withState(environment == active_ ? states::kConnected : states::kBusy);
    case Presence::kAbsent:
      break;
  }
  if (active_ == config_.env) {
    // The marker outlived its interface (a crash, or someone removed it).
    active_.clear();
    removeFile(config_.marker);
  }
  // No tunnel of ours: whatever a crash left of its files (and its private
  // key) goes.
  removeOwnFiles();
  return Reply::withState(otherVPNInterfaces().empty() ? states::kDisconnected : states::kBusy);
}

Reply VpnService::StartTunnel(std::string_view sender, std::string_view environment,
                              std::string_view profile, std::string_view dns,
                              CallerGate::Admission* admission) {
  if (!isValidEnvironment(environment)) {
    return Reply::withError(errors::kInvalidArgument, msg::kInvalidEnvironment);
  }
  if (environment != config_.env) {
    return Reply::withError(errors::kInvalidArgument, msg::kWrongEnvironment);
  }
  if (!authorize(sender, config_.startAction, admission)) {
    if (stopAuthorizations_.isCancelled()) {
      return Reply::withError(errors::kUnavailable, msg::kLockUnavailable);
    }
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
  const Reply unknownState = Reply::withError(errors::kUnavailable, msg::kStateUnavailable);
  const auto marker = readMarkerDroppingStale();
  if (!marker) {
    return unknownState;
  }
  active_ = *marker;

  if (const OtherVPNs others = otherVPNInterfaces(); !others.empty()) {
    yieldToOtherVpn(others);
    return Reply::withError(errors::kBusy, msg::kOtherVpn);
  }
  switch (tools_.interfaceUp()) {
    case Presence::kUnknown:
      return unknownState;
    case Presence::kPresent:
      // Already up: the running profile is kept even when the new one differs.
      if (active_ == environment) {
        return Reply::withState(states::kConnected);
      }
      return Reply::withError(errors::kBusy, msg::kOtherVpnActive);
    case Presence::kAbsent:
      break;
  }
  if (!otherVPNInterfaces().empty()) {
    return Reply::withError(errors::kBusy, msg::kOtherVpn);
  }

  std::string error;
  if (!ensureDirectory(config_.runtimeDir, &error) ||
      !writeNewFileSynced(config_.profile, profile, &error)) {
    return Reply::withError(errors::kUnavailable, msg::kPrepareFailed);
  }
  reached("start:profile-written");

  if (Status up = tools_.runAWGQuick("up"); !up.ok()) {
    logStartStep("awg-quick-up", up);
    takeDownAfterFailure();
    return Reply::withError(errors::kStartFailed, msg::kStartFailed);
  }
  reached("start:interface-up");

  if (Status blocked = blockIpv6(); !blocked.ok()) {
    logStartStep("ipv6-block", blocked);
    takeDownAfterFailure();
    return Reply::withError(errors::kStartFailed, msg::kStartFailed);
  }
  reached("start:ipv6-blocked");

  if (Status set = setDnsServers(*servers); !set.ok()) {
    logStartStep("dns-servers", set);
    takeDownAfterFailure();
    return Reply::withError(errors::kDNSFailed, msg::kDNSFailed);
  }
  reached("start:dns-servers");
  if (Status set = setDnsDomain(); !set.ok()) {
    logStartStep("dns-domain", set);
    revertDns();
    takeDownAfterFailure();
    return Reply::withError(errors::kDNSFailed, msg::kDNSFailed);
  }
  reached("start:dns-domain");

  if (!writeFileTruncating(config_.dns, dns, &error)) {
    revertDns();
    takeDownAfterFailure();
    return Reply::withError(errors::kUnavailable, msg::kCompleteFailed);
  }
  reached("start:dns-state-written");

  active_ = environment;
  if (!writeFileTruncating(config_.marker, std::string(environment) + "\n", &error)) {
    revertDns();
    takeDownAfterFailure();
    active_.clear();
    removeFile(config_.dns);
    return Reply::withError(errors::kUnavailable, msg::kCompleteFailed);
  }
  reached("start:marker-written");

  emitStates(states::kConnected);
  return Reply::withState(states::kConnected);
}

Reply VpnService::StopTunnel(std::string_view sender, std::string_view environment,
                             CallerGate::Admission* admission) {
  if (!isValidEnvironment(environment)) {
    return Reply::withError(errors::kInvalidArgument, msg::kInvalidEnvironment);
  }
  if (!authorize(sender, config_.stopAction, admission)) {
    if (stopAuthorizations_.isCancelled()) {
      return Reply::withError(errors::kUnavailable, msg::kLockUnavailable);
    }
    return Reply::withError(errors::kPermissionDenied, msg::kStopNotAuthorized);
  }
  StateLocks locks(mu_, config_);
  if (!locks.held() || closed_) {
    return Reply::withError(errors::kUnavailable, msg::kLockUnavailable);
  }
  const Reply unknownState = Reply::withError(errors::kUnavailable, msg::kStateUnavailable);
  const auto marker = readMarkerDroppingStale();
  if (!marker) {
    return unknownState;
  }
  active_ = *marker;

  // A marker naming another environment belongs to that environment's
  // service: its tunnel is not ours to stop and its marker not ours to delete.
  if (active_.empty() || active_ != config_.env) {
    const Presence own = tools_.interfaceUp();
    if (own == Presence::kUnknown) {
      return unknownState;
    }
    if (own == Presence::kAbsent) {
      removeOwnFiles();
    }
    if (!active_.empty() || own == Presence::kAbsent) {
      return Reply::withState(states::kDisconnected);
    }
  } else if (active_ != environment) {
    return Reply::withState(states::kDisconnected);
  }
  if (!stopLocked(environment).ok()) {
    return Reply::withError(errors::kStopFailed, msg::kStopFailed);
  }
  reached("stop:files-removed");
  emitStates(states::kDisconnected);
  return Reply::withState(states::kDisconnected);
}

void VpnService::reconnectAfterRouteChange() {
  StateLocks locks(mu_, config_);
  if (!locks.held() || closed_) {
    return;
  }
  active_ = readMarker();
  // Only a running own tunnel is rebuilt; an interface whose state cannot be
  // told is left as it is.
  if (active_ != config_.env || tools_.interfaceUp() != Presence::kPresent) {
    return;
  }
  if (const OtherVPNs others = otherVPNInterfaces(); !others.empty()) {
    if (others.certain && stopLocked(active_).ok()) {
      emitStates(states::kBusy);
    }
    return;
  }

  const std::string remembered = active_;
  emitStates(states::kConnecting);
  reached("rebuild:connecting");

  const auto rebuild = [this]() -> bool {
    // What awg-quick is handed with full privileges is checked first.
    const auto dns = readSmallFile(config_.dns);
    if (!dns) {
      return false;
    }
    std::string profile = readSmallFile(config_.profile).value_or(std::string());
    const auto servers = validateProfile(profile, *dns);
    Wipe(profile);
    if (!servers) {
      return false;
    }
    revertDns();
    reached("rebuild:dns-reverted");
    // The IPv6 block stays in place from here to the new interface: there
    // is no moment in which IPv6 could leave by the ordinary route.
    if (!tools_.runAWGQuick("down").ok()) {
      return false;
    }
    reached("rebuild:interface-down");
    if (!tools_.runAWGQuick("up").ok()) {
      return false;
    }
    reached("rebuild:interface-up");
    if (!blockIpv6().ok()) {
      return false;
    }
    reached("rebuild:ipv6-blocked");
    if (!setDnsServers(*servers).ok()) {
      return false;
    }
    reached("rebuild:dns-servers");
    return setDnsDomain().ok();
  };

  if (rebuild()) {
    active_ = remembered;
    emitStates(states::kConnected);
    return;
  }
  revertDns();
  takeDownAfterFailure();
  removeFile(config_.dns);
  removeFile(config_.marker);
  active_.clear();
  emitStates(states::kError);
}

void VpnService::recoverAtStartup() {
  // Without files of ours there is nothing to clear up; a normal start then
  // touches nothing and runs nothing.
  if (!pathExists(config_.profile) && !pathExists(config_.dns)) {
    return;
  }
  StateLocks locks(mu_, config_);
  if (!locks.held()) {
    return;
  }
  active_ = readMarker();
  if (active_ == config_.env) {
    return;  // a running tunnel of ours: the restarted service keeps it
  }
  switch (tools_.interfaceUp()) {
    case Presence::kAbsent:
      removeOwnFiles();
      return;
    case Presence::kUnknown:
      return;
    case Presence::kPresent:
      break;
  }
  // Up, but no marker accounts for it: a start was cut short after awg-quick
  // brought the interface up. Its profile file says it is ours to take down.
  if (!active_.empty() || !pathExists(config_.profile)) {
    return;
  }
  if (Status stopped = stopLocked(config_.env); !stopped.ok()) {
    logError("failed to remove tunnel left by an interrupted start",
             {{"interface", config_.iface}, {"error", stopped.error}});
    return;
  }
  logError("removed tunnel left by an interrupted start", {{"interface", config_.iface}});
}

void VpnService::shutdown() {
  // A call waiting on an authentication dialog must not keep the process
  // (and this object) alive past the tear-down.
  stopAuthorizations_.cancel();
  StateLocks locks(mu_, config_);
  if (locks.held()) {
    active_ = readMarker();
    if (active_ == config_.env) {
      (void)stopLocked(active_);
    }
  }
  closed_ = true;
}

bool VpnService::closeIfIdle() {
  StateLocks locks(mu_, config_);
  // Without the lock nobody can tell whether a tunnel is up; already closed,
  // the shutdown has the last word.
  if (!locks.held() || closed_) {
    return false;
  }
  active_ = readMarker();
  if (active_ == config_.env) {
    return false;
  }
  closed_ = true;
  return true;
}

}  // namespace tarnivex::vpnd
