// While the tunnel is up the provider may stop standing behind it: the
// device failed, revoked or unknown, or the account's access withdrawn. The
// tunnel then goes, the customer is told why, and the main button either
// acts again or stays off with the reason in sight. A tunnel that is up can
// always be stopped, whatever the account or the device say.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "controller_fixture.h"

namespace tarnivex::client::ctltest {
namespace {

using ::testing::IsEmpty;
using State = VpnConnectionState;

struct CutOffCase {
  const char* name;
  // Makes the provider answer this way from now on.
  std::function<void(FakeApi&)> answer;
  const char* notice;
  bool deviceForgotten;
  // Whether "Conectar" is offered afterwards (it then registers again);
  // otherwise the button is off and the notice says why.
  bool canReconnect;
};

void PrintTo(const CutOffCase& c, std::ostream* out) {
  *out << c.name;
}

const CutOffCase kCutOffCases[] = {
    {"DeviceFailed",
     [](FakeApi& api) {
       api.Always("POST", "/devices/d-1/session-binding", Ok(DeviceJson("d-1", "FAILED")));
     },
     text::kDeviceFailedClosed, false, true},
    {"DeviceRevoked",
     [](FakeApi& api) {
       api.Always("POST", "/devices/d-1/session-binding", Ok(DeviceJson("d-1", "REVOKED", false)));
     },
     text::kDeviceGoneClosed, true, true},
    {"DeviceUnknown",
     [](FakeApi& api) {
       api.Always("POST", "/devices/d-1/session-binding", Fail(404, "DEVICE_NOT_FOUND"));
     },
     text::kDeviceGoneClosed, true, true},
    {"AccessEmpty", [](FakeApi& api) { api.Always("GET", "/access", Empty()); },
     text::kAccessWithdrawnClosed, false, false},
    {"AccessRefused",
     [](FakeApi& api) { api.Always("GET", "/access", Fail(403, "NO_ENTITLEMENT")); },
     text::kAccessWithdrawnClosed, false, false},
};

enum class Trigger { refresh, poll };

class CutOffTest : public ControllerTest,
                   public ::testing::WithParamInterface<std::tuple<CutOffCase, Trigger>> {
 protected:
  void Learn(Trigger trigger) {
    if (trigger == Trigger::refresh)
      Start(controller->refreshAccountState());
    else
      clock.Advance(AppController::kActivePollPeriod);
  }
};

TEST_P(CutOffTest, TunnelIsClosedTheCustomerToldAndTheButtonNeverDeadEnds) {
  const auto& [c, trigger] = GetParam();
  StartSignedIn("ACTIVE");
  TunnelIs(State::connected);
  host->disconnectStopsTunnel = true;
  c.answer(*api);

  Learn(trigger);
  ASSERT_GE(host->Count("disconnect"), 1u);
  EXPECT_EQ(controller->vpnState(), State::disconnected);
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);
  EXPECT_EQ(controller->notice(), c.notice);
  EXPECT_EQ(controller->deviceId().has_value(), !c.deviceForgotten);
  EXPECT_THAT(failures, IsEmpty());

  // Later loads keep the same account of things.
  Learn(Trigger::refresh);
  EXPECT_EQ(controller->notice(), c.notice);

  ClearRecords();
  EXPECT_EQ(controller->canStartVpnAction(), c.canReconnect);
  api->Next("POST", "/devices", Fail(503));
  Start(controller->toggleVpn());
  if (c.canReconnect) {
    EXPECT_EQ(api->Count("POST", "/devices"), 1u) << "a new registration";
    EXPECT_EQ(controller->notice(), text::kServiceDown);
  } else {
    EXPECT_THAT(host->calls(), IsEmpty());
    EXPECT_EQ(controller->notice(), c.notice);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, CutOffTest,
                         ::testing::Combine(::testing::ValuesIn(kCutOffCases),
                                            ::testing::Values(Trigger::refresh, Trigger::poll)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Trigger::refresh ? "OnRefresh"
                                                                               : "OnPoll");
                         });

TEST_F(ControllerTest, AnswersThatCutOffNothingChangeNothingWhileTheTunnelIsDown) {
  StartSignedIn("ACTIVE");
  TunnelIs(State::disconnected);
  api->Always("POST", "/devices/d-1/session-binding", Ok(DeviceJson("d-1", "FAILED")));
  api->Always("GET", "/access", Empty());
  Start(controller->refreshAccountState());
  EXPECT_EQ(host->Count("disconnect"), 0u);
  EXPECT_EQ(controller->notice(), std::nullopt);
  EXPECT_EQ(controller->deviceState(), "FAILED");

  // A refusal changes nothing either when no tunnel was closed for it.
  api->Always("GET", "/access", Fail(403, "NO_ENTITLEMENT"));
  Start(controller->refreshAccountState());
  EXPECT_EQ(host->Count("disconnect"), 0u);
  EXPECT_NE(controller->notice(), text::kAccessWithdrawnClosed);
}

TEST_F(ControllerTest, WithdrawnAccessNoticeStandsUntilAccessReturns) {
  StartSignedIn("ACTIVE");
  TunnelIs(State::connected);
  host->disconnectStopsTunnel = true;
  api->Always("GET", "/access", Fail(403, "NO_ENTITLEMENT"));
  Start(controller->refreshAccountState());
  EXPECT_FALSE(controller->hasVpnAccess());
  EXPECT_EQ(controller->notice(), text::kAccessWithdrawnClosed);

  api->Always("GET", "/access", Ok(AccessGranted()));
  Start(controller->refreshAccountState());
  EXPECT_TRUE(controller->hasVpnAccess());
  EXPECT_EQ(controller->notice(), std::nullopt);
  EXPECT_TRUE(controller->canStartVpnAction());
}

TEST_F(ControllerTest, TunnelThatCannotBeClosedKeepsDisconnectAvailable) {
  StartSignedIn("ACTIVE");
  TunnelIs(State::connected);
  api->Always("GET", "/access", Empty());
  host->Next("disconnect", HostError("tunnel_failed", "No se pudo detener el túnel VPN."));
  Start(controller->refreshAccountState());
  EXPECT_EQ(controller->vpnState(), State::connected);
  EXPECT_EQ(controller->notice(), text::kTunnelStopFailed);
  EXPECT_FALSE(controller->canConnect());
  ASSERT_TRUE(controller->canStartVpnAction());

  ClearRecords();
  Start(controller->toggleVpn());
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"disconnect"}));
  EXPECT_EQ(controller->pendingVpnAction(), VpnTransition::disconnecting);
}

}  // namespace
}  // namespace tarnivex::client::ctltest
