// What the real service needs to run in the namespace lab: stand-ins for the
// AmneziaWG tools, which are not packaged here (awg-quick becomes a shim over
// wg-quick, amneziawg-go becomes wireguard-go), the harness options of the
// end-to-end variant, and a profile for the lab's node. Test and benchmark
// code only.
#pragma once

#include <string>

#include "support/awg_stand_ins.h"
#include "support/fake_tools.h"
#include "support/netns_lab.h"
#include "support/temp_dir.h"
#include "vpnd_harness.h"

namespace tarnivex::testing {

// The shared stand-ins (support/awg_stand_ins.h) as the pilot tools.
inline void installAwgStandIns(FakeTools& tools) {
  installTunnelStandIns(tools, "pilot");
}

inline HarnessOptions tunnelLabOptions() {
  const std::string sandbox = TARNIVEX_E2E_SANDBOX;
  return {sandbox, sandbox + "/run/tarnivex", "tarnivex-vpnd-e2e-", NetnsLab::kClient, ""};
}

inline constexpr char kTunnelDns[] = "10.66.0.1";

// A profile for the lab's node, with AmneziaWG keys the shim has to drop.
inline std::string tunnelLabProfile(const NetnsLab& lab) {
  return "[Interface]\n"
         "PrivateKey = " +
         lab.clientKeys().privateKey +
         "\n"
         "Address = " +
         NetnsLab::kClientTunnelAddress +
         "/32\n"
         "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n"
         "\n[Peer]\n"
         "PublicKey = " +
         lab.nodeKeys().publicKey +
         "\n"
         "Endpoint = " +
         NetnsLab::kNodeAddress + ":" + std::to_string(NetnsLab::kNodePort) +
         "\n"
         "AllowedIPs = 0.0.0.0/0\n"
         "PersistentKeepalive = 25\n";
}

}  // namespace tarnivex::testing
