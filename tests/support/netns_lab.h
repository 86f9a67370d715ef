// Two network namespaces wired by a veth pair: "client", where the service
// runs with the real `ip` and `nft`, and "node", where wireguard-go plays the
// VPN server. The client's uplink is dual-stack: beside its IPv4 default
// route it has an IPv6 one, to a host outside (an address of the node's that
// is reached only by that route), as on any dual-stack network. Everything is torn down with the
// object, also when a test fails. The names are fixed so that a crashed run's leftovers are found
// and removed by the next one. They, and wireguard-go's control sockets, are the run's own only
// where /run/netns and /run/wireguard are: under the test guard every test has its own
// (cmake/TestGuard.cmake), and the tunnel benchmark makes its own (support/private_run_folders.h).
// Within one tree the e2e tests also hold a CTest resource lock, for the service's sandbox they
// share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/run_command.h"

namespace tarnivex::testing {

struct WgKeys {
  std::string privateKey;
  std::string publicKey;
};
WgKeys generateWgKeys();

class NetnsLab {
 public:
  static constexpr char kClient[] = "tvx-e2e-client";
  static constexpr char kNode[] = "tvx-e2e-node";
  static constexpr char kNodeAddress[] = "198.51.100.1";  // on the veth
  static constexpr char kClientAddress[] = "198.51.100.2";
  static constexpr char kNodeTunnelAddress[] = "10.66.0.1";
  static constexpr char kClientTunnelAddress[] = "10.66.0.2";
  static constexpr int kNodePort = 51820;
  static constexpr char kNodeAddress6[] = "2001:db8:1::1";  // on the veth
  static constexpr char kClientAddress6[] = "2001:db8:1::2";
  static constexpr char kNodeLinkLocal[] = "fe80::1";
  static constexpr char kClientLinkLocal[] = "fe80::2";
  static constexpr char kOutsideHost6[] = "2001:db8:ff::1";  // behind the IPv6 route
  static constexpr int kOutsideTcpPort = 443;

  // Empty when this machine can run the lab; otherwise why not.
  static std::string unavailableReason();

  NetnsLab();
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  const WgKeys& clientKeys() const { return clientKeys_; }
  const WgKeys& nodeKeys() const { return nodeKeys_; }

  // argv prefixed to run inside a namespace.
  static std::vector<std::string> inNamespace(const std::string& ns,
                                              const std::vector<std::string>& argv);
  CommandOutput client(const std::vector<std::string>& argv) const;
  CommandOutput node(const std::vector<std::string>& argv) const;

  // Bytes the node's WireGuard interface has received from the client.
  std::uint64_t nodeReceivedBytes() const;
  // One ping from the client to the node's tunnel address.
  bool pingNodeThroughTunnel() const;
  bool clientHasLink(const std::string& name) const;

  // From the client, by its ordinary routes: one ping to the outside IPv6
  // host, and a TCP connection to it (at most a few seconds each).
  bool pingOutsideOverIpv6() const;
  bool connectOutsideOverTcp6() const;
  // One ping to the node's link-local address on the uplink.
  bool pingNodeLinkLocal() const;

  // A wireguard-go interface in the client with a default route through it
  // in a table of its own: another VPN that carries traffic.
  void addOtherClientVpn(const std::string& name);
  void removeClientLink(const std::string& name);

 private:
  static void destroy();
  WgKeys clientKeys_;
  WgKeys nodeKeys_;
  int outsideListener_ = -1;  // the outside host's TCP port, in the node
};

}  // namespace tarnivex::testing
