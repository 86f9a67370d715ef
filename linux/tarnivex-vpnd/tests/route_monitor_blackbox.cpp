// The route monitor of the real binary, fed through the stand-in
// `ip monitor route`, with the service's own 1.5 s and 3 s waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "vpnd_harness.h"

namespace tarnivex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Calls = std::vector<std::vector<std::string>>;
using Signal = std::pair<std::string, std::string>;

constexpr char kPilot[] = "com.tarnivex.ClientVpn.pilot";
// The profile in the runtime directory has this same name with .conf added.
constexpr char kIface[] = "tarnivex-pilot0";
// The newline ends the entry, so joining three copies feeds the monitor three separate changes.
constexpr char kDefaultRouteLine[] = "default via 198.51.100.1 dev eth0 proto dhcp metric 100\n";
// Longer than the wait before a rebuild plus the rebuild itself.
constexpr auto kSettle = std::chrono::milliseconds(3000);

// Each test starts from a tunnel that is up with an empty record of signals and commands, then
// feeds route lines and watches what follows.
struct RouteMonitorFixture : ::testing::Test {
  VpndHarness h;

  // Returns void because ASSERT_TRUE leaves with a bare return. The tunnel is started by a real
  // call, so the service itself writes the profile, marker and DNS file that a rebuild relies on.
  void startWithTunnel() {
    h.startService("pilot");
    const auto reply = h.client().call(
        kPilot, "StartTunnel", g_variant_new("(sss)", "pilot", validProfile().c_str(), kValidDns));
    ASSERT_TRUE(reply.ok) << reply.errorName;
    h.client().clearEvents();
    // Must follow the start, whose own commands would otherwise be counted. It clears the link
    // state as well, so the interface is added again below.
    h.tools().reset();
    h.tools().addOtherVpnWithDefaultRoute(kIface);  // the own tunnel, as up
  }
  // Counts down and up alike, so one full rebuild adds two.
  size_t awgCalls() { return h.tools().callsOf("awg-quick").size(); }
};

// Each phase signals all three environments, so a rebuild yields six signals: three as it begins
// and three as it ends.
TEST_F(RouteMonitorFixture, RebuildsTheOwnTunnelAfterADefaultRouteChange) {
  startWithTunnel();
  h.tools().appendIpOutput("monitor", kDefaultRouteLine);
  ASSERT_TRUE(h.client().waitForSignals(6, std::chrono::seconds(10)));
  EXPECT_THAT(h.client().signals(),
              ElementsAre(Signal{"local", "BUSY"}, Signal{"pilot", "CONNECTING"},
                          Signal{"production", "BUSY"}, Signal{"local", "BUSY"},
                          Signal{"pilot", "CONNECTED"}, Signal{"production", "BUSY"}));
  const std::string profile = h.runtimeFile("tarnivex-pilot0.conf");
  // Both steps use the same profile, so the file must survive the down step.
  EXPECT_EQ(h.tools().callsOf("awg-quick"), (Calls{{"down", profile}, {"up", profile}}));
  // The domain "~." sends all name lookups to this link, so it has to be set again after the
  // revert.
  EXPECT_EQ(h.tools().callsOf("resolvectl"), (Calls{{"revert", kIface},
                                                    {"dns", kIface, "10.8.0.1", "1.1.1.1"},
                                                    {"domain", kIface, "~."}}));
  // Set again over the old one, never lifted in between.
  ASSERT_EQ(h.tools().callsOf("nft").size(), 1u);
  EXPECT_TRUE(h.tools().hasIpv6Block("tarnivex_pilot"));
  EXPECT_EQ(readTextFile(h.runtimeFile("active-environment")), "pilot\n");
}

// The rebuild needs the servers kept in pilot-dns. Without them it ends in ERROR for every
// environment and leaves no tunnel, profile or marker.
TEST_F(RouteMonitorFixture, MissingDnsStateFileFailsTheRebuildAndTearsEverythingDown) {
  startWithTunnel();
  std::remove(h.runtimeFile("pilot-dns").c_str());
  h.tools().appendIpOutput("monitor", kDefaultRouteLine);
  ASSERT_TRUE(h.client().waitForSignals(6, std::chrono::seconds(10)));
  EXPECT_THAT(h.client().signals(),
              ElementsAre(Signal{"local", "BUSY"}, Signal{"pilot", "CONNECTING"},
                          Signal{"production", "BUSY"}, Signal{"local", "ERROR"},
                          Signal{"pilot", "ERROR"}, Signal{"production", "ERROR"}));
  EXPECT_FALSE(h.tools().hasInterface(kIface));
  EXPECT_FALSE(fileExists(h.runtimeFile("tarnivex-pilot0.conf")));
  EXPECT_FALSE(fileExists(h.runtimeFile("active-environment")));
  // Ending on a revert means no DNS setting is left on the link.
  EXPECT_EQ(h.tools().callsOf("resolvectl").back(), (std::vector<std::string>{"revert", kIface}));
}

// No CONNECTING is signalled: the other VPN is noticed before a rebuild starts, so there is one
// down and no up.
TEST_F(RouteMonitorFixture, OtherVpnTearsTheTunnelDownWithoutRebuilding) {
  startWithTunnel();
  h.tools().addOtherVpnWithDefaultRoute("wg0");
  h.tools().appendIpOutput("monitor", kDefaultRouteLine);
  ASSERT_TRUE(h.client().waitForSignals(3, std::chrono::seconds(10)));
  EXPECT_THAT(h.client().signals(), ElementsAre(Signal{"local", "BUSY"}, Signal{"pilot", "BUSY"},
                                                Signal{"production", "BUSY"}));
  EXPECT_EQ(h.tools().callsOf("awg-quick"),
            (Calls{{"down", h.runtimeFile("tarnivex-pilot0.conf")}}));
  EXPECT_FALSE(fileExists(h.runtimeFile("active-environment")));
}

TEST_F(RouteMonitorFixture, IgnoresDeletionsOtherTablesAndChangesWithoutAnOwnTunnel) {
  startWithTunnel();
  // This default route names the own interface but sits in a separate table, so it is no change of
  // the machine's main route.
  h.tools().appendIpOutput("monitor", "default dev tarnivex-pilot0 table 51820 scope link \n");
  h.tools().appendIpOutput("monitor", "Deleted " + std::string(kDefaultRouteLine));
  // Nothing signals that a line was ignored, so the test waits past the moment a rebuild would
  // have shown.
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(awgCalls(), 0u);

  ASSERT_EQ(h.client().call(kPilot, "StopTunnel", g_variant_new("(s)", "pilot")).value,
            "DISCONNECTED");
  // Stopping the tunnel runs awg-quick and may signal, so both records are emptied before the
  // second half.
  h.client().clearEvents();
  h.tools().reset();
  h.tools().appendIpOutput("monitor", kDefaultRouteLine);
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(awgCalls(), 0u);
  EXPECT_THAT(h.client().signals(), IsEmpty());
}

// Lines are not merged: three rebuilds give 3 x 6 = 18 signals and 3 x 2 = 6 awg-quick calls.
TEST_F(RouteMonitorFixture, EachOfSeveralLinesGetsItsOwnRebuild) {
  startWithTunnel();
  h.tools().appendIpOutput("monitor",
                           std::string(kDefaultRouteLine) + kDefaultRouteLine + kDefaultRouteLine);
  ASSERT_TRUE(h.client().waitForSignals(18, std::chrono::seconds(20)));
  EXPECT_EQ(awgCalls(), 6u);
}

TEST_F(RouteMonitorFixture, MonitorThatExitsIsRestarted) {
  // Set before the service starts, so that even the first monitor exits at once.
  h.tools().setExitCode("ip-monitor", 1);
  h.startService("pilot");
  const auto monitorRuns = [&] {
    size_t n = 0;
    for (const auto& c : h.tools().callsOf("ip")) {
      n += c == std::vector<std::string>{"monitor", "route"};
    }
    return n;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A second run can only come from a restart. The deadline keeps a service that never restarts it
  // from hanging the test.
  while (monitorRuns() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(monitorRuns(), 2u);
}

TEST_F(RouteMonitorFixture, ShutdownDuringTheWaitEndsTheMonitorWithoutRebuilding) {
  startWithTunnel();
  ASSERT_EQ(h.tools().monitorPids().size(), 1u);
  // Noted while the service is alive, since the check at the end needs the pid after it has gone.
  const int monitorPid = h.tools().monitorPids().front();
  h.tools().appendIpOutput("monitor", kDefaultRouteLine);
  // 300 ms is enough to read the line but well inside the 1.5 s wait, so the signal arrives before
  // any rebuild has begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  h.service("pilot").signal(SIGTERM);
  ASSERT_TRUE(h.service("pilot").waitForExit(std::chrono::seconds(10)));
  // A rebuild would have announced CONNECTING first.
  EXPECT_THAT(h.client().signals(), IsEmpty());
  EXPECT_EQ(h.tools().callsOf("awg-quick"),
            (Calls{{"down", h.runtimeFile("tarnivex-pilot0.conf")}}))
      << "only the shutdown's own tear-down";
  // A process keeps its /proc entry until it has been reaped, which may come shortly after the
  // service exits.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fileExists("/proc/" + std::to_string(monitorPid)))
      << "the monitor's ip outlived the service";
}

}  // namespace
}  // namespace tarnivex::testing
