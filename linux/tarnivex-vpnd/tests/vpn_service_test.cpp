// The service core against the stand-in tools with short deadlines: what an
// `ip` that fails, hangs or cannot run does to a running tunnel, every way a
// rebuild after a route change can fail, and where the IPv6 block is set
// and removed among the other steps.
#include "vpn_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <filesystem>

#include <ostream>

#include "fake_tools_config.h"
#include "ipv6_block.h"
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

// These three must agree with the names the service derives from "pilot" and "local"; otherwise
// the fakes would be asked about a tunnel that the service never touches.
constexpr char kIface[] = "tarnivex-pilot0";
constexpr char kTable[] = "tarnivex_pilot";
constexpr char kLocalTable[] = "tarnivex_local";

struct ServiceFixture : ::testing::Test {
  // The order of these members matters: each initializer uses the ones above it, and destruction
  // runs backwards, so the service goes before the tools and the directory it works in.
  TempDir dir;
  FakeTools fakes{dir / "sandbox"};
  ServiceConfig config = fakeToolsConfig(dir, fakes);
  VpnService service{config};
  std::vector<Signal> signals;

  void SetUp() override {
    // The sink keeps a pointer to the fixture and copies both views into strings, so the recorded
    // signals do not depend on the service's buffers.
    service.setSignalSink(
        [this](std::string_view env, std::string_view state) { signals.emplace_back(env, state); });
  }
  // The derived fixtures do not override this, so each scenario here, failed rebuilds and
  // rollbacks included, also checks that the key does not leak to a tool.
  void TearDown() override {
    EXPECT_EQ(fakes.everythingSeen().find(tarnivex::testing::kSampleKeyMaterial), std::string::npos)
        << "a tool got the profile's private key in its argv or environment";
  }

  // A tunnel of ours as a successful start leaves it.
  void startTunnel() {
    // A failed ASSERT leaves only this helper; the calling test still runs on, so its later
    // failures may just follow from this one.
    ASSERT_EQ(service.StartTunnel(":1.5", "pilot", validProfile(), kValidDns).state, "CONNECTED");
    // The real start is run first so that the service holds its own state and files. The reset
    // then empties the call record, and the interface and block are put back, so that a test sees
    // only the calls made after this point.
    fakes.reset();
    fakes.addOtherVpnWithDefaultRoute(kIface);  // the interface, as up
    fakes.addIpv6Block(kTable);
    signals.clear();
  }
  bool tunnelFilesKept() {
    // The three files belong together: the profile for awg-quick, the DNS list to restore, and the
    // marker naming the environment that owns the tunnel.
    return fileExists(config.profile) && fileExists(config.dns) &&
           readTextFile(config.marker) == "pilot\n";
  }
  // awg-quick, awg, nft and resolvectl calls, in order, without the `ip`
  // queries.
  Calls changes() {
    // Leaves out the `ip` queries and polkit checks, which change nothing, so the exact
    // comparisons do not depend on how often the service looks. `awg show` stays in, because its
    // place between the steps matters.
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
  // A plain function pointer, so the lambdas in the tables cannot capture anything and get what
  // they break as arguments.
  void (*breakIp)(FakeTools&);
};
// GoogleTest finds this overload through the type's namespace and uses it to print the parameter;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const UnknownCase& c, std::ostream* os) {
  *os << c.name;
}

class UnknownInterfaceState : public ServiceFixture,
                              public ::testing::WithParamInterface<UnknownCase> {};

// An unanswered question about the interface is neither "up" nor "down". GetState reports an
// error, StopTunnel refuses, and the route-change handler does nothing, since acting on a wrong
// guess could remove the files of a tunnel that still runs.
TEST_P(UnknownInterfaceState, AnswersUnavailableAndLeavesTheTunnelAlone) {
  startTunnel();
  GetParam().breakIp(fakes);

  const Reply state = service.GetState("pilot");
  EXPECT_EQ(state.errorName, "Unavailable");
  EXPECT_EQ(state.message, "No se pudo consultar el estado VPN.");
  const Reply stop = service.StopTunnel(":1.5", "pilot");
  EXPECT_EQ(stop.errorName, "StopFailed") << "nothing may be removed while the tunnel may be up";
  // No signal and no awg-quick call may follow from this: not knowing the state is no reason to
  // rebuild.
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

// One case answers with a failing exit code; the other sleeps 30 seconds, far beyond the service's
// short deadlines, so it has to be given up on. The names become part of the test names, so they
// must be unique and made of letters, digits and underscores; the same goes for the tables below.
INSTANTIATE_TEST_SUITE_P(
    IpFailures, UnknownInterfaceState,
    ::testing::Values(UnknownCase{"FailsOtherwiseThanNoSuchDevice",
                                  [](FakeTools& f) { f.setExitCode("ip-link-show-dev", 2); }},
                      UnknownCase{"NeverExits",
                                  [](FakeTools& f) { f.setDelaySeconds("ip-link-show-dev", 30); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Mode 0 takes away the execute bits, so the tool cannot even be started, which is a different
// failure from one that runs and exits with an error.
TEST_F(ServiceFixture, IpThatCannotRunNeverTearsTheTunnelDown) {
  startTunnel();
  ::chmod(fakes.ip().c_str(), 0);
  // The link listing fails too: that still reads as another VPN, but one
  // nobody saw, so the running tunnel stays.
  EXPECT_EQ(service.GetState("pilot").state, "BUSY");
  // The same doubt that spares the running tunnel still refuses a new start, and the refusal must
  // not touch the files of the tunnel already there.
  EXPECT_EQ(service.StartTunnel(":1.5", "pilot", validProfile(), kValidDns).errorName, "Busy");
  service.reconnectAfterRouteChange();
  EXPECT_TRUE(tunnelFilesKept());
  EXPECT_THAT(fakes.callsOf("awg-quick"), IsEmpty());
  EXPECT_THAT(signals, IsEmpty());
}

// Here the listing of links fails while the query for the single device still works. The conflict
// check cannot rule out another VPN, so the state reads BUSY, yet no VPN was actually seen and the
// tunnel, its files and its interface stay.
TEST_F(ServiceFixture, FailedLinkListingRefusesAStartButKeepsARunningTunnel) {
  startTunnel();
  fakes.setExitCode("ip-links", 1);
  EXPECT_EQ(service.GetState("pilot").state, "BUSY");
  EXPECT_TRUE(tunnelFilesKept());
  EXPECT_TRUE(fakes.hasInterface(kIface));
  EXPECT_THAT(signals, IsEmpty());
}

// A tool that hangs ends the same way as one that exits with an error: DNSFailed, the interface
// taken down and the profile file removed. Without the deadline this call would block for the full
// 30 seconds.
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
  // May hold the words "@profile" and "@block", which spelledOut() replaces, because the table
  // does not know the fixture's temporary paths.
  Calls changes;
  // Also decides whether the profile file and the IPv6 block are expected to stay, since both are
  // still needed while the interface exists.
  bool interfaceStays;  // awg-quick down keeps failing
};
void PrintTo(const RebuildFailure& c, std::ostream* os) {
  *os << c.name;
}

// From here to kUnblock, one word list stands for one child process, tool name first. They are
// compared word for word with changes().
const std::vector<std::string> kRevert = {"resolvectl", "revert", kIface};
const std::vector<std::string> kDown = {"awg-quick", "down", "@profile"};
const std::vector<std::string> kUp = {"awg-quick", "up", "@profile"};
// Has to match the addresses in kValidDns, in the same order, as the service passes them on as
// separate arguments.
const std::vector<std::string> kDns = {"resolvectl", "dns", kIface, "10.8.0.1", "1.1.1.1"};
const std::vector<std::string> kDomain = {"resolvectl", "domain", kIface, "~."};
const std::vector<std::string> kMark = {"awg", "show", kIface, "fwmark"};
const std::vector<std::string> kBlock = {"nft", "@block"};
const std::vector<std::string> kUnblock = {"nft", ipv6UnblockScript(kTable)};

// `expected` with "@profile" and "@block" (the block with the stand-in's
// default mark) spelled out.
Calls spelledOut(Calls expected, const ServiceConfig& config) {
  // Works on its own copy of the list, so the shared parameter table is left unchanged.
  for (auto& call : expected) {
    for (auto& arg : call) {
      if (arg == "@profile") {
        arg = config.profile;
      } else if (arg == "@block") {
        arg = ipv6BlockScript(kTable, kIface, 0xca6c);
      }
    }
  }
  return expected;
}

class RebuildFails : public ServiceFixture, public ::testing::WithParamInterface<RebuildFailure> {};

// Each case starts from a running tunnel, breaks one thing and triggers a single rebuild. Whatever
// the step, clients see the same six signals, and what is left behind depends only on whether the
// interface could be taken down.
TEST_P(RebuildFails, SignalsErrorToAllAndTearsEverythingDown) {
  startTunnel();
  GetParam().breakIt(fakes, config);
  service.reconnectAfterRouteChange();

  // The first three announce the rebuild: the rebuilt environment is CONNECTING and the others are
  // BUSY. The last three report the failure to each environment, because no tunnel is active any
  // more and the others must not stay at BUSY.
  EXPECT_THAT(signals, ElementsAre(Signal{"local", "BUSY"}, Signal{"pilot", "CONNECTING"},
                                   Signal{"production", "BUSY"}, Signal{"local", "ERROR"},
                                   Signal{"pilot", "ERROR"}, Signal{"production", "ERROR"}));
  EXPECT_EQ(changes(), spelledOut(GetParam().changes, config));
  EXPECT_FALSE(fileExists(config.marker));
  EXPECT_FALSE(fileExists(config.dns));
  EXPECT_FALSE(fakes.hasDnsSettings(kIface));
  // The marker and the DNS file go in each case, even when the interface stays; the interface,
  // profile file and block stay or go together.
  EXPECT_EQ(fakes.hasInterface(kIface), GetParam().interfaceStays);
  // awg-quick needs the profile file to take a remaining interface down,
  // and IPv6 stays blocked while that interface may carry traffic.
  EXPECT_EQ(fileExists(config.profile), GetParam().interfaceStays);
  EXPECT_EQ(fakes.hasIpv6Block(kTable), GetParam().interfaceStays);
  // The environment held in memory is cleared along with the marker, even when the interface could
  // not be removed.
  EXPECT_EQ(service.activeForTesting(), "");
}

// From AwgQuickUpFails on, read a list as the rebuild's own steps up to the failing one, followed
// by the teardown. For AwgQuickUpFails that is revert, down and the failed up, then revert, down
// and unblock. The four cases with a missing or invalid stored file never reach `awg-quick up`.
// When down itself fails, it is tried once more in the teardown, and the list ends without an
// unblock.
INSTANTIATE_TEST_SUITE_P(
    Steps, RebuildFails,
    ::testing::Values(
        RebuildFailure{"DnsStateFileMissing",
                       [](FakeTools&, const ServiceConfig& c) { std::remove(c.dns.c_str()); },
                       {kRevert, kDown, kUnblock},
                       false},
        RebuildFailure{"StoredProfileMissing",
                       [](FakeTools&, const ServiceConfig& c) { std::remove(c.profile.c_str()); },
                       {kRevert, kDown, kUnblock},
                       false},
        // awg-quick would run a PostUp line as root: it never sees this one.
        RebuildFailure{"StoredProfileInvalid",
                       [](FakeTools&, const ServiceConfig& c) {
                         // The rest of the text is the valid profile, so the added line alone has
                         // to make the rebuild refuse the stored file.
                         writeTextFile(c.profile, validProfile() + "PostUp = touch /x\n", 0600);
                       },
                       {kRevert, kDown, kUnblock},
                       false},
        RebuildFailure{"StoredDnsListInvalid",
                       [](FakeTools&, const ServiceConfig& c) {
                         // Begins with a valid address, so checking the first entry alone would
                         // let it through.
                         writeTextFile(c.dns, "10.8.0.1; rm -rf /", 0600);
                       },
                       {kRevert, kDown, kUnblock},
                       false},
        RebuildFailure{
            "AwgQuickDownFails",
            [](FakeTools& f, const ServiceConfig&) { f.setExitCode("awg-quick-down", 1); },
            {kRevert, kDown, kRevert, kDown},
            true},
        RebuildFailure{"AwgQuickUpFails",
                       [](FakeTools& f, const ServiceConfig&) { f.setExitCode("awg-quick-up", 1); },
                       {kRevert, kDown, kUp, kRevert, kDown, kUnblock},
                       false},
        RebuildFailure{"FirewallMarkUnreadable",
                       [](FakeTools& f, const ServiceConfig&) { f.setExitCode("awg-show", 1); },
                       {kRevert, kDown, kUp, kMark, kRevert, kDown, kUnblock},
                       false},
        RebuildFailure{"Ipv6BlockFails",
                       [](FakeTools& f, const ServiceConfig&) { f.setExitCode("nft-block", 1); },
                       {kRevert, kDown, kUp, kMark, kBlock, kRevert, kDown, kUnblock},
                       false},
        RebuildFailure{
            "DnsServersFail",
            [](FakeTools& f, const ServiceConfig&) { f.setExitCode("resolvectl-dns", 1); },
            {kRevert, kDown, kUp, kMark, kBlock, kDns, kRevert, kDown, kUnblock},
            false},
        RebuildFailure{
            "DnsDomainFails",
            [](FakeTools& f, const ServiceConfig&) { f.setExitCode("resolvectl-domain", 1); },
            {kRevert, kDown, kUp, kMark, kBlock, kDns, kDomain, kRevert, kDown, kUnblock},
            false}),
    [](const auto& info) { return std::string(info.param.name); });

// wg0 is a VPN that was really seen, so the service tries to take its own tunnel down instead of
// rebuilding it, and no `up` is expected. As down fails, the tunnel still runs: the DNS settings
// are put back, the files stay and clients hear nothing. Compare AwgQuickDownFails above, where no
// other VPN is present and the same fault ends in ERROR and a removed marker.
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

TEST_F(ServiceFixture, StartBlocksIpv6RightAfterTheInterfaceComesUp) {
  fakes.setFirewallMarkOutput("0x1f\n");
  ASSERT_EQ(service.StartTunnel(":1.5", "pilot", validProfile(), kValidDns).state, "CONNECTED");
  EXPECT_EQ(changes(),
            spelledOut({kUp, kMark, {"nft", ipv6BlockScript(kTable, kIface, 0x1f)}, kDns, kDomain},
                       config));
  EXPECT_EQ(fakes.ipv6Block(kTable), ipv6BlockScript(kTable, kIface, 0x1f) + "\n");
}

// A start that fails at one step: the children it ran, in order, and its
// reply. Every rollback leaves neither the block nor the profile file.
struct StartFailure {
  const char* name;
  void (*breakIt)(FakeTools&, const ServiceConfig&);
  // The errorName of the reply. In the table, failures up to the block give StartFailed,
  // resolvectl failures DNSFailed, and files that cannot be written Unavailable.
  const char* error;
  Calls changes;
};
void PrintTo(const StartFailure& c, std::ostream* os) {
  *os << c.name;
}

class StartFails : public ServiceFixture, public ::testing::WithParamInterface<StartFailure> {};

// Unlike the rebuild tests this one does not call startTunnel(), so the list covers the start from
// its first `up` and the rollback after it.
TEST_P(StartFails, RollsBackWithTheBlockRemovedBeforeTheProfileFile) {
  GetParam().breakIt(fakes, config);
  const Reply reply = service.StartTunnel(":1.5", "pilot", validProfile(), kValidDns);
  EXPECT_EQ(reply.errorName, GetParam().error);
  EXPECT_EQ(changes(), spelledOut(GetParam().changes, config));
  EXPECT_FALSE(fakes.hasIpv6Block(kTable));
  EXPECT_FALSE(fakes.hasInterface(kIface));
  EXPECT_FALSE(fileExists(config.profile));
}

// Down and unblock end each rollback, even when `up` itself failed and may have left something
// half done. A revert is added only once `resolvectl dns` has succeeded: DnsServers goes straight
// from the failed call to down, while DnsDomain has servers to take back and reverts first. The
// rebuild's teardown differs here, as it reverts in each case.
INSTANTIATE_TEST_SUITE_P(
    Steps, StartFails,
    ::testing::Values(
        StartFailure{"AwgQuickUp",
                     [](FakeTools& f, const ServiceConfig&) { f.setExitCode("awg-quick-up", 1); },
                     "StartFailed",
                     {kUp, kDown, kUnblock}},
        StartFailure{"FirewallMarkUnreadable",
                     [](FakeTools& f, const ServiceConfig&) { f.setExitCode("awg-show", 1); },
                     "StartFailed",
                     {kUp, kMark, kDown, kUnblock}},
        // awg-quick sets a mark for every full tunnel; without one the
        // tunnel's own packets could not be told apart.
        StartFailure{"NoFirewallMark",
                     [](FakeTools& f, const ServiceConfig&) { f.setFirewallMarkOutput("off\n"); },
                     "StartFailed",
                     {kUp, kMark, kDown, kUnblock}},
        StartFailure{"Ipv6Block",
                     [](FakeTools& f, const ServiceConfig&) { f.setExitCode("nft-block", 1); },
                     "StartFailed",
                     {kUp, kMark, kBlock, kDown, kUnblock}},
        StartFailure{"DnsServers",
                     [](FakeTools& f, const ServiceConfig&) { f.setExitCode("resolvectl-dns", 1); },
                     "DNSFailed",
                     {kUp, kMark, kBlock, kDns, kDown, kUnblock}},
        StartFailure{
            "DnsDomain",
            [](FakeTools& f, const ServiceConfig&) { f.setExitCode("resolvectl-domain", 1); },
            "DNSFailed",
            {kUp, kMark, kBlock, kDns, kDomain, kRevert, kDown, kUnblock}},
        StartFailure{
            "DnsStateFile",
            [](FakeTools&, const ServiceConfig& c) { std::filesystem::create_directories(c.dns); },
            "Unavailable",
            {kUp, kMark, kBlock, kDns, kDomain, kRevert, kDown, kUnblock}},
        StartFailure{"Marker",
                     [](FakeTools&, const ServiceConfig& c) {
                       // A directory in the marker's place makes writing the file fail for root
                       // too, which file permissions would not. By then the DNS settings are made,
                       // so the rollback has to undo the whole start.
                       std::filesystem::create_directories(c.marker);
                     },
                     "Unavailable",
                     {kUp, kMark, kBlock, kDns, kDomain, kRevert, kDown, kUnblock}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two faults at once: DNS setup fails, then the rollback's down fails as well. The caller gets the
// first error, and the block and the profile file stay with the interface, as after a failed
// rebuild.
TEST_F(ServiceFixture, StartWhoseRollbackCannotTakeTheInterfaceDownKeepsTheBlock) {
  fakes.setExitCode("resolvectl-dns", 1);
  fakes.setExitCode("awg-quick-down", 1);
  EXPECT_EQ(service.StartTunnel(":1.5", "pilot", validProfile(), kValidDns).errorName, "DNSFailed");
  EXPECT_TRUE(fakes.hasInterface(kIface));
  EXPECT_TRUE(fakes.hasIpv6Block(kTable));
  EXPECT_TRUE(fileExists(config.profile));
}

// The block goes last. Lifted before `down`, it would leave IPv6 open beside a tunnel that is
// still up.
TEST_F(ServiceFixture, StopRemovesTheBlockOnceTheInterfaceIsDown) {
  startTunnel();
  EXPECT_EQ(service.StopTunnel(":1.5", "pilot").state, "DISCONNECTED");
  EXPECT_EQ(changes(), spelledOut({kRevert, kDown, kUnblock}, config));
  EXPECT_FALSE(fakes.hasIpv6Block(kTable));
  EXPECT_FALSE(fileExists(config.profile));
}

// nft must not run at all here, neither to lift the block nor to set it again. The files that stay
// let a later stop find the tunnel and give awg-quick its profile.
TEST_F(ServiceFixture, FailedStopKeepsTheBlockLikeTheMarker) {
  startTunnel();
  fakes.setExitCode("awg-quick-down", 1);
  EXPECT_EQ(service.StopTunnel(":1.5", "pilot").errorName, "StopFailed");
  EXPECT_THAT(fakes.callsOf("nft"), IsEmpty());
  EXPECT_TRUE(fakes.hasIpv6Block(kTable));
  EXPECT_TRUE(tunnelFilesKept());
}

// The stop counts as done once the interface is down, so it replies DISCONNECTED although the
// block remains. The kept profile file is what tells a later call that cleaning up is still due;
// if it were deleted here, the block would stay for good, as nft runs only where a profile file is
// found.
TEST_F(ServiceFixture, BlockThatCannotBeRemovedKeepsTheProfileFileForTheNextCall) {
  startTunnel();
  fakes.setExitCode("nft-unblock", 1);
  EXPECT_EQ(service.StopTunnel(":1.5", "pilot").state, "DISCONNECTED") << "the tunnel is down";
  EXPECT_TRUE(fakes.hasIpv6Block(kTable));
  EXPECT_TRUE(fileExists(config.profile));
  EXPECT_FALSE(fileExists(config.marker));

  std::remove((fakes.stateDir() + "/rc-nft-unblock").c_str());
  // GetState does more than read: it finds the leftover profile file, lifts the block and then
  // removes the file.
  EXPECT_EQ(service.GetState("pilot").state, "DISCONNECTED");
  EXPECT_FALSE(fakes.hasIpv6Block(kTable));
  EXPECT_FALSE(fileExists(config.profile));
}

// The block stands through the gap between down and up, when no tunnel exists, and is then
// replaced by one with the new mark. An unblock anywhere in the list would open IPv6 for that
// moment. 0xca6d differs from the mark used before, so keeping the old script would fail the test.
TEST_F(ServiceFixture, RebuildReappliesTheBlockWithTheNewMarkAndNeverLiftsIt) {
  startTunnel();
  fakes.setFirewallMarkOutput("0xca6d\n");
  service.reconnectAfterRouteChange();
  // Guards the index below. Three signals announce the rebuild and three report its end, so
  // signals[4] is the final one for pilot.
  ASSERT_EQ(signals.size(), 6u);
  EXPECT_EQ(signals[4], (Signal{"pilot", "CONNECTED"}));
  EXPECT_EQ(changes(), spelledOut({kRevert,
                                   kDown,
                                   kUp,
                                   kMark,
                                   {"nft", ipv6BlockScript(kTable, kIface, 0xca6d)},
                                   kDns,
                                   kDomain},
                                  config));
  EXPECT_EQ(fakes.ipv6Block(kTable), ipv6BlockScript(kTable, kIface, 0xca6d) + "\n");
}

// What a crashed service of this or another environment left, and the one
// call that finds it: the block goes exactly where a profile file goes, and
// nowhere else is nft run.
struct Leftover {
  const char* name;
  // Sets up what the crash left; `look` then makes the single service call under test.
  void (*leave)(FakeTools&, const ServiceConfig&);
  void (*look)(VpnService&);
  // An empty list is an expectation too: nft must not have been run at all.
  std::vector<const char*> unblocked;  // tables, in order
  std::vector<const char*> kept;       // tables still set afterwards
};
void PrintTo(const Leftover& c, std::ostream* os) {
  *os << c.name;
}

class LeftoverBlock : public ServiceFixture, public ::testing::WithParamInterface<Leftover> {};

// Checks both sides: the nft calls have to match exactly, and the fake tables must be gone or
// still set accordingly.
TEST_P(LeftoverBlock, GoesOnlyWithAProfileFileFound) {
  GetParam().leave(fakes, config);
  GetParam().look(service);
  Calls unblocked;
  for (const char* table : GetParam().unblocked) {
    // callsOf() leaves out the tool name, so the script is the only word here, while kUnblock has
    // "nft" before it.
    unblocked.push_back({ipv6UnblockScript(table)});
  }
  EXPECT_EQ(fakes.callsOf("nft"), unblocked);
  for (const char* table : GetParam().kept) {
    EXPECT_TRUE(fakes.hasIpv6Block(table)) << table;
  }
  for (const char* table : GetParam().unblocked) {
    EXPECT_FALSE(fakes.hasIpv6Block(table)) << table;
  }
}

// The files, interface and block a tunnel of `env` leaves, with or without
// the marker naming it.
void leaveTunnel(FakeTools& f, const ServiceConfig& c, const std::string& env, bool up,
                 bool marker) {
  // File paths, table and interface are derived from `env`, so the same helper can leave a tunnel
  // of this service's environment or of a neighbour in the same runtime directory.
  const TunnelFiles files = tunnelFilesFor(env, c.runtimeDir);
  writeTextFile(files.profile, validProfile(), 0600);
  writeTextFile(files.dns, kValidDns, 0600);
  f.addIpv6Block(ipv6BlockTableFor(env));
  if (up) {
    f.addInterface(interfaceNameFor(env));
  }
  if (marker) {
    // There is one marker path for all environments; its content says whose tunnel it is, so
    // writing it replaces an earlier owner.
    writeTextFile(c.marker, env + "\n", 0600);
  }
}

// These wrappers give each service call the signature of Leftover::look. Replies are dropped, as
// the test judges by what is left afterwards.
void getState(VpnService& s) {
  (void)s.GetState("pilot");
}
void stopTunnel(VpnService& s) {
  (void)s.StopTunnel(":1.5", "pilot");
}
void recover(VpnService& s) {
  s.recoverAtStartup();
}

// Interface and marker together decide the outcome. For pilot, an interface with a marker is a
// running tunnel and keeps its block, while an interface without one is an interrupted start and
// is taken down. For local, a marker without an interface leads this service to the stale files
// and it lifts that table; with no marker nothing points there, so the neighbour's block stays.
INSTANTIATE_TEST_SUITE_P(
    Crashes, LeftoverBlock,
    ::testing::Values(
        Leftover{"NothingLeftGetState", [](FakeTools&, const ServiceConfig&) {}, getState, {}, {}},
        Leftover{"NothingLeftStartup", [](FakeTools&, const ServiceConfig&) {}, recover, {}, {}},
        Leftover{
            "OwnFilesGetState",
            [](FakeTools& f, const ServiceConfig& c) { leaveTunnel(f, c, "pilot", false, true); },
            getState,
            {kTable},
            {}},
        Leftover{
            "OwnFilesStopTunnel",
            [](FakeTools& f, const ServiceConfig& c) { leaveTunnel(f, c, "pilot", false, false); },
            stopTunnel,
            {kTable},
            {}},
        Leftover{
            "OwnFilesStartup",
            [](FakeTools& f, const ServiceConfig& c) { leaveTunnel(f, c, "pilot", false, false); },
            recover,
            {kTable},
            {}},
        // Killed between awg-quick up and the marker: taken down, then unblocked.
        Leftover{
            "InterruptedStartStartup",
            [](FakeTools& f, const ServiceConfig& c) { leaveTunnel(f, c, "pilot", true, false); },
            recover,
            {kTable},
            {}},
        Leftover{
            "RunningTunnelStartup",
            [](FakeTools& f, const ServiceConfig& c) { leaveTunnel(f, c, "pilot", true, true); },
            recover,
            {},
            {kTable}},
        Leftover{
            "RunningTunnelGetState",
            [](FakeTools& f, const ServiceConfig& c) { leaveTunnel(f, c, "pilot", true, true); },
            getState,
            {},
            {kTable}},
        // No profile file: nothing says the table is ours, nft is not run.
        Leftover{"BlockWithoutProfileFile",
                 [](FakeTools& f, const ServiceConfig&) { f.addIpv6Block(kTable); },
                 getState,
                 {},
                 {kTable}},
        Leftover{
            "StaleMarkerOfAnotherEnvironment",
            [](FakeTools& f, const ServiceConfig& c) { leaveTunnel(f, c, "local", false, true); },
            getState,
            {kLocalTable},
            {}},
        Leftover{
            "RunningTunnelOfAnotherEnvironment",
            [](FakeTools& f, const ServiceConfig& c) { leaveTunnel(f, c, "local", true, true); },
            stopTunnel,
            {},
            {kLocalTable}},
        Leftover{
            "AnotherEnvironmentsFilesWithoutItsMarker",
            [](FakeTools& f, const ServiceConfig& c) { leaveTunnel(f, c, "local", false, false); },
            stopTunnel,
            {},
            {kLocalTable}}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused close must leave no trace: the stop that follows still works as on a service that was
// never asked to close.
TEST_F(ServiceFixture, CloseIfIdleKeepsARunningTunnelAndTheServiceOpen) {
  startTunnel();
  EXPECT_FALSE(service.closeIfIdle());
  EXPECT_TRUE(tunnelFilesKept());
  EXPECT_THAT(changes(), IsEmpty());
  EXPECT_EQ(service.StopTunnel(":1.5", "pilot").state, "DISCONNECTED");
  EXPECT_FALSE(fakes.hasInterface(kIface));
}

// What runs beside a service with no tunnel of its own.
struct IdleCase {
  const char* name;
  void (*leave)(FakeTools&, const ServiceConfig&);
};
void PrintTo(const IdleCase& c, std::ostream* os) {
  *os << c.name;
}

class IdleService : public ServiceFixture, public ::testing::WithParamInterface<IdleCase> {};

// Closing is final for this service object and invisible to its neighbours. Later calls are
// refused with Unavailable and run no tool that changes anything, and no signal goes out.
TEST_P(IdleService, ClosesForGoodAndLeavesEverythingAsItWas) {
  GetParam().leave(fakes, config);
  // An empty string stands for a missing marker, so the comparison at the end covers both a marker
  // that was altered and one that appeared.
  const std::string marker = fileExists(config.marker) ? readTextFile(config.marker) : "";
  EXPECT_TRUE(service.closeIfIdle());
  EXPECT_EQ(service.StartTunnel(":1.5", "pilot", validProfile(), kValidDns).errorName,
            "Unavailable");
  EXPECT_EQ(service.GetState("pilot").errorName, "Unavailable");
  // True goes only to the call that did the closing; asking again gives false, just like a service
  // that is still busy.
  EXPECT_FALSE(service.closeIfIdle()) << "closed once";
  EXPECT_THAT(changes(), IsEmpty());
  EXPECT_THAT(signals, IsEmpty());
  EXPECT_EQ(fileExists(config.marker) ? readTextFile(config.marker) : "", marker);
}

// A neighbour's running tunnel does not keep this service open, since idle refers to its own
// environment alone.
INSTANTIATE_TEST_SUITE_P(Neighbours, IdleService,
                         ::testing::Values(IdleCase{"NothingRunning",
                                                    [](FakeTools&, const ServiceConfig&) {}},
                                           IdleCase{"AnotherEnvironmentsTunnel",
                                                    [](FakeTools& f, const ServiceConfig& c) {
                                                      leaveTunnel(f, c, "local", true, true);
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceFixture, ACallGivesItsPlaceAtTheGateBackOncePolkitAnswered) {
  constexpr uid_t kUser = 1000;
  CallerGate gate;
  // The test owns the admission and lends the service a plain pointer, so it has to live until
  // StartTunnel returns.
  auto admission = gate.enter(":1.5");
  ASSERT_TRUE(admission && gate.bindUser(*admission, kUser));
  // The tunnel work is done under the locks, long after polkit answered:
  // the caller and its uid are free for their next call by then.
  bool freeDuringTheStart = false;
  // The hook runs inside StartTunnel, once the profile file is written, and so after authorization
  // but before the start is finished. It refers to locals of this test and must not be called
  // after the test returns.
  service.setStepHook([&](std::string_view step) {
    if (step == "start:profile-written") {
      // Enters again as the same caller and uid. The flag stays false if either is refused, and
      // also if the step is never reached, so the check at the end proves that the hook ran too.
      auto next = gate.enter(":1.5");
      freeDuringTheStart = next && gate.bindUser(*next, kUser);
    }
  });
  EXPECT_EQ(service.StartTunnel(":1.5", "pilot", validProfile(), kValidDns, admission.get()).state,
            "CONNECTED");
  EXPECT_TRUE(freeDuringTheStart);
}

TEST_F(ServiceFixture, CallsOfACallerWhoLeftNeverAskPolkitAndChangeNothing) {
  startTunnel();
  CallerGate gate;
  // Enters the gate and leaves again before the service sees the admission. The returned temporary
  // lives to the end of the full expression, so the pointer from get() stays valid during the call
  // it is passed to.
  const auto departed = [&gate] {
    auto admission = gate.enter(":1.5");
    gate.callerLeft(":1.5");
    return admission;
  };
  EXPECT_FALSE(service.Authorize(":1.5", departed().get()));
  EXPECT_EQ(service.StopTunnel(":1.5", "pilot", departed().get()).errorName, "PermissionDenied");
  EXPECT_EQ(
      service.StartTunnel(":1.5", "pilot", validProfile(), kValidDns, departed().get()).errorName,
      "PermissionDenied");
  // Uses calls() and not changes(), because the latter filters out pkcheck and `ip`: a caller who
  // has left must not cause even a polkit question.
  EXPECT_THAT(fakes.calls(), IsEmpty());
  EXPECT_TRUE(tunnelFilesKept());
  EXPECT_TRUE(fakes.hasInterface(kIface));
  EXPECT_THAT(signals, IsEmpty());
}

}  // namespace
}  // namespace tarnivex::vpnd
