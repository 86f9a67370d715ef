// The network of a development run: two namespaces wired by a veth pair,
// "<name>-client", where the service builds its tunnel with the real `ip`,
// and "<name>-node", where wireguard-go plays the provider's node at
// 10.66.0.1. Like the namespace lab of the service's tests, but named by
// the run, so `make run` and the tests never meet, and recorded before it
// is made, so that a killed run's namespaces are found again. A run may ask
// for a third, "<name>-app", with only its loopback: the stand-in and the
// desktop live there, so the stand-in's port is never the machine's.
//
// The client's default route leads to the node over the veth, as a real
// network would lead to the provider's endpoint; the node's tunnel network
// (10.66.0.0/24) answers only through the tunnel: the node refuses what the
// veth brings for it. A ping of 10.66.0.1 from the client thus proves a
// working tunnel.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "support/netns_lab.h"

namespace tarnivex::testing {

class DevNetwork {
 public:
  static constexpr char kNodeAddress[] = "198.51.100.1";  // on the veth
  static constexpr char kClientAddress[] = "198.51.100.2";
  static constexpr char kNodeTunnelAddress[] = "10.66.0.1";
  static constexpr char kTunnelNetwork[] = "10.66.0.0/24";
  static constexpr char kNodeInterface[] = "wg-node";
  static constexpr int kNodePort = 51820;

  // `record` hears each namespace's name before the namespace exists.
  // Throws, with nothing left behind, when a step fails. A `nodeOwner`
  // other than 0 gets the node's device: its wireguard-go runs as that uid
  // and gid, so that its control socket is the owner's, and `wg` run by the
  // owner (without privileges, and from any network namespace: wg finds a
  // userspace device by its socket) changes the node's peers.
  DevNetwork(const std::string& name, const std::function<void(const std::string&)>& record,
             bool appNamespace = false, uid_t nodeOwner = 0);
  ~DevNetwork();
  DevNetwork(const DevNetwork&) = delete;
  DevNetwork& operator=(const DevNetwork&) = delete;

  const std::string& clientNamespace() const { return client_; }
  const std::string& nodeNamespace() const { return node_; }
  // Empty unless the run asked for one.
  const std::string& appNamespace() const { return app_; }
  const std::string& nodePublicKey() const { return nodeKeys_.publicKey; }
  // host:port the client reaches the node's WireGuard on.
  std::string endpoint() const;

  // Ends every process in the namespace (wireguard-go holds its devices),
  // then removes it; a namespace that does not exist is no error.
  static void destroyNamespace(const std::string& name);
  static bool namespaceExists(const std::string& name);

 private:
  std::string client_;
  std::string node_;
  std::string app_;
  WgKeys nodeKeys_;
};

}  // namespace tarnivex::testing
