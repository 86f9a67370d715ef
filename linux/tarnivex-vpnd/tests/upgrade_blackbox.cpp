// A package upgrade while the service runs: the running process keeps its
// tunnel, and gives way to the new program once a stop leaves it idle. The
// service runs from a copy of its program file, so the test can replace it
// as dpkg does: a new file renamed over the old one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/main_loop_wait.h"
#include "vpnd_harness.h"

namespace tarnivex::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPilot[] = "com.tarnivex.ClientVpn.pilot";
constexpr char kLeaving[] =
    "msg=\"program file replaced on disk: leaving so that the bus starts the new one\"";

HarnessOptions runFrom(const std::string& dir) {
  HarnessOptions options = HarnessOptions::fakeTools();
  options.binaryDir = dir;
  return options;
}

class ServiceUpgrade : public ::testing::Test {
 protected:
  ServiceUpgrade() { installProgram(h.binary("pilot")); }

  // This build's pilot variant, copied to `path` under a temporary name and
  // renamed into place.
  void installProgram(const std::string& path) {
    const std::string fresh = path + ".dpkg-new";
    std::filesystem::copy_file(std::string(TARNIVEX_BIN_DIR) + "/tarnivex-vpnd-test-pilot", fresh);
    std::filesystem::rename(fresh, path);
  }

  CallResult call(const char* method, GVariant* args) {
    return h.client().call(kPilot, method, args);
  }
  CallResult startTunnel() {
    return call("StartTunnel", g_variant_new("(sss)", "pilot", validProfile().c_str(), kValidDns));
  }
  CallResult stopTunnel() { return call("StopTunnel", g_variant_new("(s)", "pilot")); }
  CallResult getState() { return call("GetState", g_variant_new("(s)", "pilot")); }

  // The name goes once the bus has seen the process's connection close.
  bool nameReleased() {
    const auto end = std::chrono::steady_clock::now() + kWaitCeiling;
    while (h.client().nameHasOwner(kPilot)) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // A service that was about to leave would refuse the next call as closed,
  // or not be there to answer it.
  void expectStillServing(SpawnedProcess& service, const char* state) {
    const CallResult next = getState();
    EXPECT_TRUE(next.ok) << next.errorName << " " << next.message;
    EXPECT_EQ(next.value, state);
    EXPECT_TRUE(service.running());
    EXPECT_THAT(h.stderrOf("pilot"), Not(HasSubstr(kLeaving)));
  }

  TempDir programs;
  VpndHarness h{runFrom(programs.path())};
};

TEST_F(ServiceUpgrade, StopAfterTheProgramWasReplacedEndsTheProcessAndReleasesTheName) {
  auto& service = h.startService("pilot");
  ASSERT_EQ(startTunnel().value, "CONNECTED");
  installProgram(h.binary("pilot"));
  // The old process keeps serving its tunnel until it is stopped.
  ASSERT_EQ(getState().value, "CONNECTED");

  const CallResult stopped = stopTunnel();
  EXPECT_TRUE(stopped.ok) << stopped.errorName;
  EXPECT_EQ(stopped.value, "DISCONNECTED");
  const auto status = service.waitForExit(kWaitCeiling);
  ASSERT_TRUE(status.has_value()) << "still running after the stop";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  EXPECT_TRUE(nameReleased());
  EXPECT_THAT(h.stderrOf("pilot"), HasSubstr(kLeaving));
  EXPECT_FALSE(h.tools().hasInterface("tarnivex-pilot0"));
  EXPECT_FALSE(fileExists(h.runtimeFile("active-environment")));
}

TEST_F(ServiceUpgrade, StopWithTheProgramInPlaceKeepsServing) {
  auto& service = h.startService("pilot");
  ASSERT_EQ(startTunnel().value, "CONNECTED");
  EXPECT_EQ(stopTunnel().value, "DISCONNECTED");
  expectStillServing(service, "DISCONNECTED");
}

TEST_F(ServiceUpgrade, RefusedStopKeepsAReplacedProgramServing) {
  auto& service = h.startService("pilot");
  installProgram(h.binary("pilot"));
  h.tools().setExitCode("pkcheck", 1);
  EXPECT_EQ(stopTunnel().errorName, "com.tarnivex.ClientVpn1.Error.PermissionDenied");
  expectStillServing(service, "DISCONNECTED");
}

}  // namespace
}  // namespace tarnivex::testing
