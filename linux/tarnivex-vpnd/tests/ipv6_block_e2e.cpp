// IPv6 beside the real tunnel, in the lab whose uplink is dual-stack: closed
// from the start that sets the block until the tunnel goes, whichever way
// it goes; link-local traffic and the tunnel's own packets always pass, and
// no environment's block touches another's or anything else of the firewall.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <ostream>
#include <thread>

#include "tunnel_e2e_fixture.h"

namespace tarnivex::testing {
namespace {

using ::testing::HasSubstr;

// Starts a real tunnel through the fixture and probes IPv6 from the lab's client namespace, with a
// ping and a TCP connection to the outside, while nft listings show which tables exist there. Each
// test brings the tunnel or its service to one particular end (a stop, a kill, a start or stop
// that fails) and probes again. The pilot service already runs when a test body begins, so tests
// that need it in another state end it first and start their own. Two parameterized suites repeat
// one scenario for several steps of a start.
constexpr char kNft[] = "/usr/sbin/nft";

struct Ipv6BlockE2e : TunnelE2e {
  bool ipv6Open() { return lab->pingOutsideOverIpv6() && lab->connectOutsideOverTcp6(); }
  // Not the negation of ipv6Open(): both want the two probes to agree. If ping passes but TCP
  // fails, both return false, so a half-open block fails either expectation.
  bool ipv6Closed() { return !lab->pingOutsideOverIpv6() && !lab->connectOutsideOverTcp6(); }
  // The table as nft lists it in the client namespace; empty when missing.
  std::string table(const std::string& family, const std::string& name) {
    // A listing that fails for whatever reason reads as an empty string, so a test that relies on
    // the block being there must assert that it is not empty.
    const auto listed = lab->client({kNft, "list", "table", family, name});
    return listed.ok() ? listed.out : std::string();
  }
  std::string pilotBlock() { return table("ip6", "tarnivex_pilot"); }
  // Looks at the link, the block's table and the profile file together, since a cleanup can get
  // one of them and miss another.
  bool nothingOfTheTunnelLeft() {
    return !lab->clientHasLink(kIface) && pilotBlock().empty() &&
           !fileExists(h->runtimeFile("tarnivex-pilot0.conf"));
  }
};

TEST_F(Ipv6BlockE2e, ClosedWhileConnectedExceptLinkLocalAndOpenAgainAfterTheStop) {
  ASSERT_TRUE(ipv6Open()) << "the lab's IPv6 uplink works before any tunnel";
  startOrFail();
  EXPECT_FALSE(lab->pingOutsideOverIpv6());
  EXPECT_FALSE(lab->connectOutsideOverTcp6());
  EXPECT_TRUE(lab->pingNodeLinkLocal());
  EXPECT_TRUE(trafficFlowsThroughTunnel());
  // The mark wg-quick chose, as the interface has it.
  const std::string shown = lab->client({"/usr/bin/wg", "show", kIface, "fwmark"}).out;
  char mark[16];
  // wg prints the mark without padding while nft lists eight digits: 0xca6c becomes 0x0000ca6c.
  // stoul takes the 0x prefix and stops at the newline; for "off" it throws, which fails the test.
  std::snprintf(mark, sizeof mark, "0x%08lx", std::stoul(shown, nullptr, 16));
  EXPECT_THAT(pilotBlock(), HasSubstr("meta mark " + std::string(mark) + " accept"));

  EXPECT_EQ(stop().value, "DISCONNECTED");
  EXPECT_TRUE(ipv6Open());
  EXPECT_TRUE(lab->pingNodeLinkLocal());
  EXPECT_TRUE(nothingOfTheTunnelLeft());
}

TEST_F(Ipv6BlockE2e, TunnelPacketsToAnIpv6EndpointPass) {
  startOrFail();
  // As if the endpoint's host name had resolved to an IPv6 address.
  runOrThrow(NetnsLab::inNamespace(
      NetnsLab::kClient,
      {"/usr/bin/wg", "set", kIface, "peer", lab->nodeKeys().publicKey, "endpoint",
       "[" + std::string(NetnsLab::kNodeAddress6) + "]:" + std::to_string(NetnsLab::kNodePort)}));
  EXPECT_TRUE(trafficFlowsThroughTunnel());
  // Working traffic alone could still be going over IPv4. The node seeing the client's IPv6
  // address as the peer's endpoint proves that the tunnel's packets crossed the IPv6 uplink.
  EXPECT_THAT(lab->node({"/usr/bin/wg", "show", "wg-node", "endpoints"}).out,
              HasSubstr(NetnsLab::kClientAddress6));
  EXPECT_TRUE(ipv6Closed());
}

TEST_F(Ipv6BlockE2e, ServiceKilledWhileConnectedLeavesTheBlockUntilTheNextStop) {
  startOrFail();
  h->service("pilot").signal(SIGKILL);
  ASSERT_TRUE(h->service("pilot").waitForExit(std::chrono::seconds(10)));
  EXPECT_TRUE(ipv6Closed()) << "the tunnel still runs without its service";

  h->startService("pilot");
  // The new service process has to recognize a tunnel it did not start itself, and keep its block,
  // before the stop can take both down.
  EXPECT_EQ(getState().value, "CONNECTED");
  EXPECT_TRUE(ipv6Closed());
  EXPECT_FALSE(pilotBlock().empty());
  EXPECT_EQ(stop().value, "DISCONNECTED");
  EXPECT_TRUE(ipv6Open());
  EXPECT_TRUE(nothingOfTheTunnelLeft());
}

class Ipv6BlockKilledDuringStart : public Ipv6BlockE2e,
                                   public ::testing::WithParamInterface<const char*> {};

TEST_P(Ipv6BlockKilledDuringStart, RestartedServiceRemovesItBeforeItServes) {
  // The pause variables are read from the environment given at start, so the fixture's running
  // service must make way for one started with them.
  auto& first = h->service("pilot");
  first.signal(SIGTERM);
  ASSERT_TRUE(first.waitForExit(std::chrono::seconds(20)));
  TempDir scratch;
  const std::string note = scratch / "paused";
  auto& doomed = h->startService("pilot", {"TARNIVEX_TEST_PAUSE_AT=" + std::string(GetParam()),
                                           "TARNIVEX_TEST_PAUSE_NOTE=" + note});
  // The call gets no answer while the service is paused, so it waits on its own thread and leaves
  // this one free to kill the service.
  auto pending = std::async(std::launch::async, [this] { return start(); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fileExists(note) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fileExists(note)) << "the service never reached " << GetParam();
  doomed.signal(SIGKILL);
  ASSERT_TRUE(doomed.waitForExit(std::chrono::seconds(10)));
  EXPECT_FALSE(pending.get().ok);
  // Guards the checks below: without a leftover interface they would pass even if the restarted
  // service cleaned up nothing.
  ASSERT_TRUE(lab->clientHasLink(kIface)) << "the killed start left its interface";

  h->startService("pilot");
  // Checked before any call is made, so the cleanup is the work of the service's start and not of
  // a later query or stop.
  EXPECT_TRUE(nothingOfTheTunnelLeft());
  EXPECT_TRUE(ipv6Open());
  EXPECT_EQ(getState().value, "DISCONNECTED");
}

INSTANTIATE_TEST_SUITE_P(Steps, Ipv6BlockKilledDuringStart,
                         ::testing::Values("start:interface-up", "start:ipv6-blocked",
                                           "start:dns-domain"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& ch : name) {
                             // googletest allows only letters, digits and underscores in these
                             // names: "start:ipv6-blocked" becomes start_ipv6_blocked. The cast
                             // matters because isalnum is undefined for negative char values.
                             ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// A step after the block that fails: by a stand-in's exit code or a runtime
// file that cannot be written.
struct LaterFailure {
  const char* name;
  const char* failingKey;
  const char* blockedFile;
};
// Without this googletest would print the struct as raw bytes, pointers included, which differ
// between runs.
void PrintTo(const LaterFailure& c, std::ostream* os) {
  *os << c.name;
}

class Ipv6BlockFailedStart : public Ipv6BlockE2e,
                             public ::testing::WithParamInterface<LaterFailure> {};

TEST_P(Ipv6BlockFailedStart, LeavesIpv6Working) {
  if (GetParam().failingKey) {
    h->tools().setExitCode(GetParam().failingKey, 1);
  }
  if (GetParam().blockedFile) {
    // A directory in the file's place makes the write fail even for root, whom file permissions
    // would not stop.
    std::filesystem::create_directories(h->runtimeFile(GetParam().blockedFile));
  }
  EXPECT_FALSE(start().ok);
  EXPECT_TRUE(nothingOfTheTunnelLeft());
  EXPECT_TRUE(ipv6Open());
}

INSTANTIATE_TEST_SUITE_P(Steps, Ipv6BlockFailedStart,
                         ::testing::Values(LaterFailure{"DnsServers", "resolvectl-dns", nullptr},
                                           LaterFailure{"DnsDomain", "resolvectl-domain", nullptr},
                                           LaterFailure{"DnsStateFile", nullptr, "pilot-dns"},
                                           LaterFailure{"Marker", nullptr, "active-environment"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ipv6BlockE2e, FailedStopKeepsTheBlockWithTheRunningTunnel) {
  startOrFail();
  const std::string bin = h->tools().toolsRoot() + "/pilot/bin";
  // This awg-quick fails before it touches anything, so the interface is still up after the stop,
  // and opening IPv6 then would let traffic pass beside a live tunnel.
  writeTextFile(bin + "/awg-quick", "#!/bin/sh\nexit 1\n", 0755);
  EXPECT_EQ(stop().errorName, "com.tarnivex.ClientVpn1.Error.StopFailed");
  EXPECT_TRUE(trafficFlowsThroughTunnel());
  EXPECT_TRUE(ipv6Closed());

  // Puts the working tools back, to show that the failed stop left the service able to finish the
  // job on a second call.
  installAwgStandIns(h->tools());
  EXPECT_EQ(stop().value, "DISCONNECTED");
  EXPECT_TRUE(ipv6Open());
}

TEST_F(Ipv6BlockE2e, EnvironmentsNeverTouchEachOthersTablesOrAnyoneElses) {
  // Another program's table, and one under the `local` service's name.
  for (const char* script : {"table inet bystander { chain seen { counter; }; }",
                             "table ip6 tarnivex_local { chain seen { counter; }; }"}) {
    runOrThrow(NetnsLab::inNamespace(NetnsLab::kClient, {kNft, script}));
  }
  // The listings are compared as text at the end. The counters in them stay at zero because chains
  // without a hook see no packets, so a difference means that somebody changed the table.
  const std::string bystander = table("inet", "bystander");
  const std::string localTable = table("ip6", "tarnivex_local");
  installTunnelStandIns(h->tools(), "local");
  h->startService("local");
  // The fixture's start() and stop() speak to pilot, so calls to the second service need their own
  // bus name.
  const auto callLocal = [this](const char* method, GVariant* args) {
    return h->client().call("com.tarnivex.ClientVpn.local", method, args);
  };

  startOrFail();
  const std::string block = pilotBlock();
  ASSERT_FALSE(block.empty());
  EXPECT_FALSE(
      callLocal("StartTunnel", g_variant_new("(sss)", "local", profile().c_str(), kTunnelDns)).ok);
  // With no tunnel of its own, local still answers a stop with DISCONNECTED, but it must not take
  // pilot's tunnel down on the way; its state stays BUSY as long as pilot is connected.
  EXPECT_EQ(callLocal("StopTunnel", g_variant_new("(s)", "local")).value, "DISCONNECTED");
  EXPECT_EQ(callLocal("GetState", g_variant_new("(s)", "local")).value, "BUSY");
  EXPECT_EQ(pilotBlock(), block);
  EXPECT_TRUE(ipv6Closed());

  EXPECT_EQ(stop().value, "DISCONNECTED");
  EXPECT_TRUE(pilotBlock().empty());
  EXPECT_EQ(table("inet", "bystander"), bystander);
  // Even the table under local's own name has to survive, since local never got a tunnel up here.
  EXPECT_EQ(table("ip6", "tarnivex_local"), localTable);
}

}  // namespace
}  // namespace tarnivex::testing
