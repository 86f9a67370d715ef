// The devices of every account and the node they are peers of.
//
// A device moves PENDING -> PROVISIONING -> ACTIVE over the provisioning
// delay (half of it in each of the first two states); on ACTIVE its key is
// made a peer of the node, and a node that is not up, or a change the node
// refuses, makes it FAILED instead. A revoked device stays REVOKING for the
// revoke delay, then leaves the node and reads REVOKED for good: a careful
// provider never forgets a device it was asked about, or the client would
// never learn that its device went. Only REVOKED devices leave the limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clock.h"
#include "node_control.h"
#include "timer_set.h"

namespace tarnivex::devstack {

enum class DeviceState { kPending, kProvisioning, kActive, kRevoking, kRevoked, kFailed };
const char* DeviceStateName(DeviceState state);

enum class NodeMode { kUp, kDown, kNotConfigured };
const char* NodeModeName(NodeMode mode);

struct Device {
  std::string id;
  std::string accountId;
  std::string name;
  std::string publicKey;
  DeviceState state = DeviceState::kPending;
  std::chrono::system_clock::time_point createdAt;
  std::uint32_t address = 0;  // tunnel host address; 0 once given back
  bool peerOnNode = false;    // the node holds a peer with this key for it
  TimerSet::Id timer = 0;     // the next step, when one is due
};

enum class Registration {
  kCreated,
  kNodeDown,
  kNodeNotConfigured,
  kKeyOfAnotherAccount,
  kLimitReached,
  kAddressesExhausted,
};

class DeviceFleet {
 public:
  using Log = std::function<void(const std::string&)>;

  // Tunnel addresses are handed out from `poolStart` up to .254 of its /24.
  DeviceFleet(NodeControl& node, const Clock& clock, std::uint32_t poolStart, Log log);

  // Read when a step is scheduled: a change applies to the next step.
  std::chrono::milliseconds provisioningDelay{2000};
  std::chrono::milliseconds revokeDelay{2000};
  NodeMode node = NodeMode::kUp;

  // A registration for `accountId`. A device of the same account with the
  // same key that is not REVOKED is superseded (it reads REVOKED at once and
  // leaves the limit): the client keeps its key after a FAILED device and
  // registers it again.
  Registration Register(const std::string& accountId, const std::string& name,
                        const std::string& publicKey, int limit, const Device** created);
  // An ACTIVE device that was never made a peer (the demo accounts' others).
  const Device& AddActive(const std::string& accountId, const std::string& name,
                          const std::string& publicKey,
                          std::chrono::system_clock::time_point createdAt);

  // Starts the revocation; false for an unknown id. REVOKING and REVOKED
  // devices are left as they are.
  bool Revoke(const std::string& id);
  // Makes the device FAILED now (its peer leaves the node); false for an
  // unknown id or one that is REVOKING or REVOKED.
  bool Fail(const std::string& id);

  const Device* Find(const std::string& id) const;
  // Oldest first.
  std::vector<const Device*> OfAccount(const std::string& accountId) const;
  std::vector<const Device*> All() const;
  int Held(const std::string& accountId) const;

 private:
  Device& Create(const std::string& accountId, const std::string& name,
                 const std::string& publicKey, DeviceState state,
                 std::chrono::system_clock::time_point createdAt, std::uint32_t address);
  std::uint32_t TakeAddress();
  void GiveBack(Device& device);
  void Schedule(Device& device, std::chrono::milliseconds delay,
                void (DeviceFleet::*step)(Device&));
  void StartProvisioning(Device& device);
  void Activate(Device& device);
  void FinishRevocation(Device& device);
  // True when the node still holds its peer.
  bool Supersede(Device& old);
  bool TakePeerOff(Device& device, const char* why);

  NodeControl& nodeControl_;
  const Clock& clock_;
  std::uint32_t poolStart_;
  std::uint32_t poolEnd_;
  Log log_;
  std::set<std::uint32_t> taken_;
  std::vector<std::unique_ptr<Device>> devices_;  // in registration order
  TimerSet timers_;                               // last: goes first
};

}  // namespace tarnivex::devstack
