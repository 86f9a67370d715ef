// The world around the booted system a lab test connects from, made inside
// the container (BootedContainer): the system itself is the customer's
// computer; its uplink leads to a router namespace "uplink" with IPv4 and
// IPv6 routes and a resolver of its own, and behind that to the provider's
// node in a namespace "node" (wireguard-go at 10.66.0.1, a resolver there
// that answers the lab's test name). The provider stand-in runs as an
// unprivileged user on 127.0.0.1:8080, where the `local` build looks for
// it, and makes a device's key a peer of the node. The AmneziaWG tools are
// the test-only stand-ins over wg-quick and wireguard-go, installed where
// the `local` service looks for them.
//
// The node's control socket lives in a folder of its own that the node's
// daemon and the stand-in see as /run/wireguard; the system's own
// /run/wireguard leads to /run/amneziawg, where the service's unit lets the
// tunnel's daemon write.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "system/booted_container.h"

namespace tarnivex::testing {

class LabSite {
 public:
  static constexpr char kNodeTunnelAddress[] = "10.66.0.1";
  static constexpr char kTunnelInterface[] = "tarnivex-local0";
  // Answered by the node's resolver only, through the tunnel.
  static constexpr char kTestName[] = "lab-node.tarnivex.test";
  static constexpr char kTestNameAddress[] = "10.66.0.77";
  // Answered by the uplink's resolver only.
  static constexpr char kUplinkName[] = "uplink.tarnivex.test";
  static constexpr char kUplinkNameAddress[] = "192.0.2.1";
  static constexpr char kUplinkIpv6[] = "2001:db8:1::1";
  static constexpr char kDemoPassword[] = "tarnivex-demo";
  // The awg-quick stand-in's calls, one line each ("awg-quick\tup\t...").
  static constexpr char kAwgQuickCalls[] = "/run/amneziawg/lab-stand-in/calls.log";

  // `tools` is the folder inside holding tarnivex-devstack.
  LabSite(const BootedContainer& system, const std::string& tools);

  // A device of `demo`, registered with a fresh key and ACTIVE on the
  // stand-in, as the profile the desktop would hand the service.
  struct Device {
    std::string profile;
    std::string privateKey;
    std::string accessToken;
  };
  Device activeDevice() const;

  // What left the computer by its uplink: IPv6 packets other than neighbour
  // discovery and link-local ones, and the queries the uplink's resolver
  // heard.
  std::uint64_t ipv6PacketsOutOfUplink() const;
  std::string uplinkResolverQueries() const;
  std::string nodeResolverQueries() const;

  // Whether the node's tunnel address answers a ping within `attempts`
  // seconds: it does only through the tunnel.
  bool nodeAnswers(int attempts) const;
  // Moves the default route to the uplink's second router.
  void changeDefaultRoute() const;

 private:
  void makeNetwork() const;
  void startNode();
  void startProvider(const std::string& tools) const;
  void installAwgStandIns() const;
  std::string curl(const std::string& method, const std::string& target, const std::string& token,
                   const std::string& body) const;

  const BootedContainer& system_;
  std::string nodePublicKey_;
};

}  // namespace tarnivex::testing
