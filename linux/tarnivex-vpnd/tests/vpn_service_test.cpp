// The service core against the stand-in tools with short deadlines: what an
// `ip` that fails, hangs or cannot run does to a running tunnel, and every
// way a rebuild after a route change can fail.
#include "vpn_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>

#include "fake_tools_config.h"
#include "sample_profile.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace tarnivex::vpnd {
namespace {

using tarnivex::testing::FakeTools;
using tarnivex::testing::fileExists;
using tarnivex::testing::kValidDns;
using tarnivex::testing::readTextFile;
using tarnivex::testing::TempDir;
using tarnivex::testing::validProfile;
using tarnivex::testing::writeTextFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Calls = std::vector<std::vector<std::string>>;
using Signal = std::pair<std::string, std::string>;

constexpr char kIface[] = "tarnivex-pilot0";

struct ServiceFixture : ::testing::Test {
  TempDir dir;
  FakeTools fakes{dir / "sandbox"};
  ServiceConfig config = fakeToolsConfig(dir, fakes);
  VpnService service{config};
  std::vector<Signal> signals;

  void SetUp() override {
    service.setSignalSink(
        [this](std::string_view env, std::string_view state) { signals.emplace_back(env, state); });
  }
  void TearDown() override {
    EXPECT_EQ(fakes.everythingSeen().find(tarnivex::testing::kSampleKeyMaterial), std::string::npos)
        << "a tool got the profile's private key in its argv or environment";
  }

  // A tunnel of ours as a successful start leaves it.
  void startTunnel() {
    ASSERT_EQ(service.StartTunnel(":1.5", "pilot", validProfile(), kValidDns).state, "CONNECTED");
    fakes.reset();
    fakes.addOtherVpnWithDefaultRoute(kIface);  // the interface, as up
    signals.clear();
  }
  bool tunnelFilesKept() {
    return fileExists(config.profile) && fileExists(config.dns) &&
           readTextFile(config.marker) == "pilot\n";
  }
  // awg-quick and resolvectl calls, in order, without the `ip` queries.
  Calls changes() {
    Calls result;
    for (auto& call : fakes.calls()) {
      if (call[0] != "ip" && call[0] != "pkcheck") {
        result.push_back(std::move(call));
      }
    }
    return result;
  }
};

// How `ip` fails to answer whether the interface exists.
struct UnknownCase {
  const char* name;
  void (*breakIp)(FakeTools&);
};
void PrintTo(const UnknownCase& c, std::ostream* os) {
  *os << c.name;
}

class UnknownInterfaceState : public ServiceFixture,
                              public ::testing::WithParamInterface<UnknownCase> {};

TEST_P(UnknownInterfaceState, AnswersUnavailableAndLeavesTheTunnelAlone) {
  startTunnel();
  GetParam().breakIp(fakes);

  const Reply state = service.GetState("pilot");
  EXPECT_EQ(state.errorName, "Unavailable");
  EXPECT_EQ(state.message, "No se pudo consultar el estado VPN.");
  const Reply stop = service.StopTunnel(":1.5", "pilot");
  EXPECT_EQ(stop.errorName, "StopFailed") << "nothing may be removed while the tunnel may be up";
  service.reconnectAfterRouteChange();

  EXPECT_TRUE(tunnelFilesKept());
  EXPECT_TRUE(fakes.hasInterface(kIface));
  EXPECT_THAT(fakes.callsOf("awg-quick"), IsEmpty());
  EXPECT_THAT(signals, IsEmpty());
  // The stop's DNS revert was put back from the DNS-state file.
  EXPECT_EQ(changes(), (Calls{{"resolvectl", "revert", kIface},
                              {"resolvectl", "dns", kIface, "10.8.0.1", "1.1.1.1"},
                              {"resolvectl", "domain", kIface, "~."}}));
}

INSTANTIATE_TEST_SUITE_P(
    IpFailures, UnknownInterfaceState,
    ::testing::Values(UnknownCase{"FailsOtherwiseThanNoSuchDevice",
                                  [](FakeTools& f) { f.setExitCode("ip-link-show-dev", 2); }},
                      UnknownCase{"NeverExits",
                                  [](FakeTools& f) { f.setDelaySeconds("ip-link-show-dev", 30); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceFixture, IpThatCannotRunNeverTearsTheTunnelDown) {
  startTunnel();
  ::chmod(fakes.ip().c_str(), 0);
  // The link listing fails too: that still reads as another VPN, but one
  // nobody saw, so the running tunnel stays.
  EXPECT_EQ(service.GetState("pilot").state, "BUSY");
  EXPECT_EQ(service.StartTunnel(":1.5", "pilot", validProfile(), kValidDns).errorName, "Busy");
  service.reconnectAfterRouteChange();
  EXPECT_TRUE(tunnelFilesKept());
  EXPECT_THAT(fakes.callsOf("awg-quick"), IsEmpty());
  EXPECT_THAT(signals, IsEmpty());
}

TEST_F(ServiceFixture, FailedLinkListingRefusesAStartButKeepsARunningTunnel) {
  startTunnel();
  fakes.setExitCode("ip-links", 1);
  EXPECT_EQ(service.GetState("pilot").state, "BUSY");
  EXPECT_TRUE(tunnelFilesKept());
  EXPECT_TRUE(fakes.hasInterface(kIface));
  EXPECT_THAT(signals, IsEmpty());
}

TEST_F(ServiceFixture, HungResolvectlFailsTheStartAtItsDeadlineWithItsRollback) {
  fakes.setDelaySeconds("resolvectl-dns", 30);
  const Reply reply = service.StartTunnel(":1.5", "pilot", validProfile(), kValidDns);
  EXPECT_EQ(reply.errorName, "DNSFailed");
  EXPECT_FALSE(fakes.hasInterface(kIface));
  EXPECT_FALSE(fileExists(config.profile));
}

// One way a rebuild fails, and the calls it must make in that order.
struct RebuildFailure {
  const char* name;
  void (*breakIt)(FakeTools&, const ServiceConfig&);
  Calls changes;
  bool interfaceStays;  // awg-quick down keeps failing
};
void PrintTo(const RebuildFailure& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<std::string> kRevert = {"resolvectl", "revert", kIface};
const std::vector<std::string> kDown = {"awg-quick", "down", "@profile"};
const std::vector<std::string> kUp = {"awg-quick", "up", "@profile"};
const std::vector<std::string> kDns = {"resolvectl", "dns", kIface, "10.8.0.1", "1.1.1.1"};
const std::vector<std::string> kDomain = {"resolvectl", "domain", kIface, "~."};

class RebuildFails : public ServiceFixture, public ::testing::WithParamInterface<RebuildFailure> {};

TEST_P(RebuildFails, SignalsErrorToAllAndTearsEverythingDown) {
  startTunnel();
  GetParam().breakIt(fakes, config);
  service.reconnectAfterRouteChange();

  EXPECT_THAT(signals, ElementsAre(Signal{"local", "BUSY"}, Signal{"pilot", "CONNECTING"},
                                   Signal{"production", "BUSY"}, Signal{"local", "ERROR"},
                                   Signal{"pilot", "ERROR"}, Signal{"production", "ERROR"}));
  Calls expected = GetParam().changes;
  for (auto& call : expected) {
    for (auto& arg : call) {
      arg = arg == "@profile" ? config.profile : arg;
    }
  }
  EXPECT_EQ(changes(), expected);
  EXPECT_FALSE(fileExists(config.marker));
  EXPECT_FALSE(fileExists(config.dns));
  EXPECT_FALSE(fakes.hasDnsSettings(kIface));
  EXPECT_EQ(fakes.hasInterface(kIface), GetParam().interfaceStays);
  // awg-quick needs the profile file to take a remaining interface down.
  EXPECT_EQ(fileExists(config.profile), GetParam().interfaceStays);
  EXPECT_EQ(service.activeForTesting(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RebuildFails,
    ::testing::Values(
        RebuildFailure{"DnsStateFileMissing",
                       [](FakeTools&, const ServiceConfig& c) { std::remove(c.dns.c_str()); },
                       {kRevert, kDown},
                       false},
        RebuildFailure{"StoredProfileMissing",
                       [](FakeTools&, const ServiceConfig& c) { std::remove(c.profile.c_str()); },
                       {kRevert, kDown},
                       false},
        // awg-quick would run a PostUp line as root: it never sees this one.
        RebuildFailure{"StoredProfileInvalid",
                       [](FakeTools&, const ServiceConfig& c) {
                         writeTextFile(c.profile, validProfile() + "PostUp = touch /x\n", 0600);
                       },
                       {kRevert, kDown},
                       false},
        RebuildFailure{"StoredDnsListInvalid",
                       [](FakeTools&, const ServiceConfig& c) {
                         writeTextFile(c.dns, "10.8.0.1; rm -rf /", 0600);
                       },
                       {kRevert, kDown},
                       false},
        RebuildFailure{
            "AwgQuickDownFails",
            [](FakeTools& f, const ServiceConfig&) { f.setExitCode("awg-quick-down", 1); },
            {kRevert, kDown, kRevert, kDown},
            true},
        RebuildFailure{"AwgQuickUpFails",
                       [](FakeTools& f, const ServiceConfig&) { f.setExitCode("awg-quick-up", 1); },
                       {kRevert, kDown, kUp, kRevert, kDown},
                       false},
        RebuildFailure{
            "DnsServersFail",
            [](FakeTools& f, const ServiceConfig&) { f.setExitCode("resolvectl-dns", 1); },
            {kRevert, kDown, kUp, kDns, kRevert, kDown},
            false},
        RebuildFailure{
            "DnsDomainFails",
            [](FakeTools& f, const ServiceConfig&) { f.setExitCode("resolvectl-domain", 1); },
            {kRevert, kDown, kUp, kDns, kDomain, kRevert, kDown},
            false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceFixture, RebuildThatMeetsAnotherVpnButCannotTearDownKeepsQuiet) {
  startTunnel();
  fakes.addOtherVpnWithDefaultRoute("wg0");
  fakes.setExitCode("awg-quick-down", 1);
  service.reconnectAfterRouteChange();
  EXPECT_THAT(signals, IsEmpty());
  EXPECT_TRUE(tunnelFilesKept());
  EXPECT_EQ(changes(), (Calls{kRevert, {"awg-quick", "down", config.profile}, kDns, kDomain}))
      << "a failed down puts the DNS settings back";
  EXPECT_TRUE(fakes.hasDnsSettings(kIface));
}

}  // namespace
}  // namespace tarnivex::vpnd
