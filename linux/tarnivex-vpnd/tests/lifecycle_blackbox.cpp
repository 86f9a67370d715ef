// Startup failures and orderly shutdown of the real service binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <ostream>
#include <thread>

#include "vpnd_harness.h"

namespace tarnivex::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Turns a raw wait status into the exit code. A process ended by a signal gives -1, so comparing
// with 0 or 1 also fails when the service crashed or was killed instead of exiting by itself.
int exitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServiceStartup, InvalidBuildEnvironmentExitsBeforeTouchingAnything) {
  VpndHarness h;
  EXPECT_EQ(exitCode(h.runServiceToExit("staging", std::chrono::seconds(10))), 1);
  EXPECT_THAT(h.stderrOf("staging"), HasSubstr("level=ERROR msg=\"invalid build environment\""));
  // The refusal has to come before every side effect: no bus name requested, no runtime directory
  // created, no tool run. Moving the environment check later in startup would break one of these
  // three.
  EXPECT_FALSE(h.client().nameHasOwner("com.tarnivex.ClientVpn.staging"));
  EXPECT_FALSE(fileExists(h.runtimeDir()));
  EXPECT_THAT(h.commandsRun(), IsEmpty());
}

TEST(ServiceStartup, MissingSystemBusExitsWithStatusOne) {
  VpndHarness h;
  EXPECT_EQ(exitCode(h.runServiceToExit("pilot", std::chrono::seconds(10), /*withBus=*/false)), 1);
  EXPECT_THAT(h.stderrOf("pilot"), HasSubstr("msg=\"system bus unavailable\""));
}

TEST(ServiceStartup, NameOwnedByAnotherProcessExitsAtOnceWithoutQueueing) {
  VpndHarness h;
  // The test's own bus client takes the name first. Reply 1 means it became the primary owner;
  // without that the service would simply get the name and keep running.
  ASSERT_EQ(h.client().requestName("com.tarnivex.ClientVpn.pilot"), 1u);
  // The request itself succeeds on the bus and only its reply denies the name. That is why the
  // expected line has an empty error beside the reply number.
  EXPECT_EQ(exitCode(h.runServiceToExit("pilot", std::chrono::seconds(10))), 1);
  // 3 is the bus's "exists" reply for a request that may not queue.
  EXPECT_THAT(h.stderrOf("pilot"),
              HasSubstr("msg=\"failed to own VPN service bus name\" error=\"\" reply=3"));
}

TEST(ServiceStartup, ExportsItsObjectUnderTheEnvironmentsName) {
  VpndHarness h;
  h.startService("production");
  const auto state = h.client().call("com.tarnivex.ClientVpn.production", "GetState",
                                     g_variant_new("(s)", "production"));
  EXPECT_TRUE(state.ok) << state.errorName;
  EXPECT_EQ(state.value, "DISCONNECTED");
  EXPECT_THAT(h.stderrOf("production"), IsEmpty()) << "success is never logged";
}

// One row of the shutdown table: the signal to send, what the active-environment file says at that
// moment, and whether the service must then take the tunnel down.
struct ShutdownCase {
  const char* name;
  int signo;
  const char* marker;  // nullptr: none
  // True only in the rows whose marker is "pilot", the environment the service under test runs
  // for.
  bool tearsDown;
};

class ServiceShutdown : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(ServiceShutdown, TearsDownOnlyItsOwnTunnelAndExitsZeroWithoutSignals) {
  const ShutdownCase& c = GetParam();
  VpndHarness h;
  auto& service = h.startService("pilot");
  // The tunnel appears only after the service is up, so startup recovery has nothing to find and
  // the result comes from the shutdown path alone.
  h.pretendTunnelUp("pilot", "tarnivex-pilot0");
  // The marker is put in the state the row asks for, whatever was there before: overwritten with
  // the row's environment, or removed so that no environment claims the tunnel.
  if (c.marker) {
    writeTextFile(h.runtimeFile("active-environment"), std::string(c.marker) + "\n", 0600);
  } else {
    std::remove(h.runtimeFile("active-environment").c_str());
  }

  service.signal(c.signo);
  const auto status = service.waitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitCode(*status), 0);
  // Clients get no signal from a shutdown, not even when a tunnel was really torn down.
  EXPECT_THAT(h.client().signals(), IsEmpty());

  const auto awg = h.tools().callsOf("awg-quick");
  const auto resolvectl = h.tools().callsOf("resolvectl");
  if (c.tearsDown) {
    // The whole call lists are compared, not just searched, so a second revert or a stray "up"
    // would fail as well. DNS is reverted by interface name, while awg-quick gets the path of the
    // profile.
    EXPECT_EQ(resolvectl, (std::vector<std::vector<std::string>>{{"revert", "tarnivex-pilot0"}}));
    EXPECT_EQ(
        awg,
        (std::vector<std::vector<std::string>>{{"down", h.runtimeFile("tarnivex-pilot0.conf")}}));
    EXPECT_FALSE(h.tools().hasInterface("tarnivex-pilot0"));
    EXPECT_FALSE(h.tools().hasIpv6Block("tarnivex_pilot"));
    EXPECT_FALSE(fileExists(h.runtimeFile("tarnivex-pilot0.conf")));
    EXPECT_FALSE(fileExists(h.runtimeFile("pilot-dns")));
    EXPECT_FALSE(fileExists(h.runtimeFile("active-environment")));
  } else {
    // With another environment's marker, or none, the service may not run a single one of these
    // tools, and the interface, firewall block and profile must survive its exit.
    EXPECT_THAT(awg, IsEmpty());
    EXPECT_THAT(resolvectl, IsEmpty());
    EXPECT_THAT(h.tools().callsOf("nft"), IsEmpty());
    EXPECT_TRUE(h.tools().hasInterface("tarnivex-pilot0"));
    EXPECT_TRUE(h.tools().hasIpv6Block("tarnivex_pilot"));
    EXPECT_TRUE(fileExists(h.runtimeFile("tarnivex-pilot0.conf")));
  }
}

// GoogleTest finds this overload through the type's namespace and prints the row's name in
// failures instead of the raw bytes of the struct.
void PrintTo(const ShutdownCase& c, std::ostream* os) {
  *os << c.name;
}

// Both signals are crossed with three marker states, own, other and none, which gives six cases.
// The name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Signals, ServiceShutdown,
    ::testing::Values(ShutdownCase{"TermWithOwnTunnel", SIGTERM, "pilot", true},
                      ShutdownCase{"IntWithOwnTunnel", SIGINT, "pilot", true},
                      ShutdownCase{"TermWithOtherEnvironment", SIGTERM, "local", false},
                      ShutdownCase{"IntWithOtherEnvironment", SIGINT, "local", false},
                      ShutdownCase{"TermWithoutMarker", SIGTERM, nullptr, false},
                      ShutdownCase{"IntWithoutMarker", SIGINT, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceShutdown, FailedTearDownKeepsTheTunnelsFilesAndStillExitsZero) {
  VpndHarness h;
  auto& service = h.startService("pilot");
  h.pretendTunnelUp("pilot", "tarnivex-pilot0");
  // Only the "down" step is made to fail. The profile, DNS file, firewall block and marker must
  // then all stay, because they still describe a tunnel that was not removed, and the exit status
  // stays 0 regardless.
  h.tools().setExitCode("awg-quick-down", 1);
  service.signal(SIGTERM);
  const auto status = service.waitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitCode(*status), 0);
  EXPECT_TRUE(fileExists(h.runtimeFile("tarnivex-pilot0.conf")));
  EXPECT_TRUE(fileExists(h.runtimeFile("pilot-dns")));
  EXPECT_TRUE(h.tools().hasIpv6Block("tarnivex_pilot"));
  EXPECT_EQ(readTextFile(h.runtimeFile("active-environment")), "pilot\n");
}

constexpr char kPilot[] = "com.tarnivex.ClientVpn.pilot";

// Blocks until the service has answered. Tests that need to act in the middle of a start therefore
// run it on another thread.
CallResult startPilot(VpndHarness& h) {
  return h.client().call(kPilot, "StartTunnel",
                         g_variant_new("(sss)", "pilot", validProfile().c_str(), kValidDns));
}

// Gathers each trace a started tunnel leaves, in the tools' state and in the runtime directory,
// into one result. One remaining trace makes it false, so a failed expectation does not say which
// one it was.
bool nothingLeftOf(VpndHarness& h) {
  return !h.tools().hasInterface("tarnivex-pilot0") &&
         !h.tools().hasDnsSettings("tarnivex-pilot0") &&
         !h.tools().hasIpv6Block("tarnivex_pilot") &&
         !fileExists(h.runtimeFile("tarnivex-pilot0.conf")) &&
         !fileExists(h.runtimeFile("pilot-dns")) &&
         !fileExists(h.runtimeFile("active-environment"));
}

TEST(ServiceShutdown, WaitsForAStartInProgressThenTearsItDown) {
  VpndHarness h;
  auto& service = h.startService("pilot");
  // The one second delay keeps "up" running long enough for the signal to arrive during the start.
  h.tools().setDelaySeconds("awg-quick-up", 1);
  // The lambda uses the harness by reference. The future is declared after the harness, so it is
  // destroyed first, and its destructor waits for the call; swapping the two would leave the
  // thread with a dead harness.
  auto reply = std::async(std::launch::async, [&] { return startPilot(h); });
  // Waits until awg-quick has been called. A signal sent earlier could reach the service before it
  // had taken the call at all, and the test would prove nothing about a start in progress.
  while (h.tools().callsOf("awg-quick").empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  service.signal(SIGTERM);
  const auto status = service.waitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitCode(*status), 0);
  // The caller still gets the normal answer: the start runs to its end and is answered, and the
  // tear-down follows.
  EXPECT_EQ(reply.get().value, "CONNECTED");
  EXPECT_TRUE(nothingLeftOf(h));
}

TEST(ServiceShutdown, WaitsForARebuildInProgressThenTearsItDown) {
  VpndHarness h;
  auto& service = h.startService("pilot");
  ASSERT_TRUE(startPilot(h).ok);
  // Set after the first start has finished, so only the rebuild is slowed.
  h.tools().setDelaySeconds("awg-quick-up", 1);
  // A new default route in the output of the route monitor is what sets off the rebuild.
  h.tools().appendIpOutput("monitor", "default via 198.51.100.1 dev eth0\n");
  ASSERT_TRUE(h.client().waitForSignals(6, std::chrono::seconds(10)));  // CONNECTING sent
  service.signal(SIGTERM);
  const auto status = service.waitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitCode(*status), 0);
  const auto awg = h.tools().callsOf("awg-quick");
  // At least the first "up" and the final "down" must be there; the check also keeps back() from
  // being called on an empty list.
  ASSERT_GE(awg.size(), 2u);
  EXPECT_EQ(awg.back()[0], "down") << "the rebuild finished before the tear-down";
  EXPECT_TRUE(nothingLeftOf(h));
}

TEST(ServiceShutdown, CoordinatorLockThatCannotBeTakenLeavesTheTunnelAlone) {
  VpndHarness h;
  auto& service = h.startService("pilot");
  h.pretendTunnelUp("pilot", "tarnivex-pilot0");
  // A directory in place of the lock file cannot be opened for writing, not even by root, whom
  // permission bits would not stop. It is made after startup so that only the shutdown meets it.
  std::filesystem::create_directory(h.runtimeFile("coordinator.lock"));
  service.signal(SIGTERM);
  const auto status = service.waitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitCode(*status), 0);
  // Without the lock the service may not change the tunnel, so interface and marker stay and
  // awg-quick is never called, but it still exits with 0.
  EXPECT_TRUE(h.tools().hasInterface("tarnivex-pilot0"));
  EXPECT_EQ(readTextFile(h.runtimeFile("active-environment")), "pilot\n");
  EXPECT_THAT(h.tools().callsOf("awg-quick"), IsEmpty());
}

TEST(ServiceShutdown, DoesNotWaitOutACallStuckInAnAuthenticationDialog) {
  VpndHarness h;
  auto& service = h.startService("pilot");
  // The dialog lasts 60 s while the exit is awaited for 15 s, so an exit in time can only mean
  // that the call was cut short.
  h.tools().setDelaySeconds("pkcheck", 60);
  auto reply = std::async(std::launch::async, [&] { return startPilot(h); });
  while (h.tools().callsOf("pkcheck").empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  service.signal(SIGTERM);
  // Well inside pkcheck's 90 s: the dialog is cancelled, the call answered.
  const auto status = service.waitForExit(std::chrono::seconds(15));
  ASSERT_TRUE(status.has_value()) << "shutdown waited for pkcheck";
  EXPECT_EQ(exitCode(*status), 0);
  // The interrupted caller gets an error instead of no reply, and the start must not have gone on
  // to awg-quick without an authorization.
  const CallResult answered = reply.get();
  EXPECT_FALSE(answered.ok);
  EXPECT_THAT(h.tools().callsOf("awg-quick"), IsEmpty());
}

// What a service finds at startup that a predecessor of its environment
// left when it was killed.
struct Leftover {
  const char* name;
  const char* marker;  // nullptr: none
  bool interface;
  // Stands for three leftovers at once: the profile, the DNS file and the IPv6 block.
  bool profile;
  bool tornDown;  // awg-quick down ran
  // Whether the "removed tunnel" line is expected; in this table it equals tornDown in each row.
  bool logged;
};
void PrintTo(const Leftover& c, std::ostream* os) {
  *os << c.name;
}

class StartupRecovery : public ::testing::TestWithParam<Leftover> {};

TEST_P(StartupRecovery, ClearsWhatACrashLeftAndKeepsWhatRuns) {
  const Leftover& c = GetParam();
  VpndHarness h;
  // The runtime directory is laid out by hand before the service first runs, because recovery
  // happens during startup.
  std::filesystem::create_directories(h.runtimeDir());
  ::chmod(h.runtimeDir().c_str(), 0700);
  if (c.profile) {
    writeTextFile(h.runtimeFile("tarnivex-pilot0.conf"), validProfile(), 0600);
    writeTextFile(h.runtimeFile("pilot-dns"), kValidDns, 0600);
    h.tools().addIpv6Block("tarnivex_pilot");
  }
  if (c.marker) {
    writeTextFile(h.runtimeFile("active-environment"), std::string(c.marker) + "\n", 0600);
  }
  if (c.interface) {
    h.tools().addInterface("tarnivex-pilot0");
  }
  // The checks below do not wait, so recovery must be complete by the time the service counts as
  // started.
  h.startService("pilot");

  // A tunnel is kept when its interface existed and was not torn down. RunningTunnel gives true &&
  // !false, so all its files stay. ProfileWithoutTunnel gives false, so its files must go although
  // awg-quick never runs. InterfaceWithoutProfile is kept too, but has no files to expect.
  const bool kept = c.interface && !c.tornDown;
  EXPECT_EQ(h.tools().hasInterface("tarnivex-pilot0"), kept);
  EXPECT_EQ(fileExists(h.runtimeFile("tarnivex-pilot0.conf")), kept && c.profile);
  EXPECT_EQ(fileExists(h.runtimeFile("pilot-dns")), kept && c.profile);
  EXPECT_EQ(h.tools().hasIpv6Block("tarnivex_pilot"), kept && c.profile);
  EXPECT_EQ(h.tools().callsOf("awg-quick").size(), c.tornDown ? 1u : 0u);
  // Comparing the search result with the flag checks both directions: the line must be there after
  // a removal and must be missing otherwise.
  EXPECT_EQ(h.stderrOf("pilot").find("msg=\"removed tunnel left by an interrupted start\" "
                                     "interface=tarnivex-pilot0") != std::string::npos,
            c.logged);
  EXPECT_THAT(h.client().signals(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Crashes, StartupRecovery,
                         ::testing::Values(
                             // Killed between writing the profile and awg-quick up: the key goes.
                             Leftover{"ProfileWithoutTunnel", nullptr, false, true, false, false},
                             Leftover{"ProfileWithoutTunnelBesideAnotherEnvironment", "local",
                                      false, true, false, false},
                             // Killed after awg-quick up, before the marker.
                             Leftover{"TunnelWithoutMarker", nullptr, true, true, true, true},
                             // A running tunnel survives a restart of its service.
                             Leftover{"RunningTunnel", "pilot", true, true, false, false},
                             // Not ours to judge: no profile says it was our start.
                             Leftover{"InterfaceWithoutProfile", nullptr, true, false, false,
                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnivex::testing
