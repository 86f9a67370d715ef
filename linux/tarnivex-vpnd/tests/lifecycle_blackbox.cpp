// Startup failures and orderly shutdown of the real service binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include "vpnd_harness.h"

namespace tarnivex::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

int exitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServiceStartup, InvalidBuildEnvironmentExitsBeforeTouchingAnything) {
  VpndHarness h;
  EXPECT_EQ(exitCode(h.runServiceToExit("staging", std::chrono::seconds(10))), 1);
  EXPECT_THAT(h.stderrOf("staging"), HasSubstr("level=ERROR msg=\"invalid build environment\""));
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
  ASSERT_EQ(h.client().requestName("com.tarnivex.ClientVpn.pilot"), 1u);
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

struct ShutdownCase {
  const char* name;
  int signo;
  const char* marker;  // nullptr: none
  bool tearsDown;
};

class ServiceShutdown : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(ServiceShutdown, TearsDownOnlyItsOwnTunnelAndExitsZeroWithoutSignals) {
  const ShutdownCase& c = GetParam();
  VpndHarness h;
  auto& service = h.startService("pilot");
  h.pretendTunnelUp("pilot", "tarnivex-pilot0");
  if (c.marker) {
    writeTextFile(h.runtimeFile("active-environment"), std::string(c.marker) + "\n", 0600);
  } else {
    std::remove(h.runtimeFile("active-environment").c_str());
  }

  service.signal(c.signo);
  const auto status = service.waitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitCode(*status), 0);
  EXPECT_THAT(h.client().signals(), IsEmpty());

  const auto awg = h.tools().callsOf("awg-quick");
  const auto resolvectl = h.tools().callsOf("resolvectl");
  if (c.tearsDown) {
    EXPECT_EQ(resolvectl, (std::vector<std::vector<std::string>>{{"revert", "tarnivex-pilot0"}}));
    EXPECT_EQ(
        awg,
        (std::vector<std::vector<std::string>>{{"down", h.runtimeFile("tarnivex-pilot0.conf")}}));
    EXPECT_FALSE(h.tools().hasInterface("tarnivex-pilot0"));
    EXPECT_FALSE(fileExists(h.runtimeFile("tarnivex-pilot0.conf")));
    EXPECT_FALSE(fileExists(h.runtimeFile("pilot-dns")));
    EXPECT_FALSE(fileExists(h.runtimeFile("active-environment")));
  } else {
    EXPECT_THAT(awg, IsEmpty());
    EXPECT_THAT(resolvectl, IsEmpty());
    EXPECT_TRUE(h.tools().hasInterface("tarnivex-pilot0"));
    EXPECT_TRUE(fileExists(h.runtimeFile("tarnivex-pilot0.conf")));
  }
}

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
  h.tools().setExitCode("awg-quick-down", 1);
  service.signal(SIGTERM);
  const auto status = service.waitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitCode(*status), 0);
  EXPECT_TRUE(fileExists(h.runtimeFile("tarnivex-pilot0.conf")));
  EXPECT_TRUE(fileExists(h.runtimeFile("pilot-dns")));
  EXPECT_EQ(readTextFile(h.runtimeFile("active-environment")), "pilot\n");
}

}  // namespace
}  // namespace tarnivex::testing
