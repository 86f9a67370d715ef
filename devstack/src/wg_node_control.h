// The real node: `wg set <interface> peer ...` on a WireGuard interface,
// inside a network namespace through `ip netns exec <namespace>` when one is
// named.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "node_control.h"

namespace tarnivex::devstack {

struct WgNodeSettings {
  std::string wgPath = "/usr/bin/wg";
  std::string ipPath = "/usr/sbin/ip";
  std::string interfaceName;
  std::optional<std::string> netns;
  std::chrono::milliseconds deadline{5000};
};

class WgNodeControl : public NodeControl {
 public:
  explicit WgNodeControl(WgNodeSettings settings) : settings_(std::move(settings)) {}

  NodeResult AddPeer(const std::string& publicKey, const std::string& address) override;
  NodeResult RemovePeer(const std::string& publicKey) override;

 private:
  NodeResult Run(std::vector<std::string> wgArguments) const;

  WgNodeSettings settings_;
};

}  // namespace tarnivex::devstack
