// StartTunnel and StopTunnel on the real binary: the happy path with its
// files, children and signals, every rollback, and the refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>

#include "vpnd_harness.h"

namespace tarnivex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using Calls = std::vector<std::vector<std::string>>;
using Signal = std::pair<std::string, std::string>;

// Calls StartTunnel and StopTunnel over the bus on services run by VpndHarness, whose fake tools
// record arguments, environment and effects. A test prepares files, interfaces or tool exit codes,
// makes a call, then checks the reply, the signals, the runtime files and the recorded tool calls.
// A start writes the profile, runs awg-quick, blocks IPv6, sets DNS and then stores the DNS list
// and the marker; the rollback table fails these steps one by one. Obstacles and exit codes must
// be set before the call they are meant for.
constexpr char kPilot[] = "com.tarnivex.ClientVpn.pilot";
constexpr char kIface[] = "tarnivex-pilot0";
constexpr char kTable[] = "tarnivex_pilot";
// Must stay equal to the key inside validProfile(), or the check that the log does not contain it
// would prove nothing.
constexpr char kPrivateKey[] = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";

std::string errorName(const char* shortName) {
  return std::string("com.tarnivex.ClientVpn1.Error.") + shortName;
}

// The environment argument and the bus name are separate, so a test can ask the pilot service for
// another environment.
CallResult start(VpndHarness& h, const std::string& env = "pilot",
                 const std::string& profile = validProfile(), const std::string& dns = kValidDns,
                 const std::string& busName = kPilot) {
  return h.client().call(busName, "StartTunnel",
                         g_variant_new("(sss)", env.c_str(), profile.c_str(), dns.c_str()));
}

// The call goes to the pilot service whatever environment is named.
CallResult stop(VpndHarness& h, const std::string& env = "pilot") {
  return h.client().call(kPilot, "StopTunnel", g_variant_new("(s)", env.c_str()));
}

TEST(StartTunnel, BringsTheTunnelUpWithFilesChildrenAndSignalsBeforeTheReply) {
  VpndHarness h;
  h.startService("pilot");
  const std::string profilePath = h.runtimeFile("tarnivex-pilot0.conf");

  const auto reply = start(h);
  ASSERT_TRUE(reply.ok) << reply.errorName << " " << reply.message;
  EXPECT_EQ(reply.value, "CONNECTED");

  // Signals first, then the reply, on the same connection.
  const auto events = h.client().events();
  // Three signals, one for each environment, and the reply make four. The reply being at index 3
  // proves that no signal came after it.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].kind, BusEvent::kReply);
  EXPECT_EQ(events[3].replySerial, reply.serial);
  // A tunnel in one environment makes the other two BUSY, and the pilot service announces all
  // three.
  EXPECT_THAT(h.client().signals(),
              ElementsAre(Signal{"local", "BUSY"}, Signal{"pilot", "CONNECTED"},
                          Signal{"production", "BUSY"}));

  EXPECT_EQ(fileMode(h.runtimeDir()), 0700);
  EXPECT_EQ(readTextFile(profilePath), validProfile());
  EXPECT_EQ(fileMode(profilePath), 0600);
  EXPECT_EQ(readTextFile(h.runtimeFile("pilot-dns")), kValidDns);
  EXPECT_EQ(fileMode(h.runtimeFile("pilot-dns")), 0600);
  EXPECT_EQ(readTextFile(h.runtimeFile("active-environment")), "pilot\n");
  EXPECT_EQ(fileMode(h.runtimeFile("active-environment")), 0600);
  EXPECT_EQ(fileMode(h.runtimeFile("coordinator.lock")), 0600);
  // Recorded while awg-quick ran: the profile was already complete and closed to others when the
  // tool read it, not merely by the end of the start.
  EXPECT_EQ(h.tools().profileSeenByAwgQuick(), validProfile());
  EXPECT_EQ(h.tools().profileModeSeenByAwgQuick(), 0600);

  // The caller's unique bus name is handed to pkcheck, so polkit judges the calling process and
  // not the service.
  EXPECT_EQ(h.tools().callsOf("pkcheck"),
            (Calls{{"--action-id", "com.tarnivex.client.pilot.start-vpn", "--system-bus-name",
                    h.client().uniqueName(), "--allow-user-interaction"}}));
  EXPECT_EQ(h.tools().callsOf("awg-quick"), (Calls{{"up", profilePath}}));
  // The firewall mark is read for the IPv6 block; when this call fails, the start fails in its
  // ipv6-block step.
  EXPECT_EQ(h.tools().callsOf("awg"), (Calls{{"show", kIface, "fwmark"}}));
  EXPECT_TRUE(h.tools().hasIpv6Block(kTable));
  EXPECT_EQ(h.tools().callsOf("resolvectl"),
            (Calls{{"dns", kIface, "10.8.0.1", "1.1.1.1"}, {"domain", kIface, "~."}}));
  // The matcher is exact, so a variable inherited from the service's own environment would fail
  // it. The environment's own bin directory comes first in PATH, so its tools win over system ones
  // of the same name.
  EXPECT_THAT(
      h.tools().environmentOf("awg-quick"),
      UnorderedElementsAre(
          "PATH=" + h.tools().toolsRoot() + "/pilot/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C",
          "WG_QUICK_USERSPACE_IMPLEMENTATION=" + h.tools().toolsRoot() +
              "/pilot/bin/amneziawg-go"));
  for (const char* tool : {"resolvectl", "nft", "awg"}) {
    EXPECT_THAT(h.tools().environmentOf(tool),
                UnorderedElementsAre("PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"))
        << tool;
  }

  // Repeating the start while the tunnel is up is no error.
  EXPECT_EQ(start(h).value, "CONNECTED");
  EXPECT_EQ(h.client().call(kPilot, "GetState", g_variant_new("(s)", "pilot")).value, "CONNECTED");
  // A successful start logs nothing at all.
  EXPECT_THAT(h.stderrOf("pilot"), IsEmpty());
}

TEST(StartTunnel, AlreadyUpAnswersConnectedAndKeepsTheRunningProfile) {
  VpndHarness h;
  h.startService("pilot");
  ASSERT_TRUE(start(h).ok);
  // Dropped so that the later check sees signals of the second start alone.
  h.client().clearEvents();
  std::string other = validProfile();
  // Still a valid profile, so the second start is not refused for its content, yet different
  // enough to show if it had been written.
  other.replace(other.find("Jc = 4"), 6, "Jc = 5");
  const auto again = start(h, "pilot", other);
  EXPECT_EQ(again.value, "CONNECTED");
  EXPECT_EQ(readTextFile(h.runtimeFile("tarnivex-pilot0.conf")), validProfile());
  // The single call is the "up" of the first start.
  EXPECT_EQ(h.tools().callsOf("awg-quick").size(), 1u);
  EXPECT_THAT(h.client().signals(), IsEmpty());
}

TEST(StartTunnel, RewritesAProfileFileLeftBehindByACrash) {
  VpndHarness h;
  h.startService("pilot");
  // The loose mode matters as much as the text: writing into the existing file would keep 0644.
  writeTextFile(h.runtimeFile("tarnivex-pilot0.conf"), "stale", 0644);
  ASSERT_TRUE(start(h).ok);
  EXPECT_EQ(readTextFile(h.runtimeFile("tarnivex-pilot0.conf")), validProfile());
  EXPECT_EQ(fileMode(h.runtimeFile("tarnivex-pilot0.conf")), 0600);
}

TEST(StartTunnel, ReplacesASymlinkAtTheProfilePathInsteadOfWritingThroughIt) {
  VpndHarness h;
  h.startService("pilot");
  // The target lies in the same directory and has its own content and mode, so a write through the
  // link would show in the text.
  const std::string target = h.runtimeFile("elsewhere");
  writeTextFile(target, "untouched", 0644);
  std::filesystem::create_symlink(target, h.runtimeFile("tarnivex-pilot0.conf"));
  ASSERT_TRUE(start(h).ok);
  EXPECT_EQ(readTextFile(target), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(h.runtimeFile("tarnivex-pilot0.conf")));
}

std::string truncatedProfile() {
  // A section header alone: no key, no address and no peer.
  return "[Interface]\n";
}

// Stripped as white space, this would still be a peer header; awg-quick
// reads it as a line inside [Interface].
std::string noBreakSpaceBeforePeer() {
  std::string profile = validProfile();
  return profile.insert(profile.find("[Peer]"), "\u00A0");
}

struct Refusal {
  const char* name;
  const char* env;
  bool pkcheckRefuses;
  // A function rather than a string, so each case builds its profile when it runs; validProfile
  // fits directly.
  std::string (*profile)();
  const char* error;
  const char* message;
};

void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.name;
}

class StartTunnelRefusal : public ::testing::TestWithParam<Refusal> {};

// Each refusal has to come before the profile is written and before awg-quick runs, so no case
// needs a rollback. An absent profile also means that no private key was left on disk.
TEST_P(StartTunnelRefusal, ChangesNothing) {
  const Refusal& c = GetParam();
  VpndHarness h;
  h.startService("pilot");
  if (c.pkcheckRefuses) {
    h.tools().setExitCode("pkcheck", 1);
  }
  const auto reply = start(h, c.env, c.profile());
  EXPECT_EQ(reply.errorName, errorName(c.error));
  EXPECT_EQ(reply.message, c.message);
  EXPECT_FALSE(fileExists(h.runtimeFile("tarnivex-pilot0.conf")));
  EXPECT_THAT(h.tools().callsOf("awg-quick"), IsEmpty());
  EXPECT_THAT(h.client().signals(), IsEmpty());
}

// "staging" is no environment at all, while "local" is a real one that this service does not
// serve; both give InvalidArgument but with different messages. The remaining cases name the right
// environment and fail at authorisation or at the profile.
INSTANTIATE_TEST_SUITE_P(
    Checks, StartTunnelRefusal,
    ::testing::Values(Refusal{"InvalidEnvironment", "staging", false, validProfile,
                              "InvalidArgument", "El entorno de Tarnivex no es válido."},
                      Refusal{"OtherEnvironment", "local", false, validProfile, "InvalidArgument",
                              "La app no corresponde a este entorno VPN."},
                      Refusal{"NotAuthorized", "pilot", true, validProfile, "PermissionDenied",
                              "El sistema no autorizó iniciar la VPN."},
                      Refusal{"InvalidProfile", "pilot", false, truncatedProfile, "InvalidProfile",
                              "El perfil VPN local no es válido."},
                      Refusal{"NonAsciiWhiteSpace", "pilot", false, noBreakSpaceBeforePeer,
                              "InvalidProfile", "El perfil VPN local no es válido."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartTunnel, InvalidDnsListIsAnInvalidProfile) {
  VpndHarness h;
  h.startService("pilot");
  // The blank after the comma makes the list invalid; kValidDns is written without one.
  const auto reply = start(h, "pilot", validProfile(), "1.1.1.1, 8.8.8.8");
  EXPECT_EQ(reply.errorName, errorName("InvalidProfile"));
}

TEST(StartTunnel, OwnInterfaceWithoutMarkerIsAnotherVpn) {
  VpndHarness h;
  h.startService("pilot");
  // The interface bears our name, but without a marker the start does not take it for its own
  // tunnel and leaves it alone.
  h.tools().addInterface(kIface);
  const auto reply = start(h);
  EXPECT_EQ(reply.errorName, errorName("Busy"));
  EXPECT_EQ(reply.message, "Hay otra VPN activa en este equipo.");
  EXPECT_THAT(h.tools().callsOf("awg-quick"), IsEmpty());
}

TEST(StartTunnel, OtherVpnRefusesTheStartAndTearsDownAnOwnTunnel) {
  VpndHarness h;
  h.startService("pilot");
  // Marker and interface say that our tunnel is up, so the start reaches the conflict with a
  // tunnel of its own to take down.
  h.pretendTunnelUp("pilot", kIface);
  h.tools().addOtherVpnWithDefaultRoute("wg0");
  const auto reply = start(h);
  EXPECT_EQ(reply.errorName, errorName("Busy"));
  EXPECT_EQ(reply.message, "Desconecta la otra VPN antes de iniciar Tarnivex.");
  // The call was a start, yet "down" is the one awg-quick operation that ran.
  EXPECT_EQ(h.tools().callsOf("awg-quick"),
            (Calls{{"down", h.runtimeFile("tarnivex-pilot0.conf")}}));
  EXPECT_FALSE(fileExists(h.runtimeFile("active-environment")));
  // With our tunnel gone and a foreign one holding the default route, pilot is as busy as the
  // other two.
  EXPECT_THAT(h.client().signals(), ElementsAre(Signal{"local", "BUSY"}, Signal{"pilot", "BUSY"},
                                                Signal{"production", "BUSY"}));
}

TEST(StartTunnel, FailedLinkListingCountsAsAnotherVpn) {
  VpndHarness h;
  h.startService("pilot");
  // A listing that fails cannot rule out another VPN, so the start is refused with the same
  // message as for a real one.
  h.tools().setExitCode("ip-links", 1);
  const auto reply = start(h);
  EXPECT_EQ(reply.errorName, errorName("Busy"));
  EXPECT_EQ(reply.message, "Desconecta la otra VPN antes de iniciar Tarnivex.");
}

TEST(StartTunnel, UnusableRuntimeDirectoryMeansTheLockIsUnavailable) {
  VpndHarness h;
  h.startService("pilot");
  // A regular file where the directory belongs, so the lock file cannot be created beneath it.
  writeTextFile(h.runtimeDir(), "not a directory");
  const auto reply = start(h);
  EXPECT_EQ(reply.errorName, errorName("Unavailable"));
  EXPECT_EQ(reply.message, "No se pudo bloquear el estado VPN.");
}

// A failing step and what the start must have undone by the time it answers.
struct Rollback {
  const char* name;
  const char* failingKey;   // fake tool answer that fails; nullptr when a path is blocked
  const char* blockedFile;  // runtime file replaced by a directory so it cannot be written
  const char* error;
  const char* message;
  Calls resolvectlAfterUp;  // resolvectl calls, in order
  int awgDownRuns;
  const char* loggedStep;  // nullptr: nothing logged
};

void PrintTo(const Rollback& c, std::ostream* os) {
  *os << c.name;
}

class StartTunnelRollback : public ::testing::TestWithParam<Rollback> {};

// Checks the answer, the undone steps, the files and the log, then removes the cause and starts
// again. The second start would expose leftovers that the single checks do not look for.
TEST_P(StartTunnelRollback, UndoesExactlyWhatWasDone) {
  const Rollback& c = GetParam();
  VpndHarness h;
  h.startService("pilot");
  if (c.failingKey) {
    h.tools().setExitCode(c.failingKey, 1);
  }
  if (c.blockedFile) {
    // A directory in place of the file blocks the write for root too, which a permission bit would
    // not do.
    std::filesystem::create_directories(h.runtimeFile(c.blockedFile));
  }

  const auto reply = start(h);
  EXPECT_EQ(reply.errorName, errorName(c.error));
  EXPECT_EQ(reply.message, c.message);

  // The complete history is compared, so a revert that was not needed fails the test just like a
  // missing one.
  EXPECT_EQ(h.tools().callsOf("resolvectl"), c.resolvectlAfterUp);
  const auto awg = h.tools().callsOf("awg-quick");
  // Counts "down" alone, since "up" is recorded under the same tool name even when it fails.
  EXPECT_EQ(std::count_if(awg.begin(), awg.end(), [](auto& a) { return a[0] == "down"; }),
            c.awgDownRuns);
  EXPECT_FALSE(h.tools().hasInterface(kIface));
  EXPECT_FALSE(h.tools().hasIpv6Block(kTable));
  // In that one case the blocking directory itself still occupies the profile's path.
  if (std::string(c.blockedFile ? c.blockedFile : "") != "tarnivex-pilot0.conf") {
    EXPECT_FALSE(fileExists(h.runtimeFile("tarnivex-pilot0.conf")));
  }
  // With a blocked file one of these paths is the obstacle itself. That a blocked marker still has
  // the DNS list removed is checked in a test of its own below.
  if (!c.blockedFile) {
    EXPECT_FALSE(fileExists(h.runtimeFile("pilot-dns")));
    EXPECT_FALSE(fileExists(h.runtimeFile("active-environment")));
  }
  EXPECT_THAT(h.client().signals(), IsEmpty());

  // Failing tools are logged with the step's name and exit status; a runtime file that cannot be
  // written leaves this log empty.
  const std::string log = h.stderrOf("pilot");
  if (c.loggedStep) {
    EXPECT_THAT(log, HasSubstr("msg=\"VPN start step failed\" step=" + std::string(c.loggedStep) +
                               " error=\"exit status 1\""));
  } else {
    EXPECT_THAT(log, IsEmpty());
  }
  EXPECT_THAT(log, Not(HasSubstr(kPrivateKey)));

  // Nothing is left that would keep a later start from succeeding.
  std::filesystem::remove_all(h.runtimeFile(c.blockedFile ? c.blockedFile : "none"));
  // Deletes the fake tool's stored exit code so that it succeeds again. For cases without a
  // failing tool the name is rc-none, and a failed remove is ignored.
  std::remove((h.tools().stateDir() + "/rc-" + (c.failingKey ? c.failingKey : "none")).c_str());
  EXPECT_EQ(start(h).value, "CONNECTED");
}

const std::vector<std::string> kDnsCall = {"dns", kIface, "10.8.0.1", "1.1.1.1"};
const std::vector<std::string> kDomainCall = {"domain", kIface, "~."};
const std::vector<std::string> kRevertCall = {"revert", kIface};

// The expected cleanup grows with the progress made. A profile that cannot be written needs no
// "down", but a failed "up" does, since it may have got partway. If setting the DNS servers fails
// there is nothing to revert; from the domain step on, the servers are set and a revert follows.
// The FirewallMark and Ipv6Block cases share one logged step because the mark is read as part of
// the block.
INSTANTIATE_TEST_SUITE_P(Steps, StartTunnelRollback,
                         ::testing::Values(Rollback{"ProfileFile",
                                                    nullptr,
                                                    "tarnivex-pilot0.conf",
                                                    "Unavailable",
                                                    "No se pudo preparar el túnel VPN.",
                                                    {},
                                                    0,
                                                    nullptr},
                                           Rollback{"AwgQuickUp",
                                                    "awg-quick-up",
                                                    nullptr,
                                                    "StartFailed",
                                                    "No se pudo iniciar el túnel VPN.",
                                                    {},
                                                    1,
                                                    "awg-quick-up"},
                                           Rollback{"FirewallMark",
                                                    "awg-show",
                                                    nullptr,
                                                    "StartFailed",
                                                    "No se pudo iniciar el túnel VPN.",
                                                    {},
                                                    1,
                                                    "ipv6-block"},
                                           Rollback{"Ipv6Block",
                                                    "nft-block",
                                                    nullptr,
                                                    "StartFailed",
                                                    "No se pudo iniciar el túnel VPN.",
                                                    {},
                                                    1,
                                                    "ipv6-block"},
                                           Rollback{"DnsServers",
                                                    "resolvectl-dns",
                                                    nullptr,
                                                    "DNSFailed",
                                                    "No se pudo configurar el DNS del túnel VPN.",
                                                    {kDnsCall},
                                                    1,
                                                    "dns-servers"},
                                           Rollback{"DnsDomain",
                                                    "resolvectl-domain",
                                                    nullptr,
                                                    "DNSFailed",
                                                    "No se pudo configurar el DNS del túnel VPN.",
                                                    {kDnsCall, kDomainCall, kRevertCall},
                                                    1,
                                                    "dns-domain"},
                                           Rollback{"DnsStateFile",
                                                    nullptr,
                                                    "pilot-dns",
                                                    "Unavailable",
                                                    "No se pudo completar el inicio de la VPN.",
                                                    {kDnsCall, kDomainCall, kRevertCall},
                                                    1,
                                                    nullptr},
                                           Rollback{"Marker",
                                                    nullptr,
                                                    "active-environment",
                                                    "Unavailable",
                                                    "No se pudo completar el inicio de la VPN.",
                                                    {kDnsCall, kDomainCall, kRevertCall},
                                                    1,
                                                    nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartTunnel, FailedMarkerWriteAlsoRemovesTheDnsStateFile) {
  VpndHarness h;
  h.startService("pilot");
  // The marker is written after the DNS list, so by the time this fails, both the list and the
  // profile exist and must be removed.
  std::filesystem::create_directories(h.runtimeFile("active-environment"));
  EXPECT_EQ(start(h).errorName, errorName("Unavailable"));
  EXPECT_FALSE(fileExists(h.runtimeFile("pilot-dns")));
  EXPECT_FALSE(fileExists(h.runtimeFile("tarnivex-pilot0.conf")));
}

TEST(StopTunnel, TearsDownTheOwnTunnelAndSignalsDisconnectedToAll) {
  VpndHarness h;
  h.startService("pilot");
  ASSERT_TRUE(start(h).ok);
  h.client().clearEvents();

  const auto reply = stop(h);
  EXPECT_EQ(reply.value, "DISCONNECTED");
  // Index 1 is the value after --action-id: stopping is authorised by its own polkit action,
  // separate from starting.
  EXPECT_EQ(h.tools().callsOf("pkcheck").back()[1], "com.tarnivex.client.pilot.stop-vpn");
  // The DNS settings are reverted as well as the interface removed.
  EXPECT_EQ(h.tools().callsOf("resolvectl").back(), kRevertCall);
  EXPECT_EQ(h.tools().callsOf("awg-quick").back(),
            (std::vector<std::string>{"down", h.runtimeFile("tarnivex-pilot0.conf")}));
  EXPECT_FALSE(h.tools().hasInterface(kIface));
  EXPECT_FALSE(h.tools().hasIpv6Block(kTable));
  for (const char* file : {"tarnivex-pilot0.conf", "pilot-dns", "active-environment"}) {
    EXPECT_FALSE(fileExists(h.runtimeFile(file))) << file;
  }
  const auto events = h.client().events();
  // The same order as for a start: three signals first, then the reply.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].replySerial, reply.serial);
  // The other environments go from BUSY to DISCONNECTED, because nothing stands in their way now.
  EXPECT_THAT(h.client().signals(),
              ElementsAre(Signal{"local", "DISCONNECTED"}, Signal{"pilot", "DISCONNECTED"},
                          Signal{"production", "DISCONNECTED"}));
}

TEST(StopTunnel, OwnInterfaceWithoutMarkerIsTornDown) {
  VpndHarness h;
  h.startService("pilot");
  // The opposite of a start, which answers Busy here: a stop takes an interface of our name as its
  // own even without a marker and removes it.
  h.tools().addInterface(kIface);
  EXPECT_EQ(stop(h).value, "DISCONNECTED");
  EXPECT_FALSE(h.tools().hasInterface(kIface));
  EXPECT_EQ(h.client().signals().size(), 3u);
}

struct NothingToStop {
  const char* name;
  // The environment whose tunnel is pretended to be up; nullptr means that none is.
  const char* marker;
  const char* argument;
};

void PrintTo(const NothingToStop& c, std::ostream* os) {
  *os << c.name;
}

class StopTunnelNothingToStop : public ::testing::TestWithParam<NothingToStop> {};

// The service must leave a tunnel of another environment entirely alone, marker and IPv6 block
// included, and still answer with success.
TEST_P(StopTunnelNothingToStop, AnswersDisconnectedWithoutChangeOrSignal) {
  const NothingToStop& c = GetParam();
  VpndHarness h;
  h.startService("pilot");
  if (c.marker) {
    // The name built here matches the real interface for local and pilot. Production's interface
    // is tarnivex-prod0, so a case with that marker would need another way to form the name.
    h.pretendTunnelUp(c.marker, "tarnivex-" + std::string(c.marker) + "0");
  }
  EXPECT_EQ(stop(h, c.argument).value, "DISCONNECTED");
  EXPECT_THAT(h.tools().callsOf("awg-quick"), IsEmpty());
  EXPECT_THAT(h.tools().callsOf("resolvectl"), IsEmpty());
  EXPECT_THAT(h.tools().callsOf("nft"), IsEmpty());
  EXPECT_THAT(h.client().signals(), IsEmpty());
  if (c.marker) {
    EXPECT_EQ(readTextFile(h.runtimeFile("active-environment")), std::string(c.marker) + "\n");
    EXPECT_TRUE(h.tools().hasIpv6Block("tarnivex_" + std::string(c.marker)));
  }
}

// The last two cases differ in the argument alone: naming "local" to the pilot service gives the
// caller no power over the local tunnel.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopTunnelNothingToStop,
    ::testing::Values(NothingToStop{"NothingUp", nullptr, "pilot"},
                      NothingToStop{"OtherEnvironmentsTunnel", "local", "pilot"},
                      // Another environment's marker is that service's to remove.
                      NothingToStop{"OtherEnvironmentsTunnelNamedByCaller", "local", "local"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StopTunnel, SecondStopChangesNothing) {
  VpndHarness h;
  h.startService("pilot");
  ASSERT_TRUE(start(h).ok);
  ASSERT_EQ(stop(h).value, "DISCONNECTED");
  h.client().clearEvents();
  // Marks where the second stop begins in the log of commands, as the first start and stop have
  // filled it already.
  const size_t callsBefore = h.commandsRun().size();
  EXPECT_EQ(stop(h).value, "DISCONNECTED");
  EXPECT_THAT(h.client().signals(), IsEmpty());
  const auto calls = h.commandsRun();
  // Read-only queries may still run, since the service has to find out that nothing is up; the
  // tools that change something may not.
  for (size_t i = callsBefore; i < calls.size(); ++i) {
    EXPECT_NE(calls[i][0], "awg-quick");
    EXPECT_NE(calls[i][0], "resolvectl");
    EXPECT_NE(calls[i][0], "nft");
  }
}

TEST(StopTunnel, FailedTearDownKeepsFilesAndMarker) {
  VpndHarness h;
  h.startService("pilot");
  ASSERT_TRUE(start(h).ok);
  h.client().clearEvents();
  // Set after the start, so that the tunnel is really up and only the teardown fails.
  h.tools().setExitCode("awg-quick-down", 1);
  const auto reply = stop(h);
  EXPECT_EQ(reply.errorName, errorName("StopFailed"));
  EXPECT_EQ(reply.message, "No se pudo detener el túnel VPN.");
  // Marker, profile and DNS list must survive, because a later stop needs them to recognise the
  // tunnel and take it down.
  EXPECT_EQ(readTextFile(h.runtimeFile("active-environment")), "pilot\n");
  EXPECT_TRUE(fileExists(h.runtimeFile("tarnivex-pilot0.conf")));
  EXPECT_TRUE(fileExists(h.runtimeFile("pilot-dns")));
  EXPECT_TRUE(h.tools().hasIpv6Block(kTable)) << "the tunnel may still carry IPv4";
  EXPECT_THAT(h.client().signals(), IsEmpty());
  // The state follows the tunnel that is still there, not the attempt to stop it.
  EXPECT_EQ(h.client().call(kPilot, "GetState", g_variant_new("(s)", "pilot")).value, "CONNECTED");
  // The tunnel still carries traffic, so its names go through it again.
  const Calls resolvectl = h.tools().callsOf("resolvectl");
  // Guards the iterator arithmetic below, which would step before the beginning of a shorter list.
  ASSERT_GE(resolvectl.size(), 3u);
  // The start made the first two calls. The stop then reverted the DNS, failed at awg-quick, and
  // set servers and domain anew from the stored list.
  EXPECT_EQ(Calls(resolvectl.end() - 3, resolvectl.end()),
            (Calls{kRevertCall, kDnsCall, kDomainCall}));
  EXPECT_TRUE(h.tools().hasDnsSettings(kIface));
}

TEST(StopTunnel, FailedTearDownWithoutAStoredDnsListLeavesTheDnsReverted) {
  VpndHarness h;
  h.startService("pilot");
  ASSERT_TRUE(start(h).ok);
  // Without this file the service has no list to restore, so the revert stays the last resolvectl
  // call.
  std::remove(h.runtimeFile("pilot-dns").c_str());
  h.tools().setExitCode("awg-quick-down", 1);
  EXPECT_EQ(stop(h).errorName, errorName("StopFailed"));
  EXPECT_EQ(h.tools().callsOf("resolvectl").back(), kRevertCall);
}

// Where a crash left the profile (and its private key) with no tunnel of
// ours: the next call that looks removes it.
struct LeftoverKey {
  const char* name;
  // Another environment whose tunnel is up beside the leftovers, or nullptr for none.
  const char* marker;
  std::function<CallResult(VpndHarness&)> call;
};
void PrintTo(const LeftoverKey& c, std::ostream* os) {
  *os << c.name;
}

class LeftoverProfile : public ::testing::TestWithParam<LeftoverKey> {};

TEST_P(LeftoverProfile, IsRemovedWhenNoTunnelOfOursExists) {
  VpndHarness h;
  h.startService("pilot");
  // Both files are there but neither marker nor interface of pilot, which is what tells leftovers
  // from a running tunnel.
  writeTextFile(h.runtimeFile("tarnivex-pilot0.conf"), validProfile(), 0600);
  writeTextFile(h.runtimeFile("pilot-dns"), kValidDns, 0600);
  if (GetParam().marker) {
    h.pretendTunnelUp(GetParam().marker, "tarnivex-" + std::string(GetParam().marker) + "0");
  }
  const CallResult reply = GetParam().call(h);
  EXPECT_TRUE(reply.ok) << reply.errorName;
  EXPECT_FALSE(fileExists(h.runtimeFile("tarnivex-pilot0.conf")));
  EXPECT_FALSE(fileExists(h.runtimeFile("pilot-dns")));
  if (GetParam().marker) {
    // The names are fixed to local because that is the one marker the table uses.
    EXPECT_TRUE(fileExists(h.runtimeFile("tarnivex-local0.conf"))) << "not ours to remove";
    EXPECT_TRUE(h.tools().hasIpv6Block("tarnivex_local")) << "not ours to remove";
  }
}

// GetState is among the calls: though it only asks for the state, it removes the leftover files as
// well.
INSTANTIATE_TEST_SUITE_P(
    Calls, LeftoverProfile,
    ::testing::Values(LeftoverKey{"GetState", nullptr,
                                  [](VpndHarness& h) {
                                    return h.client().call(kPilot, "GetState",
                                                           g_variant_new("(s)", "pilot"));
                                  }},
                      LeftoverKey{"StopTunnel", nullptr, [](VpndHarness& h) { return stop(h); }},
                      LeftoverKey{"StopTunnelBesideAnotherEnvironment", "local",
                                  [](VpndHarness& h) { return stop(h); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StopTunnel, Refusals) {
  VpndHarness h;
  h.startService("pilot");
  // pkcheck still allows everything at this point, so the refusal comes from the name alone.
  const auto invalid = stop(h, "staging");
  EXPECT_EQ(invalid.errorName, errorName("InvalidArgument"));
  EXPECT_EQ(invalid.message, "El entorno de Tarnivex no es válido.");
  h.tools().setExitCode("pkcheck", 1);
  const auto denied = stop(h);
  EXPECT_EQ(denied.errorName, errorName("PermissionDenied"));
  EXPECT_EQ(denied.message, "El sistema no autorizó detener la VPN.");
}

// Starts both services at once and lets either win. The lock must make the loser wait until the
// winner is done, and the loser must then refuse because of the winner's tunnel.
TEST(Coordination, ServicesOfTwoEnvironmentsChangeStateOneAfterTheOther) {
  VpndHarness h;
  h.startService("local");
  h.startService("pilot");
  // A slow bring-up makes an overlap visible if the lock did not hold.
  h.tools().setDelaySeconds("awg-quick-up", 1);
  // Runs on a thread of its own, since a call returns only when its reply has come, and two calls
  // in a row would never overlap.
  auto first = std::async(std::launch::async, [&] {
    return start(h, "local", validProfile(), kValidDns, "com.tarnivex.ClientVpn.local");
  });
  auto second = std::async(std::launch::async, [&] { return start(h); });
  const CallResult a = first.get(), b = second.get();

  // Exactly one tunnel came up; the other service then saw it as another VPN.
  EXPECT_EQ(a.ok + b.ok, 1) << a.errorName << " / " << b.errorName;
  const CallResult& refused = a.ok ? b : a;
  EXPECT_EQ(refused.message, "Desconecta la otra VPN antes de iniciar Tarnivex.");
  // The loser did not even try to bring up its tunnel, so there was nothing for it to roll back.
  EXPECT_EQ(h.tools().callsOf("awg-quick").size(), 1u);

  // No link listing ran while the winner was between awg-quick and its DNS.
  const auto calls = h.commandsRun();
  // The first awg-quick call is the winner's "up"; the domain call found next ends the part of its
  // start that must not be interleaved.
  const auto up =
      std::find_if(calls.begin(), calls.end(), [](auto& c) { return c[0] == "awg-quick"; });
  const auto domain = std::find_if(
      calls.begin(), calls.end(), [](auto& c) { return c[0] == "resolvectl" && c[1] == "domain"; });
  // Both must be found, or the range searched below would run to the end of the list or be empty
  // and prove nothing.
  ASSERT_NE(up, calls.end());
  ASSERT_NE(domain, calls.end());
  EXPECT_TRUE(std::none_of(up, domain, [](auto& c) { return c[0] == "ip" && c[1] == "-d"; }));
}

}  // namespace
}  // namespace tarnivex::testing
