// StartTunnel and StopTunnel of the real service against a bare wg-quick up
// and down of the same profile, in the same namespaces and in one run, plus
// the number of processes one StartTunnel creates. Needs root.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/netns_lab.h"
#include "support/private_run_folders.h"
#include "tunnel_lab_setup.h"
#include "vpnd_harness.h"

namespace {

using namespace tarnivex::testing;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 10;
constexpr char kPilot[] = "com.tarnivex.ClientVpn.pilot";

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The newest process id handed out in this pid namespace.
long lastPid() {
  std::ifstream loadavg("/proc/loadavg");
  std::string a, b, c, running;
  long last = 0;
  loadavg >> a >> b >> c >> running >> last;
  return last;
}

}  // namespace

int main() {
  // The lab's namespaces and wireguard-go's sockets have fixed names: folders
  // of this run's own keep it apart from the e2e tests and `make run`.
  // First, while this process has one thread.
  if (const std::string why = tarnivex::testing::enterPrivateLabFolders(); !why.empty()) {
    std::fprintf(stderr, "tunnel benchmark: %s\n", why.c_str());
    return 1;
  }
  if (const std::string reason = NetnsLab::unavailableReason(); !reason.empty()) {
    std::printf("tunnel benchmark skipped: %s\n", reason.c_str());
    return 0;
  }
  NetnsLab lab;
  VpndHarness h(tunnelLabOptions());
  installAwgStandIns(h.tools());
  h.startService("pilot");
  const std::string profile = tunnelLabProfile(lab);
  const std::string toolsBin = h.tools().toolsRoot() + "/pilot/bin";
  // What the shim hands to wg-quick: the bare runs use the very same file.
  const std::string wgConf = h.tools().stateDir() + "/wg-quick/tarnivex-pilot0.conf";

  const auto start = [&] {
    return h.client().call(kPilot, "StartTunnel",
                           g_variant_new("(sss)", "pilot", profile.c_str(), kTunnelDns));
  };
  const auto stop = [&] {
    return h.client().call(kPilot, "StopTunnel", g_variant_new("(s)", "pilot"));
  };
  const auto wgQuick = [&](const char* op) {
    return runCommand(NetnsLab::inNamespace(
        NetnsLab::kClient,
        {"/usr/bin/env", "-i", "PATH=" + toolsBin + ":/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C",
         "WG_QUICK_USERSPACE_IMPLEMENTATION=" + toolsBin + "/amneziawg-go", "/usr/bin/wg-quick", op,
         wgConf}));
  };

  // Warm-up, which also leaves the shim's output for the bare runs.
  if (start().value != "CONNECTED" || stop().value != "DISCONNECTED") {
    std::fprintf(stderr, "the service could not bring the tunnel up: %s\n",
                 h.stderrOf("pilot").c_str());
    return 1;
  }

  std::vector<double> serviceUp, serviceDown, bareUp, bareDown;
  long processesPerStart = 0, processesPerBareUp = 0;
  for (int round = 0; round < kRounds; ++round) {
    long pidBefore = lastPid();
    auto t = Clock::now();
    const auto reply = start();
    serviceUp.push_back(millisSince(t));
    processesPerStart = lastPid() - pidBefore;
    if (reply.value != "CONNECTED") {
      const auto status = h.service("pilot").waitForExit(std::chrono::seconds(5));
      std::fprintf(stderr, "StartTunnel failed in round %d: %s (service status %d)\n%s\n", round,
                   reply.message.c_str(), status.value_or(-1), h.stderrOf("pilot").c_str());
      return 1;
    }
    t = Clock::now();
    if (stop().value != "DISCONNECTED") {
      std::fprintf(stderr, "StopTunnel failed\n");
      return 1;
    }
    serviceDown.push_back(millisSince(t));

    pidBefore = lastPid();
    t = Clock::now();
    if (const auto bare = wgQuick("up"); !bare.ok()) {
      std::fprintf(stderr, "wg-quick up failed: %s\n", bare.err.c_str());
      return 1;
    }
    bareUp.push_back(millisSince(t));
    processesPerBareUp = lastPid() - pidBefore;
    t = Clock::now();
    if (const auto bare = wgQuick("down"); !bare.ok()) {
      std::fprintf(stderr, "wg-quick down failed: %s\n", bare.err.c_str());
      return 1;
    }
    bareDown.push_back(millisSince(t));
  }

  const double up = median(serviceUp), down = median(serviceDown);
  const double wgUp = median(bareUp), wgDown = median(bareDown);
  std::printf("median of %d rounds       service      bare wg-quick   ratio\n", kRounds);
  std::printf("start (call to reply)   %8.1f ms   %8.1f ms      %.2fx\n", up, wgUp, up / wgUp);
  std::printf("stop  (call to reply)   %8.1f ms   %8.1f ms      %.2fx\n", down, wgDown,
              down / wgDown);
  std::printf("processes created by one StartTunnel: %ld (a bare wg-quick up: %ld)\n",
              processesPerStart, processesPerBareUp);
  return 0;
}
