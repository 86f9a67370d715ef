// Which lines of `ip monitor route` trigger a rebuild.
#include "route_monitor.h"

#include <gtest/gtest.h>

namespace tarnivex::vpnd {
namespace {

TEST(RouteMonitorLine, OnlyAddedOrReplacedDefaultRoutesOfTheMainTableCount) {
  const std::pair<const char*, bool> cases[] = {
      {"default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.20 metric 100 ", true},
      // Losing the route (Wi-Fi dropped) is no reason to rebuild; its return is.
      {"Deleted default via 192.168.1.1 dev eth0 proto dhcp metric 100 ", false},
      {"Deleted default via 10.0.0.1 dev wlan0 table main", false},
      {"default via 10.0.0.1 dev wlan0 table main", true},
      {"default dev wg0 table 51820 scope link ", false},
      {"Deleted default dev tarnivex-pilot0 table 51820 scope link ", false},
      {"default via fe80::1 dev eth0 table 200 proto ra metric 1024", false},
      {"local 10.8.0.2 dev tarnivex-pilot0 table local proto kernel scope host", false},
      {"10.8.0.0/24 dev eth0 proto kernel scope link src 10.8.0.2", false},
      {"", false},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(isMainTableDefaultRouteLine(line), expected) << line;
  }
}

}  // namespace
}  // namespace tarnivex::vpnd
