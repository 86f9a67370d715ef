// The fixed system tools the service drives: pkcheck for polkit, resolvectl,
// ip and awg-quick. Arguments are fixed argv vectors; the environments are the
// exact ones each tool gets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service_config.h"

namespace tarnivex::vpnd {

// Empty on success, otherwise why the step failed.
struct [[nodiscard]] Status {
  std::string error;
  bool ok() const { return error.empty(); }
  static Status success() { return {}; }
  static Status failure(std::string why) { return {why.empty() ? "failed" : std::move(why)}; }
};

class SystemTools {
 public:
  explicit SystemTools(const ServiceConfig& config) : config_(config) {}

  // Whether polkit authorizes the bus client `sender` (a unique name) for
  // `action`. Interactive authentication is allowed, bounded by the pkcheck
  // deadline; anything but exit status 0 is a refusal.
  bool authorized(std::string_view sender, std::string_view action) const;

  // Runs a fixed tool with PATH=/usr/sbin:/usr/bin:/sbin:/bin and LANG=C.
  Status runCommand(const std::string& path, const std::vector<std::string>& args) const;

  // Whether the service's own interface exists (whatever its state).
  bool interfaceUp() const;

  // Runs `ip` with `args` in the service's own environment and returns its
  // standard output, or std::nullopt when it failed.
  std::optional<std::string> ipQuery(const std::vector<std::string>& args) const;

  // awg-quick "up" or "down" on the profile file, with its three-variable
  // environment and deadline.
  Status runAWGQuick(std::string_view operation) const;

 private:
  const ServiceConfig& config_;
};

}  // namespace tarnivex::vpnd
