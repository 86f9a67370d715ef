// The real service in network namespaces: a real tunnel to a wireguard-go
// node, real `ip`, real packets. polkit and systemd-resolved stay recording
// stand-ins, and awg-quick is a shim over wg-quick, because neither the
// AmneziaWG tools nor a running resolved are available here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include "support/netns_lab.h"
#include "tunnel_e2e_fixture.h"

namespace tarnivex::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Signal = std::pair<std::string, std::string>;

// Drives one start and then inspects each trace it leaves: signals, interface, traffic, runtime
// files, resolver calls and the processes in the client namespace.
TEST_F(TunnelE2e, StartTunnelCarriesTrafficThroughTheTunnel) {
  const auto reply = start();
  ASSERT_EQ(reply.value, "CONNECTED") << reply.message << h->stderrOf("pilot");
  const auto events = h->client().events();
  // Three state signals plus the method reply make four. The assertion also guards the index
  // below, and the reply sitting at index 3 proves that all three signals preceded it.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].replySerial, reply.serial) << "the reply came before the signals";
  EXPECT_THAT(h->client().signals(),
              ElementsAre(Signal{"local", "BUSY"}, Signal{"pilot", "CONNECTED"},
                          Signal{"production", "BUSY"}));

  EXPECT_TRUE(lab->clientHasLink(kIface));
  // The helper needs both an answered ping and a higher received byte count at the node.
  EXPECT_TRUE(trafficFlowsThroughTunnel());

  EXPECT_EQ(fileMode(h->runtimeDir()), 0700);
  // The stored profile must match the sent text byte for byte, AmneziaWG keys included. It holds
  // the private key, hence mode 0600 inside a 0700 directory.
  EXPECT_EQ(readTextFile(h->runtimeFile("tarnivex-pilot0.conf")), profile());
  EXPECT_EQ(fileMode(h->runtimeFile("tarnivex-pilot0.conf")), 0600);
  EXPECT_EQ(readTextFile(h->runtimeFile("pilot-dns")), kTunnelDns);
  EXPECT_EQ(fileMode(h->runtimeFile("pilot-dns")), 0600);
  EXPECT_EQ(readTextFile(h->runtimeFile("active-environment")), "pilot\n");
  EXPECT_EQ(fileMode(h->runtimeFile("active-environment")), 0600);
  // Comparing the whole list also rules out extra calls, such as a revert. The domain "~." makes
  // systemd-resolved route lookups for all names to this link.
  EXPECT_EQ(h->tools().callsOf("resolvectl"),
            (std::vector<std::vector<std::string>>{{"dns", kIface, kTunnelDns},
                                                   {"domain", kIface, "~."}}));

  // The userspace tunnel outlives awg-quick; it must not hold the lock.
  std::istringstream pids(runCommand({"/usr/sbin/ip", "netns", "pids", NetnsLab::kClient}).out);
  int daemons = 0;
  for (std::string pid; pids >> pid;) {
    // The kernel ends comm with a newline, so the compared name carries one too.
    if (readTextFile("/proc/" + pid + "/comm") != "wireguard-go\n") {
      continue;
    }
    ++daemons;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
      // Entries under fd are symlinks to the open files, so the last path component identifies the
      // lock wherever the runtime directory lies.
      EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec).filename(), "coordinator.lock");
    }
  }
  // Without this count the descriptor check would pass even if no daemon had been found.
  EXPECT_EQ(daemons, 1);
}

TEST_F(TunnelE2e, StopTunnelRemovesEverythingAndASecondStopChangesNothing) {
  startOrFail();
  // Drops the events of the start, so that the list checked below holds only what the stop
  // emitted.
  h->client().clearEvents();
  EXPECT_EQ(stop().value, "DISCONNECTED");
  EXPECT_FALSE(lab->clientHasLink(kIface));
  for (const char* file : {"tarnivex-pilot0.conf", "pilot-dns", "active-environment"}) {
    EXPECT_FALSE(fileExists(h->runtimeFile(file))) << file;
  }
  EXPECT_THAT(h->client().signals(),
              ElementsAre(Signal{"local", "DISCONNECTED"}, Signal{"pilot", "DISCONNECTED"},
                          Signal{"production", "DISCONNECTED"}));
  EXPECT_FALSE(lab->pingNodeThroughTunnel());

  h->client().clearEvents();
  // Taken after the first stop, so equality below means the second stop never ran awg-quick.
  const size_t runs = awgQuickRuns();
  EXPECT_EQ(stop().value, "DISCONNECTED");
  EXPECT_THAT(h->client().signals(), IsEmpty());
  EXPECT_EQ(awgQuickRuns(), runs);
}

// Covers both orders: the foreign VPN present before the start, then appearing while the own
// tunnel is up.
TEST_F(TunnelE2e, AnotherWireGuardInterfaceWithADefaultRouteIsAConflict) {
  lab->addOtherClientVpn("wg-other");
  const auto refused = start();
  EXPECT_EQ(refused.errorName, "com.tarnivex.ClientVpn1.Error.Busy");
  // The user-facing text is Spanish and compared exactly: "Disconnect the other VPN before
  // starting Tarnivex."
  EXPECT_EQ(refused.message, "Desconecta la otra VPN antes de iniciar Tarnivex.");
  EXPECT_FALSE(lab->clientHasLink(kIface));

  lab->removeClientLink("wg-other");
  startOrFail();
  h->client().clearEvents();
  lab->addOtherClientVpn("wg-other");
  // No wait follows this reply, so the interface and the marker file must already be gone when
  // BUSY arrives.
  EXPECT_EQ(getState().value, "BUSY");
  EXPECT_FALSE(lab->clientHasLink(kIface));
  EXPECT_FALSE(fileExists(h->runtimeFile("active-environment")));
  EXPECT_THAT(h->client().signals(), ElementsAre(Signal{"local", "BUSY"}, Signal{"pilot", "BUSY"},
                                                 Signal{"production", "BUSY"}));
}

TEST_F(TunnelE2e, DefaultRouteChangeRebuildsTheTunnelAndTrafficFlowsAgain) {
  startOrFail();
  h->client().clearEvents();
  // The new route still reaches the node over veth-client, so the profile's endpoint stays
  // reachable for the rebuild.
  replaceDefaultRoute("static");
  // Six signals are two rounds of three, one for CONNECTING and one for CONNECTED. No method call
  // is pending here, so the signals are what the test waits on.
  ASSERT_TRUE(h->client().waitForSignals(6, std::chrono::seconds(30)));
  EXPECT_THAT(h->client().signals(),
              ElementsAre(Signal{"local", "BUSY"}, Signal{"pilot", "CONNECTING"},
                          Signal{"production", "BUSY"}, Signal{"local", "BUSY"},
                          Signal{"pilot", "CONNECTED"}, Signal{"production", "BUSY"}));
  EXPECT_TRUE(trafficFlowsThroughTunnel());
  // The rebuild's own routes (table 51820) must not start another one.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Another rebuild would announce its own rounds and push the count past six.
  EXPECT_EQ(h->client().signals().size(), 6u);
}

TEST_F(TunnelE2e, RebuildWithoutTheDnsStateFileTearsEverythingDown) {
  startOrFail();
  h->client().clearEvents();
  // The profile and the marker stay in place; only the DNS state is missing when the rebuild
  // begins.
  std::filesystem::remove(h->runtimeFile("pilot-dns"));
  replaceDefaultRoute("static");
  ASSERT_TRUE(h->client().waitForSignals(6, std::chrono::seconds(30)));
  EXPECT_THAT(h->client().signals(),
              ElementsAre(Signal{"local", "BUSY"}, Signal{"pilot", "CONNECTING"},
                          Signal{"production", "BUSY"}, Signal{"local", "ERROR"},
                          Signal{"pilot", "ERROR"}, Signal{"production", "ERROR"}));
  EXPECT_FALSE(lab->clientHasLink(kIface));
  EXPECT_FALSE(fileExists(h->runtimeFile("tarnivex-pilot0.conf")));
  EXPECT_FALSE(fileExists(h->runtimeFile("active-environment")));
  // The start already recorded dns and domain calls, so the revert has to come last to undo them.
  EXPECT_EQ(h->tools().callsOf("resolvectl").back(), (std::vector<std::string>{"revert", kIface}));
}

TEST_F(TunnelE2e, RouteChangesWithoutAnOwnTunnelAndTheTunnelsOwnRoutesDoNothing) {
  replaceDefaultRoute("static");
  // Absence of a reaction cannot be waited for, so a fixed pause gives a wrong rebuild time to
  // show.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_THAT(h->client().signals(), IsEmpty());
  EXPECT_EQ(awgQuickRuns(), 0u);

  // Bringing the tunnel up adds routes to table 51820 only.
  startOrFail();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Events were not cleared, so these three are the start's own signals, just as the single
  // awg-quick run below is its own.
  EXPECT_EQ(h->client().signals().size(), 3u);
  EXPECT_EQ(awgQuickRuns(), 1u);
}

TEST_F(TunnelE2e, ServiceKilledDuringAStartRecoversOnItsNextRun) {
  // Hold the start between the interface and the DNS settings.
  h->tools().setDelaySeconds("resolvectl-dns", 3);
  // The call blocks until a reply or an error, so it runs on another thread while this one watches
  // for the moment to kill.
  auto pending = std::async(std::launch::async, [this] { return start(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The first recorded resolvectl call shows that the start has reached its DNS step. Polling
  // every 10 ms leaves most of the 3 second delay for the kill.
  while (h->tools().callsOf("resolvectl").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(h->tools().callsOf("resolvectl").empty());
  // SIGKILL cannot be caught, so the service gets no chance to clean up after itself.
  h->service("pilot").signal(SIGKILL);
  // Waits for the cut-off call to fail, so the client is free again before the calls below.
  EXPECT_FALSE(pending.get().ok);
  ASSERT_TRUE(lab->clientHasLink(kIface)) << "the killed start left its interface";
  // Lifts the delay, so that the final start is not held for 3 seconds as well.
  std::filesystem::remove(h->tools().stateDir() + "/delay-resolvectl-dns");

  // The restarted service finds its profile and an interface no marker
  // accounts for: the start it cut short, taken down before it serves.
  h->startService("pilot");
  EXPECT_FALSE(lab->clientHasLink(kIface));
  EXPECT_THAT(h->stderrOf("pilot"),
              ::testing::HasSubstr("msg=\"removed tunnel left by an interrupted start\""));
  EXPECT_EQ(getState().value, "DISCONNECTED");
  EXPECT_EQ(stop().value, "DISCONNECTED");
  EXPECT_FALSE(fileExists(h->runtimeFile("tarnivex-pilot0.conf")));
  // The killed start's dns call is in the list too, so only the presence of the revert is checked.
  EXPECT_THAT(h->tools().callsOf("resolvectl"),
              Contains(std::vector<std::string>{"revert", kIface}));

  // A complete start with traffic shows that nothing left by the killed one blocks later use.
  startOrFail();
  EXPECT_TRUE(trafficFlowsThroughTunnel());
}

}  // namespace
}  // namespace tarnivex::testing
