// The service killed outright after each step of a start, a stop and a
// rebuild: once restarted, a state query and a stop leave no interface, DNS
// setting, IPv6 block or file behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <ostream>
#include <thread>

#include "vpnd_harness.h"

namespace tarnivex::testing {
namespace {

constexpr char kPilot[] = "com.tarnivex.ClientVpn.pilot";
constexpr char kIface[] = "tarnivex-pilot0";

// How the service is brought to the step: a start or a stop is a client's call, whereas a rebuild
// is the service's own reaction to its route monitor.
enum class Operation { kStart, kStop, kRebuild };

struct KillPoint {
  // Passed to the service as the place to pause. It must be a step that the operation really
  // reaches, or the note never appears and the case fails after the 15 seconds of waiting.
  const char* step;
  Operation operation;
};
void PrintTo(const KillPoint& c, std::ostream* os) {
  *os << c.step;
}

CallResult start(VpndHarness& h) {
  return h.client().call(kPilot, "StartTunnel",
                         g_variant_new("(sss)", "pilot", validProfile().c_str(), kValidDns));
}

class KilledAt : public ::testing::TestWithParam<KillPoint> {};

TEST_P(KilledAt, RestartedServiceLeavesNothingBehind) {
  const KillPoint& c = GetParam();
  VpndHarness h;
  TempDir scratch;
  const std::string note = scratch / "paused";
  auto& doomed = h.startService("pilot", {"TARNIVEX_TEST_PAUSE_AT=" + std::string(c.step),
                                          "TARNIVEX_TEST_PAUSE_NOTE=" + note});
  // Stops and rebuilds need a tunnel to work on. This first start runs through without pausing
  // because their steps have names of their own: "rebuild:interface-up" does not match
  // "start:interface-up".
  if (c.operation != Operation::kStart) {
    ASSERT_TRUE(start(h).ok);
  }
  // Declared after the harness so that it is destroyed first: when an assertion returns early, its
  // destructor waits for the call, which still uses the harness.
  std::future<CallResult> pending;
  switch (c.operation) {
    case Operation::kStart:
      pending = std::async(std::launch::async, [&] { return start(h); });
      break;
    case Operation::kStop:
      pending = std::async(std::launch::async, [&] {
        return h.client().call(kPilot, "StopTunnel", g_variant_new("(s)", "pilot"));
      });
      break;
    case Operation::kRebuild:
      // A new default route in the monitor's output sets off the rebuild. No client is waiting for
      // it, so the future stays empty.
      h.tools().appendIpOutput("monitor", "default via 198.51.100.1 dev eth0\n");
      break;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!fileExists(note) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fileExists(note)) << "the service never reached " << c.step;
  doomed.signal(SIGKILL);
  ASSERT_TRUE(doomed.waitForExit(std::chrono::seconds(10)));
  // Only a start or a stop has a caller, and get() on an empty future is undefined. The killed
  // service cannot have answered, so the call must fail.
  if (pending.valid()) {
    EXPECT_FALSE(pending.get().ok);
  }

  h.tools().setIpOutput("monitor", "");  // the restarted monitor must not rebuild again
  h.startService("pilot");
  const auto state = h.client().call(kPilot, "GetState", g_variant_new("(s)", "pilot"));
  // The state itself is left open, as it depends on how far the operation got; the query only has
  // to be answered. The stop below must reach DISCONNECTED from whichever state that is.
  EXPECT_TRUE(state.ok) << state.errorName;
  const auto stop = h.client().call(kPilot, "StopTunnel", g_variant_new("(s)", "pilot"));
  EXPECT_EQ(stop.value, "DISCONNECTED") << stop.errorName;

  EXPECT_FALSE(h.tools().hasInterface(kIface));
  EXPECT_FALSE(h.tools().hasDnsSettings(kIface));
  EXPECT_FALSE(h.tools().hasIpv6Block("tarnivex_pilot"));
  // The profile, the DNS state and the active marker are written at different steps, so a kill can
  // leave some of them without the others.
  for (const char* file : {"tarnivex-pilot0.conf", "pilot-dns", "active-environment"}) {
    EXPECT_FALSE(fileExists(h.runtimeFile(file))) << file;
  }
  EXPECT_EQ(start(h).value, "CONNECTED") << "the machine is usable again";
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledAt,
                         ::testing::Values(KillPoint{"start:profile-written", Operation::kStart},
                                           KillPoint{"start:interface-up", Operation::kStart},
                                           KillPoint{"start:ipv6-blocked", Operation::kStart},
                                           KillPoint{"start:dns-servers", Operation::kStart},
                                           KillPoint{"start:dns-domain", Operation::kStart},
                                           KillPoint{"start:dns-state-written", Operation::kStart},
                                           KillPoint{"start:marker-written", Operation::kStart},
                                           KillPoint{"stop:dns-reverted", Operation::kStop},
                                           KillPoint{"stop:interface-down", Operation::kStop},
                                           KillPoint{"stop:files-removed", Operation::kStop},
                                           KillPoint{"rebuild:connecting", Operation::kRebuild},
                                           KillPoint{"rebuild:dns-reverted", Operation::kRebuild},
                                           KillPoint{"rebuild:interface-down", Operation::kRebuild},
                                           KillPoint{"rebuild:interface-up", Operation::kRebuild},
                                           KillPoint{"rebuild:ipv6-blocked", Operation::kRebuild},
                                           KillPoint{"rebuild:dns-servers", Operation::kRebuild}),
                         [](const auto& info) {
                           std::string name = info.param.step;
                           for (char& ch : name) {
                             // Test names must also be unique. Keeping the prefix does that:
                             // stop_interface_down and rebuild_interface_down stay apart.
                             ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace tarnivex::testing
