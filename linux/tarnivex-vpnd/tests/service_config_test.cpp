// Names and paths derived from the environment.
#include "service_config.h"

#include <gtest/gtest.h>

namespace tarnivex::vpnd {
namespace {

// Checks the pure derivation of a ServiceConfig from an environment name and a set of tool paths.
// The fixed paths below go into deriveServiceConfig, and the resulting strings and deadlines are
// compared literally, so a changed name shows up here before it breaks an installed policy or
// path.
const ToolPaths kShipped = {.runtimeDir = "/run/tarnivex",
                            .toolsRoot = "/usr/lib/tarnivex",
                            .pkcheck = "/usr/bin/pkcheck",
                            .ip = "/usr/sbin/ip",
                            .resolvectl = "/usr/bin/resolvectl",
                            .nft = "/usr/sbin/nft"};

TEST(ServiceConfig, DerivesEveryNameOfAnEnvironment) {
  const ServiceConfig c = deriveServiceConfig("pilot", kShipped);
  EXPECT_EQ(c.env, "pilot");
  EXPECT_EQ(c.iface, "tarnivex-pilot0");
  EXPECT_EQ(c.profile, "/run/tarnivex/tarnivex-pilot0.conf");
  EXPECT_EQ(c.dns, "/run/tarnivex/pilot-dns");
  EXPECT_EQ(c.bus, "com.tarnivex.ClientVpn.pilot");
  EXPECT_EQ(c.startAction, "com.tarnivex.client.pilot.start-vpn");
  EXPECT_EQ(c.stopAction, "com.tarnivex.client.pilot.stop-vpn");
  EXPECT_EQ(c.awgQuick, "/usr/lib/tarnivex/pilot/bin/awg-quick");
  EXPECT_EQ(c.awgGo, "/usr/lib/tarnivex/pilot/bin/amneziawg-go");
  EXPECT_EQ(c.awg, "/usr/lib/tarnivex/pilot/bin/awg");
  EXPECT_EQ(c.nft, "/usr/sbin/nft");
  EXPECT_EQ(c.ipv6BlockTable, "tarnivex_pilot");
  EXPECT_EQ(c.marker, "/run/tarnivex/active-environment");
  EXPECT_EQ(c.lockFile, "/run/tarnivex/coordinator.lock");
  EXPECT_EQ(c.pkcheckDeadline, std::chrono::seconds(90));
  EXPECT_EQ(c.awgQuickDeadline, std::chrono::seconds(60));
}

TEST(ServiceConfig, InterfaceNamesFitTheKernelLimitAndNameTheProfileFile) {
  // "tarnivex-pilot0" has 9 + 5 + 1 = 15 characters, exactly the limit. "tarnivex-production0"
  // would have 20, which is why production is shortened to "prod" in the interface name.
  for (const auto& [env, iface] :
       {std::pair{"local", "tarnivex-local0"}, std::pair{"pilot", "tarnivex-pilot0"},
        std::pair{"production", "tarnivex-prod0"}}) {
    const ServiceConfig c = deriveServiceConfig(env, kShipped);
    EXPECT_EQ(c.iface, iface);
    EXPECT_LE(c.iface.size(), 15u);
    // A wg-quick style tool takes the interface name from the file's base name, so the two must
    // agree.
    EXPECT_EQ(c.profile, "/run/tarnivex/" + c.iface + ".conf");
  }
}

}  // namespace
}  // namespace tarnivex::vpnd
