/*
 * Keeps the devices in one list and moves them through their states with timers, adding and
 * removing node peers on the way. Register, Revoke and Fail start or cut short a sequence;
 * Schedule holds a single pending step per device, and the step methods do the work when it fires.
 * The set of taken addresses, the peerOnNode flag and the timer id have to stay in step with the
 * state. Records are never erased, so pointers handed out stay valid as long as the fleet.
 */
#include "device_fleet.h"

#include <glib.h>

#include <algorithm>

#include "validators.h"

namespace tarnivex::devstack {

const char* DeviceStateName(DeviceState state) {
  switch (state) {
    case DeviceState::kPending:
      return "PENDING";
    case DeviceState::kProvisioning:
      return "PROVISIONING";
    case DeviceState::kActive:
      return "ACTIVE";
    case DeviceState::kRevoking:
      return "REVOKING";
    case DeviceState::kRevoked:
      return "REVOKED";
    case DeviceState::kFailed:
      return "FAILED";
  }
  // Reached only by a value that is none of the enumerators.
  return "UNKNOWN";
}

const char* NodeModeName(NodeMode mode) {
  switch (mode) {
    case NodeMode::kUp:
      return "up";
    case NodeMode::kDown:
      return "down";
    case NodeMode::kNotConfigured:
      return "none";
  }
  return "none";
}

DeviceFleet::DeviceFleet(NodeControl& node, const Clock& clock, std::uint32_t poolStart, Log log)
    : nodeControl_(node),
      clock_(clock),
      poolStart_(poolStart),
      poolEnd_((poolStart | 0xFFu) - 1),
      log_(std::move(log)) {}

// All refusals come before the first change, so a refused registration leaves the devices, the
// addresses and *created as they were.
Registration DeviceFleet::Register(const std::string& accountId, const std::string& name,
                                   const std::string& publicKey, int limit,
                                   const Device** created) {
  if (node == NodeMode::kDown) {
    return Registration::kNodeDown;
  }
  if (node == NodeMode::kNotConfigured) {
    return Registration::kNodeNotConfigured;
  }
  // Only collected here, because a later check can still refuse and the old devices must then stay
  // as they are.
  std::vector<Device*> superseded;
  for (const auto& device : devices_) {
    if (device->publicKey != publicKey || device->state == DeviceState::kRevoked) {
      continue;
    }
    // One key is one peer of the node: another account cannot take it over.
    if (device->accountId != accountId) {
      return Registration::kKeyOfAnotherAccount;
    }
    superseded.push_back(device.get());
  }
  // Devices about to be superseded no longer count: with a limit of 3 and 3 held, re-registering
  // the key of one of them compares 2 with 3 and passes.
  if (Held(accountId) - static_cast<int>(superseded.size()) >= limit) {
    return Registration::kLimitReached;
  }
  // A start of .10 gives 245 addresses. A start of .255 lies past the end at .254 and gives none.
  const std::size_t poolSize = poolEnd_ >= poolStart_ ? poolEnd_ - poolStart_ + 1 : 0;
  const std::size_t freedBySuperseding = static_cast<std::size_t>(std::count_if(
      superseded.begin(), superseded.end(), [](const Device* device) { return device->address; }));
  if (taken_.size() - freedBySuperseding >= poolSize) {
    return Registration::kAddressesExhausted;
  }
  // A superseded peer the node could not drop yet stays with the key, so
  // the new device's activation or revocation deals with it.
  bool inheritedPeer = false;
  // The call stands before the || so that it runs for each old device, even after one has reported
  // a peer left behind.
  for (Device* old : superseded) {
    inheritedPeer = Supersede(*old) || inheritedPeer;
  }
  // The address is taken after superseding, so one just given back can be used again even when the
  // pool was full.
  Device& device =
      Create(accountId, name, publicKey, DeviceState::kPending, clock_.wallNow(), TakeAddress());
  device.peerOnNode = inheritedPeer;
  Schedule(device, provisioningDelay / 2, &DeviceFleet::StartProvisioning);
  *created = &device;
  return Registration::kCreated;
}

// Goes around the limit, the key check and the timers, and leaves peerOnNode false, so revoking
// such a device later does not call the node. Its address is 0 if the pool is used up.
const Device& DeviceFleet::AddActive(const std::string& accountId, const std::string& name,
                                     const std::string& publicKey,
                                     std::chrono::system_clock::time_point createdAt) {
  return Create(accountId, name, publicKey, DeviceState::kActive, createdAt, TakeAddress());
}

Device& DeviceFleet::Create(const std::string& accountId, const std::string& name,
                            const std::string& publicKey, DeviceState state,
                            std::chrono::system_clock::time_point createdAt,
                            std::uint32_t address) {
  auto device = std::make_unique<Device>();
  char* id = g_uuid_string_random();
  device->id = id;
  g_free(id);
  device->accountId = accountId;
  device->name = name;
  device->publicKey = publicKey;
  device->state = state;
  device->createdAt = createdAt;
  device->address = address;
  // The list holds pointers, so a Device stays where it is when the vector grows; timers and
  // callers keep references to it.
  devices_.push_back(std::move(device));
  return *devices_.back();
}

// Hands out the lowest free address, or 0 when none is left.
std::uint32_t DeviceFleet::TakeAddress() {
  for (std::uint32_t address = poolStart_; address <= poolEnd_; ++address) {
    if (taken_.insert(address).second) {
      return address;
    }
  }
  return 0;
}

void DeviceFleet::GiveBack(Device& device) {
  taken_.erase(device.address);
  device.address = 0;
}

void DeviceFleet::Schedule(Device& device, std::chrono::milliseconds delay,
                           void (DeviceFleet::*step)(Device&)) {
  timers_.Cancel(device.timer);
  device.timer = timers_.After(delay, [this, &device, step] {
    // Cleared before the step runs, because the step may schedule the next one; clearing
    // afterwards would lose the new id and with it the means to cancel.
    device.timer = 0;
    (this->*step)(device);
  });
}

void DeviceFleet::StartProvisioning(Device& device) {
  device.state = DeviceState::kProvisioning;
  // The remainder rather than a second half, so that odd delays add up: 2001 ms is split into 1000
  // and 1001.
  Schedule(device, provisioningDelay - provisioningDelay / 2, &DeviceFleet::Activate);
}

void DeviceFleet::Activate(Device& device) {
  // Leaves before peerOnNode is touched, so a peer inherited from a superseded device stays on
  // record for a later revocation.
  if (node != NodeMode::kUp) {
    device.state = DeviceState::kFailed;
    log_("device " + device.id + " FAILED: the node is " + NodeModeName(node));
    return;
  }
  const NodeResult added =
      nodeControl_.AddPeer(device.publicKey, FormatIpv4(device.address) + "/32");
  // `wg set` changes all or nothing: a refused change left no peer.
  device.peerOnNode = added.ok;
  if (!added.ok) {
    device.state = DeviceState::kFailed;
    log_("device " + device.id + " FAILED: adding its peer failed: " + added.detail);
    return;
  }
  device.state = DeviceState::kActive;
}

bool DeviceFleet::Revoke(const std::string& id) {
  const Device* found = Find(id);
  if (found == nullptr) {
    return false;
  }
  auto& device = const_cast<Device&>(*found);
  if (device.state == DeviceState::kRevoking || device.state == DeviceState::kRevoked) {
    return true;
  }
  device.state = DeviceState::kRevoking;
  // Scheduling also cancels a provisioning step still pending, which would otherwise turn the
  // device ACTIVE in the middle of its revocation.
  Schedule(device, revokeDelay, &DeviceFleet::FinishRevocation);
  return true;
}

void DeviceFleet::FinishRevocation(Device& device) {
  // Until the node confirms, the device stays REVOKING and it is tried
  // again a revoke delay later, as a provider would keep at it.
  if (!TakePeerOff(device, "revoking it")) {
    Schedule(device, revokeDelay, &DeviceFleet::FinishRevocation);
    return;
  }
  device.state = DeviceState::kRevoked;
  // Until the peer is off, the device keeps both its address and its place in the limit.
  GiveBack(device);
}

bool DeviceFleet::Fail(const std::string& id) {
  const Device* found = Find(id);
  if (found == nullptr || found->state == DeviceState::kRevoking ||
      found->state == DeviceState::kRevoked) {
    return false;
  }
  auto& device = const_cast<Device&>(*found);
  timers_.Cancel(device.timer);
  device.timer = 0;
  // The result is not needed: if the peer could not be removed, peerOnNode stays set and revoking
  // or superseding the device tries again.
  TakePeerOff(device, "failing it");
  device.state = DeviceState::kFailed;
  return true;
}

bool DeviceFleet::Supersede(Device& old) {
  timers_.Cancel(old.timer);
  old.timer = 0;
  TakePeerOff(old, "superseding it");
  old.state = DeviceState::kRevoked;
  GiveBack(old);
  // The flag moves from the old record to the caller, which puts it on the new device, so one
  // record at a time answers for the peer.
  const bool peerLeft = old.peerOnNode;
  old.peerOnNode = false;
  return peerLeft;
}

// True means that no peer is left on record, including when there was none. On false the flag
// stays set, so a later call tries again.
bool DeviceFleet::TakePeerOff(Device& device, const char* why) {
  if (!device.peerOnNode) {
    return true;
  }
  if (node != NodeMode::kUp) {
    return false;
  }
  const NodeResult removed = nodeControl_.RemovePeer(device.publicKey);
  if (!removed.ok) {
    log_("device " + device.id + ": removing its peer while " + why + " failed: " + removed.detail);
    return false;
  }
  device.peerOnNode = false;
  return true;
}

const Device* DeviceFleet::Find(const std::string& id) const {
  for (const auto& device : devices_) {
    if (device->id == id) {
      return device.get();
    }
  }
  return nullptr;
}

std::vector<const Device*> DeviceFleet::OfAccount(const std::string& accountId) const {
  std::vector<const Device*> devices;
  for (const auto& device : devices_) {
    if (device->accountId == accountId) {
      devices.push_back(device.get());
    }
  }
  // The list is in registration order, but AddActive takes any creation date, so it has to be
  // sorted; equal dates keep their registration order.
  std::stable_sort(devices.begin(), devices.end(),
                   [](const Device* a, const Device* b) { return a->createdAt < b->createdAt; });
  return devices;
}

std::vector<const Device*> DeviceFleet::All() const {
  std::vector<const Device*> devices;
  for (const auto& device : devices_) {
    devices.push_back(device.get());
  }
  return devices;
}

int DeviceFleet::Held(const std::string& accountId) const {
  int held = 0;
  for (const auto& device : devices_) {
    if (device->accountId == accountId && device->state != DeviceState::kRevoked) {
      ++held;
    }
  }
  return held;
}

}  // namespace tarnivex::devstack
