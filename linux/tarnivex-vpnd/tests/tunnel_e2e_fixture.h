// The fixture of the service's end-to-end tests: the namespace lab, the
// end-to-end variant of the pilot service in its client namespace with the
// tunnel stand-ins, and the calls a test makes. Skips where the lab cannot
// run.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/netns_lab.h"
#include "support/run_command.h"
#include "tunnel_lab_setup.h"
#include "vpnd_harness.h"

namespace tarnivex::testing {

inline constexpr char kPilot[] = "com.tarnivex.ClientVpn.pilot";
inline constexpr char kIface[] = "tarnivex-pilot0";

struct TunnelE2e : ::testing::Test {
  std::unique_ptr<NetnsLab> lab;
  std::unique_ptr<VpndHarness> h;

  void SetUp() override {
    if (const std::string reason = NetnsLab::unavailableReason(); !reason.empty()) {
      GTEST_SKIP() << "end-to-end tunnel tests skipped: " << reason;
    }
    lab = std::make_unique<NetnsLab>();
    h = std::make_unique<VpndHarness>(tunnelLabOptions());
    installAwgStandIns(h->tools());
    h->watchForSecret(lab->clientKeys().privateKey);
    h->startService("pilot");
  }

  void TearDown() override {
    h.reset();
    lab.reset();
  }

  std::string profile() const { return tunnelLabProfile(*lab); }

  CallResult start() {
    return h->client().call(kPilot, "StartTunnel",
                            g_variant_new("(sss)", "pilot", profile().c_str(), kTunnelDns));
  }
  CallResult stop() {
    return h->client().call(kPilot, "StopTunnel", g_variant_new("(s)", "pilot"));
  }
  CallResult getState() {
    return h->client().call(kPilot, "GetState", g_variant_new("(s)", "pilot"));
  }
  void startOrFail() {
    const auto reply = start();
    ASSERT_EQ(reply.value, "CONNECTED") << reply.errorName << " " << reply.message << "\n"
                                        << h->stderrOf("pilot");
  }
  // A real change of the client's default route: one line on the monitor.
  void replaceDefaultRoute(const char* proto) {
    runOrThrow({"/usr/sbin/ip", "-n", NetnsLab::kClient, "route", "replace", "default", "via",
                NetnsLab::kNodeAddress, "dev", "veth-client", "proto", proto});
  }
  bool trafficFlowsThroughTunnel() {
    const auto before = lab->nodeReceivedBytes();
    return lab->pingNodeThroughTunnel() && lab->nodeReceivedBytes() > before;
  }
  size_t awgQuickRuns() { return h->tools().callsOf("awg-quick").size(); }
};

}  // namespace tarnivex::testing
