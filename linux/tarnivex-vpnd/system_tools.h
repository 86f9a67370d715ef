// The fixed system tools the service drives: pkcheck for polkit, resolvectl,
// ip, nft, awg-quick and awg. Arguments are fixed argv vectors; the
// environments are the exact ones each tool gets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service_config.h"

namespace tarnivex::vpnd {

class Cancellation;

// What `ip link show dev` says of an interface. Only the tool's own "does
// not exist" answer is a no: a tool that could not run, was killed or failed
// otherwise leaves the question open.
enum class Presence { kPresent, kAbsent, kUnknown };

// Empty on success, otherwise why the step failed.
struct [[nodiscard]] Status {
  std::string error;
  bool ok() const { return error.empty(); }
  static Status success() { return {}; }
  static Status failure(std::string why) { return {why.empty() ? "failed" : std::move(why)}; }
};

class SystemTools {
 public:
  // `stopAuthorizations`, when given, ends pending pkcheck runs (refused).
  explicit SystemTools(const ServiceConfig& config,
                       const Cancellation* stopAuthorizations = nullptr)
      : config_(config), stopAuthorizations_(stopAuthorizations) {}

  // Whether polkit authorizes the bus client `sender` (a unique name) for
  // `action`. Interactive authentication is allowed, bounded by the pkcheck
  // deadline; anything but exit status 0 is a refusal. `callerLeft`, when
  // given, fires once the client has left the bus: pkcheck is then ended,
  // or never started (refused).
  bool authorized(std::string_view sender, std::string_view action,
                  const Cancellation* callerLeft = nullptr) const;

  // Runs a fixed tool with PATH=/usr/sbin:/usr/bin:/sbin:/bin and LANG=C and
  // the command deadline.
  Status runCommand(const std::string& path, const std::vector<std::string>& args) const;

  // Whether the service's own interface exists (whatever its state).
  Presence interfaceUp() const { return interfaceExists(config_.iface); }
  Presence interfaceExists(std::string_view name) const;

  // Runs `ip` with `args` in the service's own environment and returns its
  // standard output, or std::nullopt when it failed.
  std::optional<std::string> ipQuery(const std::vector<std::string>& args) const;

  // awg-quick "up" or "down" on the profile file, with its three-variable
  // environment and deadline.
  Status runAWGQuick(std::string_view operation) const;

  // The firewall mark awg-quick gave the own interface (`awg show <iface>
  // fwmark`), which the tunnel's own packets carry.
  Status firewallMark(std::uint32_t* mark) const;

 private:
  const ServiceConfig& config_;
  const Cancellation* stopAuthorizations_;
};

}  // namespace tarnivex::vpnd
