// The seam between the stand-in and its VPN node: a device that becomes
// ACTIVE is made a peer of the node, a revoked one stops being one.
#pragma once

#include <string>

namespace tarnivex::devstack {

struct NodeResult {
  bool ok = true;
  std::string detail;  // why it failed, for the log
};

class NodeControl {
 public:
  virtual ~NodeControl() = default;
  // `address` is the peer's tunnel address with its prefix, e.g. 10.66.0.2/32.
  virtual NodeResult AddPeer(const std::string& publicKey, const std::string& address) = 0;
  virtual NodeResult RemovePeer(const std::string& publicKey) = 0;
};

// For a stand-in started without a node interface (screens work, nothing
// carries packets): every change is accepted and goes nowhere.
class DetachedNodeControl : public NodeControl {
 public:
  NodeResult AddPeer(const std::string&, const std::string&) override { return {}; }
  NodeResult RemovePeer(const std::string&) override { return {}; }
};

}  // namespace tarnivex::devstack
